// Temporary files beside a target and the atomic replacement of a file:
// the content goes to ".<name>-<random digits>" in the target's directory
// (or ".<name>-<tag>-<random digits>"),
// is flushed and closed, and is moved over the target in one step. The
// temporary file is removed on every failure before the move.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace korvex::platform {

struct TempFile {
  File file;
  std::string path;
};

// Creates dir/<prefix><random digits> exclusively with perm, retrying with
// a new suffix when the name exists.
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, uint32_t perm = 0600);

// How the temporary files of writes to a file named `name` begin:
// ".<name>-", or ".<name>-<tag>-" with a tag.
std::string TempFilePrefix(std::string_view name, std::string_view tag = {});

// The wrapping text of each step's failure ("step: cause"); an empty text
// passes the failure on unchanged.
struct AtomicWriteSteps {
  std::string create_directory;
  std::string restrict_directory;
  std::string create_temporary;
  std::string restrict_temporary;
  std::string write;
  std::string sync;
  std::string close;
  std::string apply_permissions;
  std::string replace;
  std::string restrict_target;
};

// The texts of the router state file write.
AtomicWriteSteps StateFileSteps();

enum class TargetAccess {
  // Owner-only: the temporary file is restricted before writing and the
  // target again after the move.
  kPrivate,
  // The temporary file is restricted; then it takes the target's own
  // access (ApplyTargetPermissions), or `mode` when the target does not
  // exist yet: on POSIX before the first byte is written, on Windows after
  // it was closed. Nothing is done after the move.
  kKeepTarget,
  // The temporary file is restricted before writing; nothing else.
  kPrivateNoRestrictAfterMove,
};

struct AtomicWriteOptions {
  // Give the directory the owner-only access on every write, also when it existed.
  bool restrict_directory = true;
  TargetAccess access = TargetAccess::kPrivate;
  // kKeepTarget: the permission bits of a target created by this write.
  uint32_t mode = 0600;
  // kKeepTarget: the replacement ends with exactly the bits of `mode` also
  // when the target exists (its owner, group or access list are still
  // taken over); on Windows the bits only set the read-only attribute. On
  // POSIX the bits are read back on the temporary file's descriptor before
  // the first byte (which may be of a key) goes in (CheckBitsKept): a file
  // system that keeps no permission bits, and would leave the content
  // wider than asked or under bits other than the ones the write is proven
  // by, fails the write with the target untouched.
  bool exact_mode = false;
  // Goes into the temporary file's name (".<name>-<tag>-<random digits>"),
  // so that whoever knows the tag can find a file a kill left behind.
  std::string temp_tag;
  // The target is to be made, not replaced: the move never puts the file
  // over a name found there (MoveNoReplace), and such a name fails the
  // write with IsTargetExists, the temporary file removed.
  bool no_replace = false;
  AtomicWriteSteps steps;
};

// The atomic private write, in this order: create the directory and its
// parents (0700); restrict the directory; create the temporary file
// (exclusive, 0600); restrict it; apply the target's permissions
// (kKeepTarget, POSIX); check they were kept (exact_mode, POSIX); write;
// flush; close; apply the target's permissions (kKeepTarget, Windows); move
// over the target; restrict the target (kPrivate; a failure here leaves the
// new content in place).
Error WriteFileAtomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options);

}  // namespace korvex::platform
