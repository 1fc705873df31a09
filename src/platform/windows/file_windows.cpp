/*
 * The Windows file-system backend. UTF-8 paths become UTF-16 for the W calls; a NUL byte or
 * invalid UTF-8 is refused. Each failure becomes an Error whose text is the operation, the path
 * and the system message, and whose OS number is the Win32 code, which IsNotExist, IsExist and
 * IsPermission classify. Handles are opened non-inheritable and share read, write and delete.
 * POSIX-style results are synthesized: modes come from the read-only attribute, reparse points
 * become links, and ids come from the volume serial and file index. Private files and directories
 * get a protected owner-only access list built by OwnerOnlyAcl.
 */
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/path.h"
#include "platform/file.h"
#include "platform/file_internal.h"

namespace korvex::platform {

namespace {

// With len -1 the input is NUL-terminated, and the converted NUL is dropped. A conversion failure
// yields an empty string.
std::string Narrow(const wchar_t* w, int len = -1) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  if (len < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The system text is trimmed of trailing CR, LF and spaces. When there is no text, it falls back
// to "winapi error #<code>".
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(buf, static_cast<int>(n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
}

// Example: op "open", path "a.txt" and code 2 give "open a.txt: <system message>" with OS number
// 2.
Error WinError(std::string_view op, const std::string& path, DWORD code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(SystemMessage(code));
  return Error::Os(std::move(text), static_cast<int>(code));
}

// Must run right after the failing call, before any other API call replaces the last error.
Error LastError(std::string_view op, const std::string& path) { return WinError(op, path, GetLastError()); }

// UTF-8 to UTF-16 for the W calls; a zero byte or invalid UTF-8 is refused.
Result<std::wstring> Wide(std::string_view op, const std::string& path) {
  // The size limit exists because MultiByteToWideChar takes an int length. The empty path is
  // answered without the call, because a count of 0 would otherwise read as a failure.
  if (path.find('\0') != std::string::npos || path.size() > INT_MAX) {
    return WinError(op, path, ERROR_INVALID_NAME);
  }
  if (path.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return WinError(op, path, ERROR_NO_UNICODE_TRANSLATION);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), out.data(), n);
  return out;
}

// A handle opened with these attributes is not inherited by child processes.
SECURITY_ATTRIBUTES NoInherit() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = FALSE;
  return sa;
}

// Full sharing, so that other openers, including those that rename or delete, are not refused
// while this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns ticks. The tick offset of the Unix epoch is subtracted and the result
// multiplied by 100; a FILETIME equal to that offset gives 0.
int64_t UnixNanos(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

// report_links is true only for lstat, so a followed stat never reports kSymlink. mode is derived
// from the read-only attribute alone: a directory gets 0555 or 0777, and a file 0444 or 0666.
FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& d, bool report_links) {
  FileInfo info;
  const bool dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool read_only = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (report_links && (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.type = FileType::kSymlink;
  } else {
    info.type = dir ? FileType::kDirectory : FileType::kRegular;
  }
  info.size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  info.mode = dir ? (read_only ? 0555 : 0777) : (read_only ? 0444 : 0666);
  info.mtime_ns = UnixNanos(d.ftLastWriteTime);
  info.id.device = d.dwVolumeSerialNumber;
  info.id.index = (static_cast<uint64_t>(d.nFileIndexHigh) << 32) | d.nFileIndexLow;
  return info;
}

// BACKUP_SEMANTICS is needed to open a directory at all, and OPEN_REPARSE_POINT opens the link
// itself instead of its target. Only attribute access is asked for.
Result<FileInfo> StatPath(const std::string& path, bool follow) {
  const char* op = follow ? "stat" : "lstat";
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide(op, path));
  SECURITY_ATTRIBUTES sa = NoInherit();
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, &sa, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(op, path);
  BY_HANDLE_FILE_INFORMATION d{};
  const BOOL ok = GetFileInformationByHandle(h, &d);
  // Read before CloseHandle, which could change the last error.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return WinError(op, path, err);
  return InfoOf(d, !follow);
}

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::optional<int> OsNumber(const Error& err) { return err.OsErrorNumber(); }

// The current user's SID, from the process token; the buffer holds it.
Result<std::unique_ptr<uint8_t[]>> CurrentUserToken(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError("open process token for", path);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    Error e = LastError("read token user for", path);
    CloseHandle(token);
    return e;
  }
  auto buf = std::make_unique<uint8_t[]>(size);
  if (!GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
    Error e = LastError("read token user for", path);
    CloseHandle(token);
    return e;
  }
  CloseHandle(token);
  return buf;
}

// A protected DACL with one GENERIC_ALL entry for the current user,
// inheritable by sub-containers and objects for a directory.
class OwnerOnlyAcl {
 public:
  // The token buffer stays alive until SetEntriesInAclW has built the list. The list is allocated
  // by that call and released with LocalFree by the destructor.
  static Result<OwnerOnlyAcl> Make(const std::string& path, bool directory) {
    KORVEX_ASSIGN_OR_RETURN(std::unique_ptr<uint8_t[]> user, CurrentUserToken(path));
    const TOKEN_USER* tu = reinterpret_cast<const TOKEN_USER*>(user.get());
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = GRANT_ACCESS;
    ea.grfInheritance = directory ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(tu->User.Sid);
    PACL acl = nullptr;
    const DWORD rc = SetEntriesInAclW(1, &ea, nullptr, &acl);
    if (rc != ERROR_SUCCESS) return WinError("build access list for", path, rc);
    return OwnerOnlyAcl(acl);
  }
  // The source is left null, so only one object frees the list.
  OwnerOnlyAcl(OwnerOnlyAcl&& o) noexcept : acl_(std::exchange(o.acl_, nullptr)) {}
  OwnerOnlyAcl& operator=(OwnerOnlyAcl&&) = delete;
  ~OwnerOnlyAcl() {
    if (acl_ != nullptr) LocalFree(acl_);
  }
  PACL get() const { return acl_; }

