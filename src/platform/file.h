// Files and directories: open handles, bounded reads, stat with file
// identity, directory listing, hard links, moves with replace, removal,
// permission bits and owner-only access. Paths are UTF-8; the Windows
// backend converts them to UTF-16 and uses the W calls. Every handle is
// non-inheritable. OS failures are Error::Os values carrying errno or the
// Windows error number, with texts like "open C:\x: <system message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvex::platform {

// --- Kinds of failure, tested through any wrapping ---

// The file or a directory on its path does not exist
// (POSIX ENOENT; Windows ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH).
bool IsNotExist(const Error& err);
// The file already exists (EEXIST, ENOTEMPTY; ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS, ERROR_DIR_NOT_EMPTY).
bool IsExist(const Error& err);
// Access was refused (EACCES, EPERM; ERROR_ACCESS_DENIED).
bool IsPermission(const Error& err);

// "file is too large": a bounded read found more than its limit.
const Error& FileTooLargeError();
// "not a regular file": File::OpenRegularRead met something else.
const Error& NotRegularFileError();

// --- File information ---

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// Identity of a file: device (volume serial) and inode (file index).
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  // kSymlink only from Lstat (a symbolic link, or on Windows any reparse
  // point such as a junction).
  FileType type = FileType::kOther;
  uint64_t size = 0;
  // Permission bits (07777 on POSIX). On Windows they mirror the read-only
  // attribute: 0666 / 0444 for files, 0777 / 0555 for directories.
  uint32_t mode = 0;
  // Owner (POSIX user ID; 0 on Windows).
  uint32_t uid = 0;
  // Modification time in nanoseconds since 1970-01-01 UTC.
  int64_t mtime_ns = 0;
  FileId id;

  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsDirectory() const { return type == FileType::kDirectory; }
  bool IsLink() const { return type == FileType::kSymlink; }
  uint32_t PermissionBits() const { return mode & 0777; }
};

// Follows links.
Result<FileInfo> Stat(const std::string& path);
// Does not follow a link in the final component.
Result<FileInfo> Lstat(const std::string& path);
// Same device and file index.
inline bool SameFile(const FileInfo& a, const FileInfo& b) { return a.id == b.id; }
// Whether the final component is a link, given Lstat's information; on
// Windows also true for any reparse point and whenever the attributes
// cannot be read.
bool IsFinalComponentLink(const std::string& path, const FileInfo& lstat_info);

// Where a path leads, links followed (as far as it exists): the identity
// of the file it names or, when there is none yet, of the deepest existing
// directory on its way, with the names still missing below that directory
// (`rest`, cleaned and relative; empty when the file exists). A dangling
// link is followed to where its target would be. Two paths name one file,
// existing or to be created, when their anchors are one file and their
// rests one path as the platform compares names. More than 40 links on the
// way fail, as opening the path would.
struct PathAnchor {
  FileId anchor;
  std::string rest;
};
Result<PathAnchor> AnchorOf(const std::string& path);

struct DirEntry {
  std::string name;
  FileType type;  // of the entry itself, links not followed
};
// The entries except "." and "..", sorted by name.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path);

// --- Open files ---

enum class Access {
  kRead,
  kWrite,
  kReadWrite,
  // Write only, every write at the current end of the file (O_APPEND /
  // FILE_APPEND_DATA), as for a log that another process appends to too.
  kAppend,
};
enum class Disposition {
  kOpenExisting,      // fail when missing
  kOpenOrCreate,      // create when missing, never truncate
  kCreateNew,         // fail when it exists (O_EXCL / CREATE_NEW)
  kCreateOrTruncate,  // create or empty
  // Fail when it exists; the new file is owner-only from its creation
  // (POSIX O_EXCL|O_NOFOLLOW with mode 0600, perm ignored; Windows
  // CREATE_NEW with a protected one-entry DACL for the current user).
  kCreatePrivate,
};

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // perm applies when the file is created (on Windows only the owner-write
  // bit counts: without it the file is read-only).
  static Result<File> Open(const std::string& path, Access access, Disposition disposition,
                           uint32_t perm = 0600);
  static Result<File> OpenRead(const std::string& path) {
    return Open(path, Access::kRead, Disposition::kOpenExisting);
  }
  // Opens an existing regular file for reading without ever waiting: a
  // FIFO, a device, a console or a directory is refused with
  // NotRegularFileError() (POSIX opens with O_NONBLOCK and checks fstat;
  // Windows checks GetFileType).
  static Result<File> OpenRegularRead(const std::string& path);

  bool is_open() const { return handle_ != kInvalid; }
  const std::string& path() const { return path_; }
  // The descriptor (POSIX) or HANDLE (Windows), still owned by this File;
  // for handing the file to a child process as a standard stream.
  intptr_t native_handle() const { return handle_; }

  // Bytes read; 0 at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Bytes read from `offset` on (pread / ReadFile with an OVERLAPPED
  // offset); 0 at or past the end. The position Read goes on from is kept.
  Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t offset);
  // Everything up to the end; FileTooLargeError() when more than max_bytes.
  Result<std::string> ReadAll(size_t max_bytes);
  Error WriteAll(std::string_view bytes);
  // Flushes data and metadata to disk (fsync / FlushFileBuffers).
  Error Sync();
  Result<FileInfo> Stat() const;
  // Idempotent; the first close's failure is reported.
  Error Close();

  // One exclusive try of the byte-range lock on byte 0, never blocking.
  // A lock held through another handle fails with an error for which
  // IsLockHeld() is true. Locks are per handle: two handles of one process
  // conflict.
  Error TryLockByte0();
  Error UnlockByte0();

 private:
  static constexpr intptr_t kInvalid = -1;
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = kInvalid;  // a descriptor on POSIX, a HANDLE on Windows
  std::string path_;
};

