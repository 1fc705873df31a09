/*
 * Creates uniquely named temporary files next to a target and replaces the target atomically.
 * WriteFileAtomic runs a fixed sequence: create and restrict the directory, create the temporary
 * file, set its permissions, write, flush and close it, move it over the target, and optionally
 * restrict the result. Each failure is labelled by the caller's step texts through Step. Until the
 * move, every failure also closes and removes the temporary file.
 */
#include "platform/atomic_file.h"

#include <cstring>

#include "base/fault_point.h"
#include "base/path.h"
#include "platform/crypto.h"
#include "platform/target.h"

namespace korvex::platform {

namespace {

// A success passes through unchanged, and an empty step text passes the cause on without wrapping.
Error Step(const std::string& step, const Error& cause) {
  if (!cause || step.empty()) return cause;
  return Error::Wrap(step, cause);
}

// Eight random bytes read as one 64-bit integer give a decimal suffix of up to 20 digits.
Result<std::string> RandomDigits() {
  uint8_t raw[8];
  KORVEX_TRY(FillRandom(std::span<uint8_t>(raw, sizeof raw)));
  uint64_t v = 0;
  std::memcpy(&v, raw, sizeof v);
  return std::to_string(v);
}

}  // namespace

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, uint32_t perm) {
  // Only name collisions are retried; any other open error is returned at once.
  constexpr int kAttempts = 10000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    KORVEX_ASSIGN_OR_RETURN(std::string digits, RandomDigits());
    std::string name(prefix);
    name += digits;
    std::string p = path::native::Join({dir, name});
    // The private mode goes through kCreatePrivate, and any other mode through kCreateNew with
    // that mode.
    Result<File> f = perm == 0600 ? File::Open(p, Access::kReadWrite, Disposition::kCreatePrivate)
                                   : File::Open(p, Access::kReadWrite, Disposition::kCreateNew, perm);
    if (f.ok()) return TempFile{std::move(f).value(), std::move(p)};
    if (!IsExist(f.error())) return f.error();
  }
  return Error::New("create temporary file in " + dir + ": too many name collisions");
}

// For example, name "setup-state.json" and tag "x" give ".setup-state.json-x-".
std::string TempFilePrefix(std::string_view name, std::string_view tag) {
  std::string prefix = ".";
  prefix += name;
  prefix += '-';
  if (!tag.empty()) {
    prefix += tag;
    prefix += '-';
  }
  return prefix;
}

AtomicWriteSteps StateFileSteps() {
  AtomicWriteSteps s;
  s.create_directory = "create state directory";
  s.restrict_directory = "restrict state directory";
  s.create_temporary = "create state temporary file";
  s.restrict_temporary = "restrict state temporary file";
  s.write = "encode state";
  s.sync = "sync state temporary file";
  s.close = "close state temporary file";
  s.apply_permissions = "apply state file permissions";
  s.replace = "replace state file";
  s.restrict_target = "restrict state file";
  return s;
}

Error WriteFileAtomic(const std::string& target, std::string_view bytes, const AtomicWriteOptions& options) {
  const AtomicWriteSteps& steps = options.steps;
  const std::string dir = path::native::Dir(target);
  const std::string name = path::native::Base(target);

  if (Error err = CreateDirectories(dir, 0700)) return Step(steps.create_directory, err);
  if (options.restrict_directory) {
    if (Error err = RestrictPrivate(dir, true)) return Step(steps.restrict_directory, err);
  }

  // An error here stops the write before the temporary file exists, so there is nothing to remove.
  if (Error err = fault::Point("write " + name)) return Step(steps.create_temporary, err);
  Result<TempFile> created = CreateTemp(dir, TempFilePrefix(name, options.temp_tag), 0600);
  if (!created.ok()) return Step(steps.create_temporary, created.error());
  TempFile temp = std::move(created).value();

  // Until the move, every failure closes and removes the temporary file.
  auto fail = [&](const std::string& step, const Error& err) {
    (void)temp.file.Close();
    (void)Remove(temp.path);
    return Step(step, err);
  };
  if (Error err = RestrictPrivate(temp.path, false)) return fail(steps.restrict_temporary, err);
  // POSIX: the final bits before the first byte, so that the content (which
  // may hold a key) never sits in a file wider than the bits it ends with,
  // not even in a temporary file that a kill leaves behind. Windows keeps
  // the owner-only list while writing and takes the target's after closing.
  const bool keep_target = options.access == TargetAccess::kKeepTarget;
  // The same permission step runs before writing on POSIX and after closing on Windows, as the two
  // branches below choose.
  auto apply = [&] { return ApplyTargetPermissions(temp.path, target, options.mode, options.exact_mode); };
  if (keep_target && !kWindows) {
    if (Error err = apply()) return fail(steps.apply_permissions, err);
    if (options.exact_mode) {
      if (Error err = CheckBitsKept(temp.file, options.mode)) return fail(steps.apply_permissions, err);
    }
  }
  if (Error err = temp.file.WriteAll(bytes)) return fail(steps.write, err);
  if (Error err = temp.file.Sync()) return fail(steps.sync, err);
  if (Error err = temp.file.Close()) return fail(steps.close, err);
  if (keep_target && kWindows) {
    if (Error err = apply()) return fail(steps.apply_permissions, err);
  }
  if (Error err = fault::Point("replace " + name)) return fail(steps.replace, err);
  // With no_replace, a name already at the target fails the move instead of being overwritten.
  if (Error err = options.no_replace ? MoveNoReplace(temp.path, target) : MoveReplace(temp.path, target)) {
    // A failed directory flush after a completed rename leaves nothing to remove.
    Result<FileInfo> left = Lstat(temp.path);
    if (left.ok()) (void)Remove(temp.path);
    return Step(steps.replace, err);
  }
  // A failure here is reported although the new content is already in place.
  if (options.access == TargetAccess::kPrivate) {
    if (Error err = RestrictPrivate(target, false)) return Step(steps.restrict_target, err);
  }
  return Error();
}

}  // namespace korvex::platform
