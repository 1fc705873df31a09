/*
 * Puts the platform file layer on POSIX calls: stat and directory listing, File
 * open/read/write/sync/lock, removal, renames that replace or refuse to replace, directory
 * creation and permission helpers. Every failure carries its errno through Error::Os, so
 * IsNotExist, IsExist and IsPermission can classify it. Paths containing a NUL are refused with
 * EINVAL before any call. MoveNoReplace tries a no-replace rename, then a hard link followed by
 * unlinking the source, then a reservation file; the file_system_lacks atomic lets tests force
 * those fallbacks. Both MoveReplace and MoveNoReplace finish by syncing the target's parent
 * directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fault_point.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/file_internal.h"
#include "platform/posix/posix_util.h"

namespace korvex::platform {

namespace {

// Builds text such as "open /x: No such file or directory" and keeps err for classification.
Error OsError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  return Error::Os(std::move(text), err);
}

// c_str() would end the path at an embedded NUL and so name a different file; callers refuse such
// paths instead.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

// mode keeps only the permission, setuid, setgid and sticky bits (07777). mtime becomes
// nanoseconds, so 2 s and 5 ns give 2000000005. The device and inode pair identifies the file.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOf(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<uint32_t>(st.st_uid);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.id.device = static_cast<uint64_t>(st.st_dev);
  info.id.index = static_cast<uint64_t>(st.st_ino);
  return info;
}

std::string ParentDir(const std::string& path) { return path::posix::Dir(path); }

}  // namespace

bool IsNotExist(const Error& err) {
  auto n = err.OsErrorNumber();
  return n && *n == ENOENT;
}

// ENOTEMPTY counts too, because removing or renaming onto a non-empty directory reports it.
bool IsExist(const Error& err) {
  auto n = err.OsErrorNumber();
  return n && (*n == EEXIST || *n == ENOTEMPTY);
}

bool IsPermission(const Error& err) {
  auto n = err.OsErrorNumber();
  return n && (*n == EACCES || *n == EPERM);
}

Result<FileInfo> Stat(const std::string& path) {
  if (HasNul(path)) return OsError("stat", path, EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  if (HasNul(path)) return OsError("lstat", path, EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
  return InfoOf(st);
}

// On POSIX the lstat result alone answers the question, so the path is unused.
bool IsFinalComponentLink(const std::string&, const FileInfo& lstat_info) { return lstat_info.IsLink(); }

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be cut
// off. The buffer doubles (256, 512, …) until a read comes back shorter than the buffer, and gives
// up with ENAMETOOLONG once it reaches 1 MiB.
Result<std::string> internal::ReadLinkTarget(const std::string& path) {
  if (HasNul(path)) return OsError("readlink", path, EINVAL);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return OsError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return OsError("readlink", path, ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

// Leaves out "." and "..", and sorts by byte-wise name. fdopendir takes over fd, so closedir
// closes it, and fd is closed directly only when fdopendir fails.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  if (HasNul(path)) return OsError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return OsError("open", path, e);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        return OsError("readdir", path, e);
      }
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FileType type = FileType::kOther;
    switch (d->d_type) {
      case DT_REG: type = FileType::kRegular; break;
      case DT_DIR: type = FileType::kDirectory; break;
      case DT_LNK: type = FileType::kSymlink; break;
      // Some file systems give no type in the entry. fstatat without following links then reports
      // a link as a symlink, and an entry whose fstatat fails stays kOther.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOf(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back({std::move(name), type});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Maps access and disposition onto open flags. kCreatePrivate ignores perm and uses 0600, and
// refuses an existing name or a symlink as the final component. Other perms are masked to 07777.
Result<File> File::Open(const std::string& path, Access access, Disposition disposition, uint32_t perm) {
  if (HasNul(path)) return OsError("open", path, EINVAL);
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (access) {
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
    case Access::kAppend: flags |= O_WRONLY | O_APPEND; break;
  }
  switch (disposition) {
    case Disposition::kOpenExisting: break;
    case Disposition::kOpenOrCreate: flags |= O_CREAT; break;
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
    case Disposition::kCreatePrivate:
      flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
      perm = 0600;
      break;
  }
  const int fd = posix_util::OpenAt(AT_FDCWD, path.c_str(), flags, static_cast<mode_t>(perm & 07777));
  if (fd < 0) return OsError("open", path, errno);
  return File(fd, path);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer. fstat on the descriptor checks
// the file actually opened, not whatever the path names afterwards.
Result<File> File::OpenRegularRead(const std::string& path) {
  if (HasNul(path)) return OsError("open", path, EINVAL);
  const int fd = posix_util::OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFileError();
  // Reads of a regular file never wait anyway; back to ordinary reads.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return OsError("fcntl", path, errno);
  return file;
}

// Retries on EINTR. It may return fewer bytes than asked, and returns 0 at end of file.
Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (!is_open()) return OsError("read", path_, EBADF);
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return OsError("read", path_, errno);
  }
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  if (!is_open()) return OsError("read", path_, EBADF);
  // Larger offsets would turn negative as off_t.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return OsError("read", path_, EINVAL);
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return OsError("read", path_, errno);
  }
}

// Loops over short writes until every byte is written, retrying on EINTR.
Error File::WriteAll(std::string_view bytes) {
  if (!is_open()) return OsError("write", path_, EBADF);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error File::Sync() {
  if (!is_open()) return OsError("sync", path_, EBADF);
  while (::fsync(static_cast<int>(handle_)) != 0) {
    if (errno != EINTR) return OsError("sync", path_, errno);
  }
  return Error();
}

Result<FileInfo> File::Stat() const {
  if (!is_open()) return OsError("stat", path_, EBADF);
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return OsError("stat", path_, errno);
  return InfoOf(st);
}

// The handle is cleared before close, so a second Close is a no-op.
Error File::Close() {
  if (!is_open()) return Error();
  int fd = static_cast<int>(std::exchange(handle_, kInvalid));
  // The descriptor is gone after close even when it reports EINTR: no retry.
  if (::close(fd) != 0 && errno != EINTR) return OsError("close", path_, errno);
  return Error();
}

namespace {
// Open file description locks on byte 0 belong to the open file, not to the process, so two opens
// in one process exclude each other. F_OFD_SETLK never waits: a held lock gives EAGAIN or EACCES,
// which becomes an error carrying LockHeldMark.
Error OfdLock(intptr_t fd, short type, const std::string& path) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open file description locks
  if (::fcntl(static_cast<int>(fd), F_OFD_SETLK, &fl) == 0) return Error();
  const int e = errno;
  if (type != F_UNLCK && (e == EAGAIN || e == EACCES)) {
    return Error::WithPayload(internal::LockHeldMark{}, "lock " + path + ": lock is held by another handle",
                              OsError("lock", path, e));
  }
  return OsError(type == F_UNLCK ? "unlock" : "lock", path, e);
}
}  // namespace

Error File::TryLockByte0() {
  if (!is_open()) return OsError("lock", path_, EBADF);
  return OfdLock(handle_, F_WRLCK, path_);
}

Error File::UnlockByte0() {
  if (!is_open()) return OsError("unlock", path_, EBADF);
  return OfdLock(handle_, F_UNLCK, path_);
}

// Tries unlink, then rmdir, then reports the failure that fits what the path is. ENOTDIR from
// rmdir means it is not a directory, so unlink's error is reported. EISDIR or EPERM from unlink
// means it is a directory, so rmdir's error is reported. A non-empty directory thus yields
// ENOTEMPTY, which IsExist recognises.
Error Remove(const std::string& path) {
  if (HasNul(path)) return OsError("remove", path, EINVAL);
  if (::unlink(path.c_str()) == 0) return Error();
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  const int rmdir_err = errno;
  // Report the failure that fits what the path is.
  if (rmdir_err == ENOTDIR || (unlink_err != EISDIR && unlink_err != EPERM)) {
    return OsError("remove", path, unlink_err);
  }
  return OsError("remove", path, rmdir_err);
}

// fsync on the directory persists its entries, such as a new name. The descriptor is closed
// whether or not the sync succeeds.
Error SyncDirectory(const std::string& path) {
  if (HasNul(path)) return OsError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  Error result;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      result = OsError("sync", path, errno);
      break;
    }
  }
  ::close(fd);
  return result;
}

// rename replaces an existing target in one step. Only the target's parent is synced, so the new
// name persists.
Error MoveReplace(const std::string& source, const std::string& target) {
  if (HasNul(source) || HasNul(target)) return OsError("rename", source, EINVAL);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return Error::Os("rename " + source + " " + target + ": " + std::strerror(e), e);
  }
  return SyncDirectory(ParentDir(target));
}

namespace {

// kNothing is normal operation. Any other value makes RenameNoReplace answer EINVAL, and
// kNoReplaceRenameAndHardLinks also makes MakeHardLink fail with EPERM.
std::atomic<internal::FileSystemLacks> file_system_lacks{internal::FileSystemLacks::kNothing};

// EEXIST becomes a TargetExistsError wrapping the OS error; every other errno is returned as is.
Error RenameError(const std::string& source, const std::string& target, int e) {
  const Error os = Error::Os("rename " + source + " " + target + ": " + std::strerror(e), e);
  return e == EEXIST ? internal::TargetExistsError(source, target, os) : os;
}

// renameat2(RENAME_NOREPLACE) through the system call, which older C
// libraries have no wrapper for: 0, or the errno; ENOSYS off Linux.
int RenameNoReplace(const char* source, const char* target) {
#if defined(__linux__) && defined(SYS_renameat2)
  // EINVAL is one of the answers MoveNoReplace treats as "no such rename here".
  if (file_system_lacks.load() != internal::FileSystemLacks::kNothing) return EINVAL;
  constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, source, AT_FDCWD, target, kRenameNoReplace) == 0) return 0;
  return errno;
#else
  (void)source;
  (void)target;
  return ENOSYS;
#endif
}

// What a file system without hard links answers link() with.
bool HardLinksUnsupported(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

// What a reservation still is while its maker holds it: a regular file,
// empty, with one name, the effective user's. Its mode proves nothing, as a
// file system that keeps no permission bits shows the one it shows for
// every file.
bool LooksReserved(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Whether path still names the reservation held open as fd, untouched: the
// very file of the descriptor, which no other file can share an inode with
// while it is open.
bool StillReserved(const std::string& path, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && LooksReserved(held) && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Without hard links: the name is taken first by an empty file with no
// permission bits, which O_EXCL never puts over anything, and the source
// is then renamed over that very file only. A kill in between leaves the
// reservation, which its maker's recovery tells by what it left beside it.
Error MoveOverReservation(const std::string& source, const std::string& target) {
  // Mode 0 together with O_EXCL and O_NOFOLLOW means the open never takes over an existing file or
  // follows a link.
  int fd = posix_util::OpenAt(AT_FDCWD, target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    const Error os = OsError("reserve", target, e);
    return e == EEXIST ? internal::TargetExistsError(source, target, os) : os;
  }
  // The descriptor stays open to the end: it is what proves the name ours.
  struct Closer {
    int& fd;
    ~Closer() { posix_util::CloseFd(fd); }
  } closer{fd};
  // Unlinks the target only while it is still this empty reservation, so a file someone else put
  // there is never removed.
  auto drop = [&] {
    if (StillReserved(target, fd)) (void)::unlink(target.c_str());
  };
  // Lets tests stop the move between reserving the name and renaming onto it.
  if (Error err = fault::Point("reserved " + path::posix::Base(target))) {
    drop();
    return err;
  }
  // The name was replaced or the file changed since the open, so the target counts as existing.
  if (!StillReserved(target, fd)) {
    return internal::TargetExistsError(source, target, OsError("reserve", target, EEXIST));
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int e = errno;
    drop();
    return RenameError(source, target, e);
  }
  return Error();
}

}  // namespace

void internal::SimulateFileSystemLacksForTests(FileSystemLacks lacks) { file_system_lacks.store(lacks); }

// A renameat2 errno other than EINVAL or ENOSYS is final, with EEXIST becoming TargetExistsError.
// Those two fall back to link then unlink: a link EEXIST means the target exists, an errno showing
// no hard-link support moves on to the reservation, and any other link error is returned.
Error MoveNoReplace(const std::string& source, const std::string& target) {
  if (HasNul(source) || HasNul(target)) return OsError("rename", source, EINVAL);
  const int e = RenameNoReplace(source.c_str(), target.c_str());
  if (e != 0 && e != EINVAL && e != ENOSYS) return RenameError(source, target, e);
  if (e != 0) {
    // No such rename on this file system: a second name, which link()
    // never puts over an existing one, then the first name goes.
    if (Error linked = MakeHardLink(source, target)) {
      if (IsExist(linked)) return internal::TargetExistsError(source, target, linked);
      if (!HardLinksUnsupported(linked.OsErrorNumber().value_or(0))) return linked;
      KORVEX_TRY(MoveOverReservation(source, target));
    } else if (::unlink(source.c_str()) != 0) {
      const int u = errno;
      return Error::Os("rename " + source + " " + target + ": remove source: " + std::strerror(u), u);
    }
  }
  return SyncDirectory(ParentDir(target));
}

// Recognises a leftover reservation. lstat is used, so a symlink never matches.
bool IsNoReplaceReservation(const std::string& path) {
  struct stat st {};
  return !HasNul(path) && ::lstat(path.c_str(), &st) == 0 && LooksReserved(st);
}

// The simulated lack reports EPERM, which HardLinksUnsupported accepts as "unsupported".
Error MakeHardLink(const std::string& existing, const std::string& new_path) {
  if (HasNul(existing) || HasNul(new_path)) return OsError("link", existing, EINVAL);
  const bool unsupported = file_system_lacks.load() == internal::FileSystemLacks::kNoReplaceRenameAndHardLinks;
  if (unsupported || ::link(existing.c_str(), new_path.c_str()) != 0) {
    const int e = unsupported ? EPERM : errno;
    return Error::Os("link " + existing + " " + new_path + ": " + std::strerror(e), e);
  }
  return Error();
}

// stat follows links, so a link to a directory already counts as done. Ancestors are created first
// by recursion, which stops at ".", "/" or a path that is its own parent. perm applies to every
// directory created.
Error CreateDirectories(const std::string& path, uint32_t perm) {
  if (HasNul(path)) return OsError("mkdir", path, EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  const std::string parent = ParentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    KORVEX_TRY(CreateDirectories(parent, perm));
  }
  // A mkdir failure is accepted if a directory now stands there, made by someone else meanwhile.
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm & 07777)) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, e);
  }
  return Error();
}

Error RestrictPrivate(const std::string& path, bool directory) {
  return Chmod(path, directory ? 0700 : 0600);
}

Error Chmod(const std::string& path, uint32_t perm) {
  if (HasNul(path)) return OsError("chmod", path, EINVAL);
  if (::chmod(path.c_str(), static_cast<mode_t>(perm & 07777)) != 0) return OsError("chmod", path, errno);
  return Error();
}

// A failed stat of the target skips the ownership step. chown's EPERM is ignored, so an
// unprivileged process keeps its own ownership while other chown errors are returned. The mode
// then becomes exact_bits when given, otherwise the target's 07777 bits.
Error internal::CopyTargetAccess(const std::string& replacement, const std::string& target,
                                 const FileInfo& target_info, std::optional<uint32_t> exact_bits) {
  // Keep the owner and group of a file that belongs to someone else, where
  // the system allows it (only a privileged process may give a file away).
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    struct stat rs {};
    if (::stat(replacement.c_str(), &rs) == 0 && (rs.st_uid != st.st_uid || rs.st_gid != st.st_gid)) {
      if (::chown(replacement.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        return OsError("chown", replacement, errno);
      }
    }
  }
  return Chmod(replacement, exact_bits.value_or(target_info.mode));
}

// Creating entries needs both write and search permission. AT_EACCESS checks them against the
// effective IDs.
bool DirectoryWritable(const std::string& path) {
  if (HasNul(path)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Stat follows links. The file must belong to the effective user and grant no group or other bits:
// 0700 passes, 0750 fails.
bool PrivatePermissionsOK(const std::string& path, bool directory) {
  Result<FileInfo> info = Stat(path);
  if (!info.ok()) return false;
  if (directory != info->IsDirectory()) return false;
  return info->uid == static_cast<uint32_t>(::geteuid()) && (info->mode & 077) == 0;
}

}  // namespace korvex::platform
