// The backend-independent parts of file.h, built on the backends' calls.
#include "platform/file.h"

#include "platform/file_internal.h"

namespace korvex::platform {

const Error& FileTooLargeError() {
  static const Error kErr = Error::New("file is too large");
  return kErr;
}

const Error& NotRegularFileError() {
  static const Error kErr = Error::New("not a regular file");
  return kErr;
}

File::~File() { (void)Close(); }

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<std::string> File::ReadAll(size_t max_bytes) {
  std::string out;
  uint8_t buf[64 * 1024];
  for (;;) {
    KORVEX_ASSIGN_OR_RETURN(size_t n, Read(std::span<uint8_t>(buf, sizeof buf)));
    if (n == 0) return out;
    if (out.size() + n > max_bytes) return FileTooLargeError();
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  KORVEX_ASSIGN_OR_RETURN(File f, File::OpenRead(path));
  Result<std::string> content = f.ReadAll(max_bytes);
  (void)f.Close();
  return content;
}

Error ApplyTargetPermissions(const std::string& replacement, const std::string& target, uint32_t mode,
                             bool exact_mode) {
  Result<FileInfo> info = Stat(target);
  if (!info.ok()) {
    if (IsNotExist(info.error())) return Chmod(replacement, mode & 0777);
    return info.error();
  }
  return internal::CopyTargetAccess(replacement, target, *info,
                                    exact_mode ? std::optional<uint32_t>(mode & 0777) : std::nullopt);
}

bool IsLockHeld(const Error& err) { return err.As<internal::LockHeldMark>() != nullptr; }

Error MakePrivateDirectories(const std::string& path) {
  KORVEX_TRY(CreateDirectories(path, 0700));
  return RestrictPrivate(path, true);
}

}  // namespace korvex::platform
