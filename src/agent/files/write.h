// Replacing and removing agent files and the owner-only access of the
// Agent state, over the platform file layer. None of these takes a lock:
// the Agent operations that call them hold the service mutex and the
// operation lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace korvex::agent::files {

// The content goes to ".<name>-<random>" beside the target (created
// owner-only), is flushed, closed and moved over the target in one step;
// the temporary name is removed on every way out. The target's directory
// and parents are made (0700) when missing. With keep_private the file
// stays owner-only; without it the temporary file first takes the
// existing target's access (its access list, or its mode bits on POSIX),
// or the nine low bits of `mode` when there is no target yet. On any
// failure the target is untouched.
Error WriteAtomic(const std::string& target, std::string_view content, uint32_t mode, bool keep_private);

// As WriteAtomic without keep_private, but the replacement ends with
// exactly the nine low bits of `mode` also when the target exists: a file
// that receives a key loses its group and other bits, and a restored file
// gets back the bits it had (on Windows the bits only mirror the read-only
// attribute and the target's access list stays). Where the file system
// does not keep those bits (platform::CheckBitsKept), the write fails
// before the content is written: a transaction's revisions of the file
// hold them, and owner-only ones keep a key from the group. A transaction's
// write names its temporary file after the transaction
// (TransactionTempPrefix).
Error WriteAtomicMode(const std::string& target, std::string_view content, uint32_t mode,
                      std::string_view transaction_id = {});

// As WriteAtomicMode for a target that does not exist yet: the file is
// moved into place only while nothing is there, and a name found at the
// target (made by another program meanwhile, or the same file under
// another spelling) is kept as it is; the failure then satisfies
// platform::IsTargetExists and no temporary file stays.
Error CreateAtomicMode(const std::string& target, std::string_view content, uint32_t mode,
                       std::string_view transaction_id = {});

// ".<name>-<transaction id>-": how the temporary files of a transaction's
// writes to target begin, so that recovery finds one that a kill left.
std::string TransactionTempPrefix(const std::string& target, std::string_view transaction_id);

// Moves source over target (MoveFileExW with REPLACE_EXISTING |
// WRITE_THROUGH; rename and a flush of the directory on POSIX).
Error ReplaceAtomic(const std::string& source, const std::string& target);

// Removes the file; a missing file is a failure.
Error RemoveTargetAndSync(const std::string& path);
// Removes the file; a missing file is success.
Error RemoveAndSync(const std::string& path);
// Removes the regular files of dir whose names begin with one of the
// prefixes (RemoveAndSync); a missing dir holds none. Stops at the first
// failure.
Error RemoveFilesStartingWith(const std::string& dir, const std::set<std::string>& prefixes);

// Owner-only access (a protected one-entry DACL; 0600 / 0700 on POSIX).
inline Error RestrictPrivate(const std::string& path, bool directory) {
  return platform::RestrictPrivate(path, directory);
}
inline Error ApplyTargetPermissions(const std::string& replacement, const std::string& target, uint32_t mode) {
  return platform::ApplyTargetPermissions(replacement, target, mode);
}
// Windows: a DACL is present and not null. POSIX: owned by the effective
// user with no group or other bit, so a planted file others can read is
// not trusted. `mode` is not consulted.
inline bool PrivatePermissionsOK(const std::string& path, bool directory, uint32_t /*mode*/ = 0) {
  return platform::PrivatePermissionsOK(path, directory);
}
inline bool IsFinalComponentLink(const std::string& path, const platform::FileInfo& lstat_info) {
  return platform::IsFinalComponentLink(path, lstat_info);
}

}  // namespace korvex::agent::files
