// Port-occupant calls on Linux through /proc: socket holders by inode, the
// real uid and cgroup of a process, its session (getsid) and the kill(0)
// preflight.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/file.h"
#include "platform/listener_table.h"
#include "platform/occupant.h"
#include "platform/posix/posix_util.h"

namespace korvex::platform {

namespace {

using posix_util::kMaxProcFile;
using posix_util::OsError;
using posix_util::ValidPID;

// A /proc/<pid> file; the process being gone is ErrProcessNotFound.
Result<std::string> ReadPIDFile(std::int64_t pid, const char* name) {
  // A PID no process can have is reported gone without touching /proc.
  if (!ValidPID(pid)) return ErrProcessNotFound;
  Result<std::string> text = ReadFile("/proc/" + std::to_string(pid) + "/" + name, kMaxProcFile);
  if (!text.ok()) {
    // ENOENT or ESRCH means the process has gone; any other failure, such as permission, is
    // returned unchanged.
    const std::optional<int> e = text.error().OsErrorNumber();
    if (e && (*e == ENOENT || *e == ESRCH)) return ErrProcessNotFound;
  }
  return text;
}

// Rejects empty text and any trailing characters, so "12a" fails; from_chars still accepts a
// leading '-'.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::uint16_t LookupTCPService(std::string_view name) {
  const std::string n(name);
  // A C string would end at an embedded NUL and look up a different name, so such a name finds no
  // port.
  if (n.find('\0') != std::string::npos) return 0;
  // getservbyname_r keeps the lookup safe beside other threads.
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[4096];
  if (::getservbyname_r(n.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return 0;
  // s_port is in network byte order, so ntohs gives the port number in host order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

Result<bool> InServicesSession(std::int64_t pid) {
  if (!ValidPID(pid)) return ErrProcessNotFound;
  // getsid serves only as a probe that the process exists; every live process gets false.
  if (::getsid(static_cast<pid_t>(pid)) < 0) {
    const int e = errno;
    if (e == ESRCH) return ErrProcessNotFound;
    return OsError("getsid", e);
  }
  return false;
}

Result<std::string> ProcessUserID(std::int64_t pid) {
  KORVEX_ASSIGN_OR_RETURN(std::string status, ReadPIDFile(pid, "status"));
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  std::string_view rest = status;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line with no newline takes the rest of the text, so the loop always ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.substr(0, 4) != "Uid:") continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    const std::string_view real = line.substr(0, line.find_first_of("\t "));
    std::int64_t uid = 0;
    // Only the first "Uid:" line counts: from "Uid:\t1000\t1000\t1000\t1000" the real uid "1000"
    // is returned, and a bad value ends the search with an error.
    if (!ParseDecimal(real, uid) || uid < 0) break;
    return std::to_string(uid);
  }
  return Error::New("process user unavailable");
}

Result<std::string> CurrentUserID() { return std::to_string(static_cast<unsigned long>(::getuid())); }

Error PreflightTerminate(std::int64_t pid) {
  if (!ValidPID(pid)) return ErrProcessNotFound;
  // Signal 0 sends nothing but checks that the process exists and may be signalled; EPERM is
  // returned as an OS error, not as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    const int e = errno;
    if (e == ESRCH) return ErrProcessNotFound;
    return OsError("kill process", e);
  }
  return Error();
}

Result<std::string> ReadProcessCgroup(std::int64_t pid) { return ReadPIDFile(pid, "cgroup"); }

Result<std::vector<std::int64_t>> SocketInodeHolders(const ContextPtr& ctx, std::uint64_t inode) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return OsError("open /proc", errno);
  std::vector<std::int64_t> holders;
  Error failed;
  for (;;) {
    // The context is checked before each entry, so a cancelled scan stops early and returns the
    // context's error.
    if ((failed = ctx->Err())) break;
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      if (errno != 0) failed = OsError("read /proc", errno);
      break;
    }
    std::int64_t pid = 0;
    if (!ParseDecimal(entry->d_name, pid) || !ValidPID(pid)) continue;
    // A process that is gone, or another user's, is passed over.
    Result<bool> held = ProcessHoldsSocket(pid, [inode](std::uint64_t n) { return n == inode; });
    // Errors for a single process are dropped, so one unreadable process does not fail the whole
    // scan.
    if (held.ok() && *held) holders.push_back(pid);
  }
  ::closedir(proc);
  if (failed) return failed;
  // Holders come back in ascending order with no PID repeated.
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  return holders;
}

OccupantCalls NativeOccupantCalls() { return ProcCalls{ReadProcessCgroup, SocketInodeHolders}; }

}  // namespace korvex::platform
