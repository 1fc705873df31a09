#include "agent/files/write.h"

#include "base/path.h"
#include "platform/atomic_file.h"

namespace korvex::agent::files {

Error WriteAtomic(const std::string& target, std::string_view content, uint32_t mode, bool keep_private) {
  platform::AtomicWriteOptions options;
  options.restrict_directory = false;
  options.access =
      keep_private ? platform::TargetAccess::kPrivateNoRestrictAfterMove : platform::TargetAccess::kKeepTarget;
  options.mode = mode & 0777;
  return platform::WriteFileAtomic(target, content, options);
}

Error ReplaceAtomic(const std::string& source, const std::string& target) {
  return platform::MoveReplace(source, target);
}

namespace {
Error RemoveSynced(const std::string& path, bool missing_ok) {
  if (Error err = platform::Remove(path)) {
    if (missing_ok && platform::IsNotExist(err)) return Error();
    return err;
  }
  return platform::SyncDirectory(path::native::Dir(path));
}
}  // namespace

Error RemoveTargetAndSync(const std::string& path) { return RemoveSynced(path, false); }

Error RemoveAndSync(const std::string& path) { return RemoveSynced(path, true); }

}  // namespace korvex::agent::files
