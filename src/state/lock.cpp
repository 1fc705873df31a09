/*
 * Takes and releases the desktop ownership lock: AcquireLock prepares a private directory and
 * file, tries a non-blocking lock and hands the locked handle to a Lock, whose Close releases it
 * at most once.
 */
#include "state/lock.h"

#include "base/path.h"
#include "platform/file.h"

namespace korvex::state {

const Error ErrOwnershipLocked = Error::New("desktop ownership is already locked");

Error Lock::Close() {
  // Taking file_ first leaves the Lock empty, so held() is already false and a failed close is
  // never retried.
  std::unique_ptr<platform::FileLock> file = std::move(file_);
  if (!file) return Error();
  return file->Close();
}

Result<Lock> AcquireLock(const std::string& path) {
  const std::string dir = path::native::Dir(path);
  if (Error err = platform::CreateDirectories(dir, 0700)) return Error::Wrap("create lock directory", err);
  if (Error err = platform::RestrictPrivate(dir, true)) return Error::Wrap("restrict lock directory", err);
  auto file = platform::File::Open(path, platform::Access::kReadWrite, platform::Disposition::kOpenOrCreate, 0600);
  if (!file.ok()) return Error::Wrap("open ownership lock", file.error());
  if (Error err = platform::ProtectPrivateFile(path)) {
    (void)file->Close();
    return Error::Wrap("restrict ownership lock", err);
  }
  auto locked = platform::FileLock::TryLock(*file);
  if (!locked.ok()) {
    (void)file->Close();
    // Returned unwrapped so callers can tell contention from other failures.
    if (platform::IsLockHeld(locked.error())) return ErrOwnershipLocked;
    return Error::Wrap("acquire ownership lock", locked.error());
  }
  return Lock(std::move(locked).value());
}

}  // namespace korvex::state
