// Shared between the file backends; not part of the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"

namespace korvex::platform::internal {

// Payload of the error of a lock try that met a lock held elsewhere.
struct LockHeldMark {};

// Payload of MoveNoReplace's error for a target that exists.
struct TargetExistsMark {};
// That error, wrapping the system's failure.
Error TargetExistsError(const std::string& source, const std::string& target, const Error& cause);

// Tests: on POSIX, MoveNoReplace behaves as on a file system that lacks
// the no-replace rename (renameat2 answers EINVAL), or that and hard links
// too (link answers EPERM); nothing on Windows.
enum class FileSystemLacks { kNothing, kNoReplaceRename, kNoReplaceRenameAndHardLinks };
void SimulateFileSystemLacksForTests(FileSystemLacks lacks);

// The backend's half of ApplyTargetPermissions, for a target that exists
// (target_info is its Stat); exact_bits, when given, are the permission
// bits the replacement ends with instead of the target's.
Error CopyTargetAccess(const std::string& replacement, const std::string& target, const FileInfo& target_info,
                       std::optional<uint32_t> exact_bits);

// The target text of the link at path (POSIX readlink; Windows a symbolic
// link's or a junction's reparse data); a failure for any other kind.
Result<std::string> ReadLinkTarget(const std::string& path);

}  // namespace korvex::platform::internal