// Whether err says the lock byte is held by another handle
// (Windows ERROR_LOCK_VIOLATION, POSIX EAGAIN/EACCES from F_OFD_SETLK).
bool IsLockHeld(const Error& err);

// The whole file, read through a limit: FileTooLargeError() when it holds
// more than max_bytes. Windows opens with read, write and delete sharing so
// that another process can replace the file meanwhile.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// --- Names ---

// Removes a file or an empty directory.
Error Remove(const std::string& path);
// Flushes a directory's entries to disk (POSIX fsync; nothing on Windows,
// where moves are written through).
Error SyncDirectory(const std::string& path);
// Moves source over target atomically: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, or rename followed
// by an fsync of the target's directory.
Error MoveReplace(const std::string& source, const std::string& target);
// Moves source to target only while target does not exist: a name found
// there, of any kind, is never replaced. Linux renameat2 with
// RENAME_NOREPLACE or, on a file system without it, a hard link at target
// and the removal of source; where link() is refused as unsupported
// (EPERM, EOPNOTSUPP, ENOSYS), the name is reserved with an exclusively
// created empty file with no permission bits, and source is renamed over
// that file once the name is proven to still hold it: the file of the
// descriptor held open since, still empty and of one name, whatever mode a
// file system that keeps no permission bits reports. Windows MoveFileExW
// with MOVEFILE_WRITE_THROUGH only. Then, on POSIX, a flush of the target's
// directory. A target found fails with an error for which IsTargetExists
// (and IsExist) is true, both files left as they were.
Error MoveNoReplace(const std::string& source, const std::string& target);
// Whether err is MoveNoReplace's failure for a target that exists.
bool IsTargetExists(const Error& err);
// Whether path may be a reservation that a kill left between MoveNoReplace's
// reservation and its rename: a regular file of size 0, owned by the
// effective user, with one link, whatever its mode (made with none, it
// shows any on a file system that keeps no permission bits). Never on
// Windows. Only its maker can tell it is one: whoever removes it must also
// know that its source is still there.
bool IsNoReplaceReservation(const std::string& path);
// A second name for an existing file; fails (IsExist) when new_path exists.
Error MakeHardLink(const std::string& existing, const std::string& new_path);

// --- Directories and permissions ---

// Creates the directory and its missing parents with mode perm; an existing
// directory is fine, an existing non-directory is an error.
Error CreateDirectories(const std::string& path, uint32_t perm = 0700);
// Owner-only access: POSIX chmod 0700 (directory) or 0600 (file); Windows a
// protected DACL with one GENERIC_ALL entry for the current user,
// inheritable by sub-containers and objects for a directory.
Error RestrictPrivate(const std::string& path, bool directory);
// CreateDirectories (0700) then RestrictPrivate of the final directory.
Error MakePrivateDirectories(const std::string& path);
inline Error ProtectPrivateFile(const std::string& path) { return RestrictPrivate(path, false); }
// Sets permission bits (Windows: only the read-only attribute, from the owner-write bit).
Error Chmod(const std::string& path, uint32_t perm);
// Gives replacement the access of target, so that a replaced file keeps its
// own: when target exists, Windows copies its DACL (protected) and POSIX its
// mode bits (and owner and group, where allowed); when it does not, the
// replacement gets the nine low bits of mode. With exact_mode the
// replacement ends with exactly the nine low bits of mode also when target
// exists (its owner and group, or its DACL, are still taken over); on POSIX
// those bits are set in one step, so the replacement is never wider than
// them on the way.
Error ApplyTargetPermissions(const std::string& replacement, const std::string& target, uint32_t mode,
                             bool exact_mode = false);
// What a file system that keeps no permission bits (one that shows the
// same mode for every file, whatever was set) fails these checks with:
// "the file system keeps no owner-only mode" and "the file system does not
// keep the permission bits set".
const Error& NotOwnerOnlyError();
const Error& BitsNotKeptError();
// POSIX: the open file's mode, read back on its descriptor, has no group or
// other bit; NotOwnerOnlyError() wrapped in its path otherwise. Nothing on
// Windows, where the access list keeps a file owner-only.
Error CheckOwnerOnly(const File& file);
// POSIX: the open file's permission bits, read back on its descriptor, are
// `bits`: NotOwnerOnlyError() when they let the group or others in beyond
// them, BitsNotKeptError() for any other difference. Nothing on Windows.
Error CheckBitsKept(const File& file, uint32_t bits);
// Whether the current user may create entries in the existing directory:
// POSIX faccessat(W_OK|X_OK, AT_EACCESS); Windows the directory lacks the
// read-only attribute. False on any failure.
bool DirectoryWritable(const std::string& path);
// Whether the path's access is owner-only: POSIX owned by the effective
// user with no group or other bits; Windows a DACL is present and not null.
// False on any failure.
bool PrivatePermissionsOK(const std::string& path, bool directory);

}  // namespace korvex::platform
