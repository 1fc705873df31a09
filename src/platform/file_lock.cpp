/*
 * Takes and releases the byte-0 lock: Acquire opens or creates the file and hands it to TryLock,
 * which moves it into the FileLock only when the lock is won; Close unlocks before it closes.
 */
#include "platform/file_lock.h"

namespace korvex::platform {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    file_ = std::move(other.file_);
  }
  return *this;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(File file, File::Open(path, Access::kReadWrite, Disposition::kOpenOrCreate, 0600));
  Result<FileLock> lock = TryLock(file);
  // TryLock leaves the file open on failure, so Acquire closes it here.
  if (!lock.ok()) (void)file.Close();
  return lock;
}

Result<FileLock> FileLock::TryLock(File& file) {
  KORVEX_TRY(file.TryLockByte0());
  return FileLock(std::move(file));
}

Error FileLock::Close() {
  if (!file_.is_open()) return Error();
  // Forget the file first so that a second Close does nothing.
  File file = std::move(file_);
  Error unlock = file.UnlockByte0();
  Error close = file.Close();
  return Error::Join({unlock, close});
}

}  // namespace korvex::platform
