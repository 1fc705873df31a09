// The desktop ownership lock: an exclusive lock on byte 0 of
// "desktop-owner.lock" that makes one manager at a time the owner of the
// desktop router. The lock belongs to the open handle (not inheritable, so
// no child keeps it), and ends with Close, the handle or the process.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/file_lock.h"

namespace korvex::state {

// "desktop ownership is already locked": another open handle holds the byte.
extern const Error ErrOwnershipLocked;

class Lock {
 public:
  Lock() = default;
  explicit Lock(platform::FileLock file) : file_(std::make_unique<platform::FileLock>(std::move(file))) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { (void)Close(); }

  bool held() const { return file_ != nullptr; }

  // Forgets the file first, then unlocks and closes it; both failures
  // joined, one per line. Later calls, and Close of an empty lock, succeed
  // and do nothing. The lock file itself is never deleted.
  Error Close();

 private:
  std::unique_ptr<platform::FileLock> file_;
};

// Creates the lock's directory (0700, owner-only access), opens or creates
// the lock file (0600, owner-only access, never truncated) and locks byte 0
// without waiting. A lock held elsewhere, in this process too, gives
// ErrOwnershipLocked unwrapped; other failures are wrapped ("create lock
// directory", "restrict lock directory", "open ownership lock", "restrict
// ownership lock", "acquire ownership lock").
Result<Lock> AcquireLock(const std::string& path);

}  // namespace korvex::state
