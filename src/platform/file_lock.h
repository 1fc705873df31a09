// An exclusive lock on byte 0 of a file, tried without blocking: LockFileEx
// on Windows, an open-file-description lock (F_OFD_SETLK) on POSIX. The lock
// belongs to the open handle: a second handle in the same process conflicts,
// and the lock ends when the handle is closed or the process exits.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/file.h"

namespace korvex::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { (void)Close(); }

  // Opens the file for reading and writing (created 0600 when missing,
  // never truncated) and tries the lock once. IsLockHeld() tells a lock
  // held elsewhere from other failures. The file is closed on failure.
  static Result<FileLock> Acquire(const std::string& path);
  // Tries the lock once on an open file. On success the lock takes the
  // file; on failure the file stays open with the caller, so a waiter can
  // try again.
  static Result<FileLock> TryLock(File& file);

  bool held() const { return file_.is_open(); }

  // Unlocks and closes; both failures joined. Later calls do nothing.
  Error Close();

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace korvex::platform
