// The backend-independent parts of file.h, built on the backends' calls.
#include "platform/file.h"

#include <deque>

#include "base/path.h"
#include "platform/file_internal.h"
#include "platform/target.h"

namespace korvex::platform {

const Error& FileTooLargeError() {
  // A function-local static, built on the first call; every later call returns the same object.
  static const Error kErr = Error::New("file is too large");
  return kErr;
}

const Error& NotRegularFileError() {
  static const Error kErr = Error::New("not a regular file");
  return kErr;
}

const Error& NotOwnerOnlyError() {
  static const Error kErr = Error::New("the file system keeps no owner-only mode");
  return kErr;
}

const Error& BitsNotKeptError() {
  static const Error kErr = Error::New("the file system does not keep the permission bits set");
  return kErr;
}

// Windows: the access list is what keeps a file owner-only; its mode bits
// only mirror the read-only attribute.
Error CheckOwnerOnly(const File& file) {
  if (kWindows) return Error();
  KORVEX_ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  // Any group or other bit fails; for example, mode 0640 has 040 set, so it is not owner-only.
  if ((info.mode & 077) != 0) return Error::Wrap(file.path(), NotOwnerOnlyError());
  return Error();
}

Error CheckBitsKept(const File& file, uint32_t bits) {
  if (kWindows) return Error();
  KORVEX_ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  // Only the nine permission bits are compared, so file-type, setuid and sticky bits in mode are
  // ignored.
  const uint32_t shown = info.mode & 0777;
  if (shown == (bits & 0777)) return Error();
  // Group or other bits shown beyond those asked for mean wider access: bits 0600 shown as 0644
  // give 044 & ~0600 = 044, which is NotOwnerOnly. Bits 0600 shown as 0400 leave nothing wider,
  // which is BitsNotKept.
  if ((shown & 077 & ~bits) != 0) return Error::Wrap(file.path(), NotOwnerOnlyError());
  return Error::Wrap(file.path(), BitsNotKeptError());
}

// Close's error is dropped because a destructor cannot return it; call Close directly to see it.
File::~File() { (void)Close(); }

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Guards against self-move: closing first would otherwise close the very handle that is about to
  // be kept.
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
    // Checked before appending, so out never grows past max_bytes. A file of exactly max_bytes
    // still succeeds, because the following read returns 0. The shared error is returned without
    // the path.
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
    // Only a missing target falls back to the given mode's nine low bits; any other stat failure
    // is returned unchanged.
    if (IsNotExist(info.error())) return Chmod(replacement, mode & 0777);
    return info.error();
  }
  // Passes nullopt when exact_mode is off, and the masked mode when it is on.
  return internal::CopyTargetAccess(replacement, target, *info,
                                    exact_mode ? std::optional<uint32_t>(mode & 0777) : std::nullopt);
}

bool IsLockHeld(const Error& err) { return err.As<internal::LockHeldMark>() != nullptr; }

bool IsTargetExists(const Error& err) { return err.As<internal::TargetExistsMark>() != nullptr; }

Error internal::TargetExistsError(const std::string& source, const std::string& target, const Error& cause) {
  // The TargetExistsMark payload is what IsTargetExists looks for; the cause is kept inside.
  return Error::WithPayload(TargetExistsMark{}, "move " + source + " to " + target + ": target exists", cause);
}

Error MakePrivateDirectories(const std::string& path) {
  // KORVEX_TRY returns at once if creation fails, so RestrictPrivate runs only on an existing
  // directory, and only on the final one, not on the parents made.
  KORVEX_TRY(CreateDirectories(path, 0700));
  return RestrictPrivate(path, true);
}

namespace {

constexpr int kMaxLinkHops = 40;

// The volume and root of p ("/", "C:\\", "\\\\?\\C:\\"), "." for a relative path.
std::string RootOf(std::string_view p) {
  std::string root = path::native::VolumeName(p);
  // The size check keeps the index in range when p is just a volume, such as "C:". For "/a/b" on
  // POSIX the volume is empty and p[0] is a separator, so the root is "/"; for "a/b" it is ".".
  if (p.size() > root.size() && path::native::IsSeparator(p[root.size()])) root.push_back(path::native::Separator());
  return root.empty() ? "." : root;
}

// The names of p after its root, in order, without empty ones and ".".
std::deque<std::string> NamesOf(std::string_view p) {
  std::deque<std::string> names;
  std::string name;
  // Starts after the volume so it is not taken as a name. ".." is kept as a name, to be resolved
  // after any link before it. For example, "/a//./b/" gives a, b.
  for (char c : p.substr(path::native::VolumeName(p).size())) {
    if (!path::native::IsSeparator(c)) {
      name.push_back(c);
      continue;
    }
    if (!name.empty() && name != ".") names.push_back(name);
    name.clear();
  }
  if (!name.empty() && name != ".") names.push_back(name);
  return names;
}

Result<PathAnchor> Anchored(const std::string& dir, std::deque<std::string> missing) {
  KORVEX_ASSIGN_OR_RETURN(FileInfo info, Stat(dir));
  // The views point into missing, which outlives the Join call.
  std::vector<std::string_view> names(missing.begin(), missing.end());
  // The rest is empty when nothing is missing; otherwise the names are joined, so x, y gives "x/y"
  // on POSIX.
  return PathAnchor{info.id, missing.empty() ? std::string() : path::native::Join(names)};
}

}  // namespace

// Name by name, as the system resolves a path, so that a link's relative
// target and a ".." after a link mean what they mean to the system.
Result<PathAnchor> AnchorOf(const std::string& path) {
  std::string resolved = RootOf(path);
  std::deque<std::string> pending = NamesOf(path);
  int hops = 0;
  while (!pending.empty()) {
    std::string next = path::native::Join({resolved, pending.front()});
    Result<FileInfo> info = Lstat(next);
    // The first name not found ends the walk: resolved is the deepest existing directory, and the
    // front name plus the rest are what is missing.
    if (!info.ok()) {
      if (!IsNotExist(info.error())) return info.error();
      return Anchored(resolved, std::move(pending));
    }
    pending.pop_front();
    if (!info->IsLink()) {
      resolved = std::move(next);
      continue;
    }
    // Every link counts toward the limit, so a loop of links ends here instead of spinning.
    if (++hops > kMaxLinkHops) return Error::New("resolve " + path + ": too many levels of links");
    Result<std::string> target = internal::ReadLinkTarget(next);
    if (!target.ok()) {
      // A reparse point of a kind with no readable target: the system
      // still opens through it when it leads somewhere.
      if (!Stat(next).ok()) {
        // The reparse point leads nowhere, so its own name goes back to the front of the missing
        // names.
        pending.push_front(path::native::Base(next));
        return Anchored(resolved, std::move(pending));
      }
      resolved = std::move(next);
      continue;
    }
    std::deque<std::string> names = NamesOf(*target);
    // The link's names are walked before the remaining ones: for /a/l/c with l pointing to x/y,
    // the walk goes on with x, y, c from /a.
    pending.insert(pending.begin(), names.begin(), names.end());
    // An absolute or volume-qualified target restarts from its own root. A relative one goes on
    // from the link's directory, which resolved still holds.
    if (path::native::IsAbs(*target) || !path::native::VolumeName(*target).empty()) resolved = RootOf(*target);
  }
  // Every name exists, so the anchor is the file itself and the rest is empty.
  return Anchored(resolved, {});
}

}  // namespace korvex::platform