 private:
  explicit OwnerOnlyAcl(PACL acl) : acl_(acl) {}
  PACL acl_ = nullptr;
};

}  // namespace

bool IsNotExist(const Error& err) {
  auto n = OsNumber(err);
  // A missing file, a missing directory on the way, or an unreachable network path all count as
  // not existing.
  return n && (*n == ERROR_FILE_NOT_FOUND || *n == ERROR_PATH_NOT_FOUND || *n == ERROR_BAD_NETPATH);
}

bool IsExist(const Error& err) {
  auto n = OsNumber(err);
  // A non-empty directory is counted as existing, as well as a file or directory already at the
  // path.
  return n && (*n == ERROR_FILE_EXISTS || *n == ERROR_ALREADY_EXISTS || *n == ERROR_DIR_NOT_EMPTY);
}

bool IsPermission(const Error& err) {
  auto n = OsNumber(err);
  return n && *n == ERROR_ACCESS_DENIED;
}

Result<FileInfo> Stat(const std::string& path) { return StatPath(path, true); }

Result<FileInfo> Lstat(const std::string& path) { return StatPath(path, false); }

// Answers true whenever it cannot tell: the path does not convert, or its attributes cannot be
// read.
bool IsFinalComponentLink(const std::string& path, const FileInfo& lstat_info) {
  if (lstat_info.IsLink()) return true;
  Result<std::wstring> w = Wide("stat", path);
  if (!w.ok()) return true;
  const DWORD attrs = GetFileAttributesW(w->c_str());
  return attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// The reparse data of a symbolic link or a junction (the layout of
// REPARSE_DATA_BUFFER, which the user-mode headers leave out).
struct LinkReparseData {
  // The fixed head is 16 bytes; the offsets below count from the end of it.
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

}  // namespace

Result<std::string> internal::ReadLinkTarget(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("readlink", path));
  SECURITY_ATTRIBUTES sa = NoInherit();
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, &sa, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("readlink", path);
  // thread_local, so concurrent callers do not share it. At 16 KiB it is as large as any reparse
  // data, and alignas(8) suits the header read below.
  alignas(8) static thread_local BYTE buf[16 * 1024];
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return WinError("readlink", path, err);
  LinkReparseData head{};
  if (got < sizeof head) return WinError("readlink", path, ERROR_INVALID_REPARSE_DATA);
  std::memcpy(&head, buf, sizeof head);
  // Symbolic links carry a flags word before the names; junctions do not.
  size_t names = sizeof head;
  if (head.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(DWORD);
  } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return WinError("readlink", path, ERROR_NOT_A_REPARSE_POINT);
  }
  const bool use_print = head.print_length > 0;
  const size_t offset = names + (use_print ? head.print_offset : head.substitute_offset);
  const size_t length = use_print ? head.print_length : head.substitute_length;
  // Rejects names running past the bytes the call returned, or having an odd byte length.
  if (offset + length > got || length % sizeof(wchar_t) != 0) {
    return WinError("readlink", path, ERROR_INVALID_REPARSE_DATA);
  }
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf + offset, length);
  // "\??\C:\x" is the NT form of "C:\x".
  if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  return Narrow(target.c_str(), static_cast<int>(target.size()));
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("open", path));
  // Builds the search pattern "dir\*" without doubling a separator already at the end.
  if (!w.empty() && w.back() != L'\\' && w.back() != L'/') w.push_back(L'\\');
  w.push_back(L'*');
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileExW(w.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> entries;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // An empty directory, such as the root of an empty volume, can report no file at all; Stat
    // tells that apart from a missing path.
    if (err == ERROR_FILE_NOT_FOUND) {
      // No entry at all: fine for an existing directory.
      Result<FileInfo> info = Stat(path);
      if (info.ok() && info->IsDirectory()) return entries;
    }
    return WinError("open", path, err);
  }
  for (;;) {
    std::string name = Narrow(data.cFileName);
    if (name != "." && name != "..") {
      FileType type = FileType::kRegular;
      // Reparse points are checked first, so a junction to a directory is listed as a link, not a
      // directory.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        type = FileType::kSymlink;
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        type = FileType::kDirectory;
      }
      entries.push_back({std::move(name), type});
    }
    if (!FindNextFileW(h, &data)) {
      const DWORD err = GetLastError();
      FindClose(h);
      if (err != ERROR_NO_MORE_FILES) return WinError("readdir", path, err);
      break;
    }
  }
  // Sorted by the UTF-8 bytes of each name, so the order does not depend on what FindNextFileW
  // returned.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<File> File::Open(const std::string& path, Access access, Disposition disposition, uint32_t perm) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("open", path));
  DWORD desired = 0;
  switch (access) {
    case Access::kRead: desired = GENERIC_READ; break;
    case Access::kWrite: desired = GENERIC_WRITE; break;
    case Access::kReadWrite: desired = GENERIC_READ | GENERIC_WRITE; break;
    // Attributes for Stat, and synchronous writes that each land at the end.
    case Access::kAppend: desired = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE; break;
  }
  DWORD create = OPEN_EXISTING;
  switch (disposition) {
    case Disposition::kOpenExisting: create = OPEN_EXISTING; break;
    case Disposition::kOpenOrCreate: create = OPEN_ALWAYS; break;
    case Disposition::kCreateNew: create = CREATE_NEW; break;
    case Disposition::kCreateOrTruncate: create = CREATE_ALWAYS; break;
    case Disposition::kCreatePrivate: create = CREATE_NEW; break;
  }
  // The owner write bit 0200 picks the attribute: 0644 gives a normal file, while 0444 gives a
  // read-only one. Private files are always normal. The attribute only takes effect when a file is
  // created.
  const DWORD attrs = (disposition == Disposition::kCreatePrivate || (perm & 0200)) ? FILE_ATTRIBUTE_NORMAL
                                                                                     : FILE_ATTRIBUTE_READONLY;
  SECURITY_ATTRIBUTES sa = NoInherit();
  // A private file carries its owner-only access list from the first
  // moment, so no other user can open it before it is restricted.
  std::optional<OwnerOnlyAcl> acl;
  // sd and acl must live until CreateFileW has returned, because sa points at sd and sd at the
  // list.
  SECURITY_DESCRIPTOR sd{};
  if (disposition == Disposition::kCreatePrivate) {
    Result<OwnerOnlyAcl> made = OwnerOnlyAcl::Make(path, false);
    if (!made.ok()) return made.error();
    acl.emplace(std::move(made).value());
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl->get(), FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return LastError("build security descriptor for", path);
    }
    sa.lpSecurityDescriptor = &sd;
  }
  HANDLE h = CreateFileW(w.c_str(), desired, kShareAll, &sa, create, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  return File(reinterpret_cast<intptr_t>(h), path);
}

