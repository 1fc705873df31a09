// The listener tables of Linux: /proc/net/tcp and tcp6, and the sockets a
// process holds under /proc/<pid>/fd.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <span>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/listener_table.h"
#include "platform/posix/posix_util.h"
#include "platform/process.h"

namespace korvex::platform {

namespace {

using posix_util::OsError;

// The inode of a "socket:[inode]" link.
bool SocketInode(std::string_view link, std::uint64_t& inode) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
    return false;
  }
  const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

const char* TablePath(ListenerFamily family) {
  return family == ListenerFamily::kV4 ? "/proc/net/tcp" : "/proc/net/tcp6";
}

// A kernel without IPv6 (ipv6.disable=1) has no tcp6 file and no IPv6
// socket: its table is empty, not unreadable.
bool WithoutIPv6(ListenerFamily family, const Error& err) {
  return family == ListenerFamily::kV6 && IsNotExist(err);
}

}  // namespace

// The kernel prints every listener before any other socket. The connections
// and time-waits after them can number tens of thousands on a busy machine,
// and printing those costs the kernel a good part of a second: a read of the
// listeners stops at the first whole row in another state, which it keeps, so
// that its text still ends with a whole line.
Result<std::string> ReadTCPListenerTable(const ContextPtr& ctx, ListenerFamily family, const ListenerTableRead&) {
  if (Error err = ctx->Err()) return err;
  Result<File> opened = File::OpenRead(TablePath(family));
  if (!opened.ok()) {
    if (WithoutIPv6(family, opened.error())) return std::string();
    return opened.error();
  }
  File file = std::move(*opened);
  std::string text;
  std::size_t unread = 0;  // where the first line not yet looked at begins
  bool past_listeners = false;
  while (!past_listeners) {
    std::uint8_t buf[64 * 1024];
    KORVEX_ASSIGN_OR_RETURN(std::size_t n, file.Read(std::span<std::uint8_t>(buf, sizeof buf)));
    if (n == 0) break;
    if (text.size() + n > posix_util::kMaxProcFile) return FileTooLargeError();
    text.append(reinterpret_cast<const char*>(buf), n);
    for (std::size_t end; !past_listeners && (end = text.find('\n', unread)) != std::string::npos;) {
      const bool header = unread == 0;
      const std::string_view row = std::string_view(text).substr(unread, end - unread);
      unread = end + 1;
      past_listeners = !header && !ProcNetRowListens(row);
    }
  }
  if (past_listeners) text.resize(unread);
  if (Error err = ctx->Err()) return err;
  return text;
}

Result<std::string> ReadTCPConnectionTable(const ContextPtr& ctx, ListenerFamily family, const ListenerTableRead&) {
  if (Error err = ctx->Err()) return err;
  Result<std::string> text = ReadFile(TablePath(family), posix_util::kMaxProcFile);
  if (Error err = ctx->Err()) return err;
  if (!text.ok() && WithoutIPv6(family, text.error())) return std::string();
  return text;
}

Result<bool> ProcessHoldsSocket(std::int64_t pid, const std::function<bool(std::uint64_t inode)>& wanted) {
  if (!posix_util::ValidPID(pid)) return ErrProcessNotFound;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) {
    const int e = errno;
    if (e == ENOENT) return ErrProcessNotFound;
    return OsError("open " + fd_dir, e);
  }
  const int dir_fd = ::dirfd(fds);
  bool held = false;
  char target[64];
  while (!held) {
    const struct dirent* fd = ::readdir(fds);
    if (fd == nullptr) break;
    if (fd->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dir_fd, fd->d_name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    std::uint64_t inode = 0;
    held = SocketInode(std::string_view(target, static_cast<std::size_t>(n)), inode) && wanted(inode);
  }
  ::closedir(fds);
  return held;
}

}  // namespace korvex::platform
