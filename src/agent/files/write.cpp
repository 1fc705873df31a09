/*
 * Maps each agent write and removal onto the platform layer. Every write goes through one helper
 * that fills platform::AtomicWriteOptions, and the callers differ only in target access, exact
 * mode, temporary name tag and whether an existing target may be replaced. Removals go through one
 * helper that deletes a file and then syncs its directory.
 */
#include "agent/files/write.h"

#include <vector>

#include "base/fault_point.h"
#include "base/path.h"
#include "platform/atomic_file.h"

namespace korvex::agent::files {

namespace {
Error Write(const std::string& target, std::string_view content, uint32_t mode, platform::TargetAccess access,
            bool exact_mode, std::string_view temp_tag = {}, bool no_replace = false) {
  platform::AtomicWriteOptions options;
  // restrict_directory stays false, and only the nine low permission bits of mode are passed; for
  // example 0100644 becomes 0644.
  options.restrict_directory = false;
  options.access = access;
  options.mode = mode & 0777;
  options.exact_mode = exact_mode;
  options.temp_tag = std::string(temp_tag);
  options.no_replace = no_replace;
  return platform::WriteFileAtomic(target, content, options);
}
}  // namespace

Error WriteAtomic(const std::string& target, std::string_view content, uint32_t mode, bool keep_private) {
  return Write(target, content, mode,
               keep_private ? platform::TargetAccess::kPrivateNoRestrictAfterMove : platform::TargetAccess::kKeepTarget,
               false);
}

Error WriteAtomicMode(const std::string& target, std::string_view content, uint32_t mode,
                      std::string_view transaction_id) {
  return Write(target, content, mode, platform::TargetAccess::kKeepTarget, true, transaction_id);
}

Error CreateAtomicMode(const std::string& target, std::string_view content, uint32_t mode,
                       std::string_view transaction_id) {
  return Write(target, content, mode, platform::TargetAccess::kKeepTarget, true, transaction_id, true);
}

std::string TransactionTempPrefix(const std::string& target, std::string_view transaction_id) {
  return platform::TempFilePrefix(path::native::Base(target), transaction_id);
}

Error ReplaceAtomic(const std::string& source, const std::string& target) {
  return platform::MoveReplace(source, target);
}

namespace {
Error RemoveSynced(const std::string& path, bool missing_ok) {
  // A failure from the fault::Point check named after the file's base name is returned before
  // anything is removed.
  KORVEX_TRY(fault::Point("remove " + path::native::Base(path)));
  if (Error err = platform::Remove(path)) {
    if (missing_ok && platform::IsNotExist(err)) return Error();
    return err;
  }
  // Syncing the parent directory after the removal makes the deletion itself durable.
  return platform::SyncDirectory(path::native::Dir(path));
}
}  // namespace

Error RemoveTargetAndSync(const std::string& path) { return RemoveSynced(path, false); }

Error RemoveAndSync(const std::string& path) { return RemoveSynced(path, true); }

Error RemoveFilesStartingWith(const std::string& dir, const std::set<std::string>& prefixes) {
  Result<std::vector<platform::DirEntry>> entries = platform::ListDirectory(dir);
  if (!entries.ok()) return platform::IsNotExist(entries.error()) ? Error() : entries.error();
  for (const platform::DirEntry& e : *entries) {
    // Only regular entries are removed; directories, links and other types are skipped even when
    // their names match.
    if (e.type != platform::FileType::kRegular) continue;
    for (const std::string& prefix : prefixes) {
      if (e.name.rfind(prefix, 0) != 0) continue;
      KORVEX_TRY(RemoveAndSync(path::native::Join({dir, e.name})));
      // Once the first matching prefix has removed the file, no other prefix is tried on it.
      break;
    }
  }
  return Error();
}

}  // namespace korvex::agent::files