Result<File> File::OpenRegularRead(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("open", path));
  SECURITY_ATTRIBUTES sa = NoInherit();
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  File file(reinterpret_cast<intptr_t>(h), path);
  // Pipes, consoles and character devices could block a read.
  if (GetFileType(h) != FILE_TYPE_DISK) return NotRegularFileError();
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(h, &d)) return LastError("stat", path);
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return NotRegularFileError();
  return file;
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (!is_open()) return WinError("read", path_, ERROR_INVALID_HANDLE);
  DWORD n = 0;
  // Each call asks for at most 1 GiB, which fits a DWORD, so a larger buffer gets a short count.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(H(handle_), buf.data(), want, &n, nullptr)) {
    const DWORD err = GetLastError();
    // End of file and a closed pipe both read as end of input, returning 0.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return WinError("read", path_, err);
  }
  return static_cast<size_t>(n);
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  if (!is_open()) return WinError("read", path_, ERROR_INVALID_HANDLE);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return WinError("read", path_, ERROR_NEGATIVE_SEEK);
  // A read with an offset moves the pointer of a synchronous handle too;
  // it is put back so that Read goes on where it was.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  // The current position is saved so it can be restored after the offset read.
  if (!SetFilePointerEx(H(handle_), zero, &position, FILE_CURRENT)) return LastError("read", path_);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  const BOOL ok = ::ReadFile(H(handle_), buf.data(), want, &n, &ov);
  // Captured before SetFilePointerEx, which may replace the last error.
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  // The position is restored even when the read failed, and a failed restore is reported instead
  // of the read's result.
  if (!SetFilePointerEx(H(handle_), position, nullptr, FILE_BEGIN)) return LastError("read", path_);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return WinError("read", path_, err);
  }
  return static_cast<size_t>(n);
}

