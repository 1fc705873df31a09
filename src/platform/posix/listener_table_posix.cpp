// The listener tables of Linux: /proc/net/tcp and tcp6, and the sockets a
// process holds under /proc/<pid>/fd.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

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

}  // namespace

Result<std::string> ReadTCPListenerTable(const ContextPtr& ctx, ListenerFamily family, const ListenerTableRead&) {
  if (Error err = ctx->Err()) return err;
  Result<std::string> text =
      ReadFile(family == ListenerFamily::kV4 ? "/proc/net/tcp" : "/proc/net/tcp6", posix_util::kMaxProcFile);
  if (Error err = ctx->Err()) return err;
  return text;
}

Result<std::string> ReadTCPConnectionTable(const ContextPtr& ctx, ListenerFamily family,
                                           const ListenerTableRead& read) {
  return ReadTCPListenerTable(ctx, family, read);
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