Error File::WriteAll(std::string_view bytes) {
  if (!is_open()) return WinError("write", path_, ERROR_INVALID_HANDLE);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // WriteFile may write less than asked, so the loop resumes after the count it reports, at most
    // 1 GiB per call.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(H(handle_), bytes.data() + done, want, &n, nullptr)) return LastError("write", path_);
    done += n;
  }
  return Error();
}

Error File::Sync() {
  if (!is_open()) return WinError("sync", path_, ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(H(handle_))) return LastError("sync", path_);
  return Error();
}

Result<FileInfo> File::Stat() const {
  if (!is_open()) return WinError("stat", path_, ERROR_INVALID_HANDLE);
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(H(handle_), &d)) return LastError("stat", path_);
  return InfoOf(d, false);
}

Error File::Close() {
  if (!is_open()) return Error();
  // The handle is marked closed before CloseHandle, so a failed close is not retried and a second
  // Close returns no error.
  HANDLE h = H(std::exchange(handle_, kInvalid));
  if (!CloseHandle(h)) return LastError("close", path_);
  return Error();
}

Error File::TryLockByte0() {
  if (!is_open()) return WinError("lock", path_, ERROR_INVALID_HANDLE);
  OVERLAPPED ov{};
  // Exclusive and non-blocking, on byte 0 with a length of 1; the lock is tied to this handle.
  if (LockFileEx(H(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return Error();
  const DWORD err = GetLastError();
  // The one case marked with LockHeldMark, so callers can tell a lock held by another handle from
  // other failures.
  if (err == ERROR_LOCK_VIOLATION) {
    return Error::WithPayload(internal::LockHeldMark{}, "lock " + path_ + ": lock is held by another handle",
                              WinError("lock", path_, err));
  }
  return WinError("lock", path_, err);
}

Error File::UnlockByte0() {
  if (!is_open()) return WinError("unlock", path_, ERROR_INVALID_HANDLE);
  OVERLAPPED ov{};
  if (!UnlockFileEx(H(handle_), 0, 1, 0, &ov)) return LastError("unlock", path_);
  return Error();
}

// Tries the path as a file, then as a directory. When both fail with the same code, that code is
// reported as is.
Error Remove(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("remove", path));
  if (DeleteFileW(w.c_str())) return Error();
  DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return Error();
  const DWORD dir_err = GetLastError();
  if (dir_err != err) {
    // Both failed: report the failure that fits what the path is, and
    // remove a read-only file as an ordinary one.
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      err = GetLastError();
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      err = dir_err;
    } else if (attrs & FILE_ATTRIBUTE_READONLY) {
      if (SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        if (DeleteFileW(w.c_str())) return Error();
        err = GetLastError();
        SetFileAttributesW(w.c_str(), attrs);
      }
    }
  }
  return WinError("remove", path, err);
}

// Nothing to do here: the moves below ask for MOVEFILE_WRITE_THROUGH.
Error SyncDirectory(const std::string&) { return Error(); }

Error MoveReplace(const std::string& source, const std::string& target) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring from, Wide("rename", source));
  KORVEX_ASSIGN_OR_RETURN(std::wstring to, Wide("rename", target));
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been flushed to disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", source + " " + target);
  }
  return Error();
}

void internal::SimulateFileSystemLacksForTests(FileSystemLacks) {}

Error MoveNoReplace(const std::string& source, const std::string& target) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring from, Wide("rename", source));
  KORVEX_ASSIGN_OR_RETURN(std::wstring to, Wide("rename", target));
  // Without MOVEFILE_REPLACE_EXISTING the move fails on any name found there.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    const Error os = WinError("rename", source + " " + target, err);
    // An existing target is reported through TargetExistsError, which keeps the OS error inside
    // it.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return internal::TargetExistsError(source, target, os);
    return os;
  }
  return Error();
}

// MoveFileExW without replace never needs a reservation.
bool IsNoReplaceReservation(const std::string&) { return false; }

Error MakeHardLink(const std::string& existing, const std::string& new_path) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring from, Wide("link", existing));
  KORVEX_ASSIGN_OR_RETURN(std::wstring to, Wide("link", new_path));
  // CreateHardLinkW takes the new name first and the existing file second.
  if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return LastError("link", existing + " " + new_path);
  return Error();
}

// perm is ignored. Parents are made first, recursing until Dir returns the path itself or ".".
Error CreateDirectories(const std::string& path, uint32_t) {
  Result<FileInfo> info = Stat(path);
  if (info.ok()) {
    if (info->IsDirectory()) return Error();
    return WinError("mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = path::windows::Dir(path);
  if (parent != path && parent != ".") {
    KORVEX_TRY(CreateDirectories(parent, 0700));
  }
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("mkdir", path));
  SECURITY_ATTRIBUTES sa = NoInherit();
  if (!CreateDirectoryW(w.c_str(), &sa)) {
    const DWORD err = GetLastError();
    Result<FileInfo> again = Stat(path);
    // Another process may create the directory between Stat and CreateDirectoryW; that counts as
    // success.
    if (again.ok() && again->IsDirectory()) return Error();  // made meanwhile
    return WinError("mkdir", path, err);
  }
  return Error();
}

Error RestrictPrivate(const std::string& path, bool directory) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("restrict", path));
  KORVEX_ASSIGN_OR_RETURN(OwnerOnlyAcl acl, OwnerOnlyAcl::Make(path, directory));
  // PROTECTED_DACL_SECURITY_INFORMATION replaces all inherited entries. The call takes a non-const
  // path, hence data().
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl.get(), nullptr);
  if (rc != ERROR_SUCCESS) return WinError("set access list of", path, rc);
  return Error();
}

Error Chmod(const std::string& path, uint32_t perm) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring w, Wide("chmod", path));
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError("chmod", path);
  // Only the owner write bit 0200 maps to anything: 0755 clears the read-only attribute and 0555
  // sets it. The attributes are not written when unchanged.
  const DWORD want = (perm & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want != attrs && !SetFileAttributesW(w.c_str(), want)) return LastError("chmod", path);
  return Error();
}

Error internal::CopyTargetAccess(const std::string& replacement, const std::string& target, const FileInfo&,
                                 std::optional<uint32_t> exact_bits) {
  KORVEX_ASSIGN_OR_RETURN(std::wstring tw, Wide("read access list of", target));
  KORVEX_ASSIGN_OR_RETURN(std::wstring rw, Wide("set access list of", replacement));
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The DACL pointer lies inside sd, so sd is freed only after SetNamedSecurityInfoW has used it.
  DWORD rc = GetNamedSecurityInfoW(tw.c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WinError("read access list of", target, rc);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    Error e = LastError("read access list of", target);
    LocalFree(sd);
    return e;
  }
  // A descriptor with no DACL at all is reported as ERROR_OBJECT_NOT_FOUND.
  if (!present) {
    LocalFree(sd);
    return WinError("read access list of", target, ERROR_OBJECT_NOT_FOUND);
  }
  rc = SetNamedSecurityInfoW(rw.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return WinError("set access list of", replacement, rc);
  // exact_bits then sets the read-only attribute through Chmod.
  if (exact_bits) return Chmod(replacement, *exact_bits);
  return Error();
}

bool DirectoryWritable(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  // Judged from the synthesized mode, which comes only from the directory's read-only attribute.
  return info.ok() && info->IsDirectory() && (info->mode & 0222) != 0;
}

bool PrivatePermissionsOK(const std::string& path, bool) {
  Result<std::wstring> w = Wide("read access list of", path);
  if (!w.ok()) return false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL direct = nullptr;
  if (GetNamedSecurityInfoW(w->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &direct, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // True when the descriptor can be read and has a present, non-null DACL; the entries in it are
  // not examined.
  const bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl != nullptr;
  LocalFree(sd);
  return ok;
}

}  // namespace korvex::platform
