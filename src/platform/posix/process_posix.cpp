// Process identity on Linux through /proc: the process is opened as its
// /proc/<pid> directory so that later reads fail with ESRCH instead of
// silently reading a new process that reused the PID.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/path.h"
#include "platform/posix/boot_clock_posix.h"
#include "platform/posix/proc_stat.h"
#include "platform/posix/posix_util.h"
#include "platform/process.h"

namespace korvex::platform {

const Error ErrSignalNotSupported = Error::New("signal not supported");

namespace {

using posix_util::OpenAt;
using posix_util::OsError;

bool IsGoneErrno(int e) { return e == ENOENT || e == ESRCH; }

// Reads a whole (small) /proc file relative to dirfd (AT_FDCWD for absolute paths).
Result<std::string> ReadProcFile(int dirfd, const char* name) {
  const int fd = OpenAt(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (dirfd != AT_FDCWD && IsGoneErrno(e)) return ErrProcessNotFound;
    return OsError(std::string("open ") + name, e);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      if (dirfd != AT_FDCWD && IsGoneErrno(e)) return ErrProcessNotFound;
      return OsError(std::string("read ") + name, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ParseInt64(std::string_view s, std::int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The value text of "Name:\t..." in a /proc status file.
std::string_view StatusField(std::string_view status, std::string_view name) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    pos = end + 1;
  }
  return {};
}

// A process that has begun to exit still holds its files (a listening
// socket among them) until it becomes a zombie. It is reported gone only
// then, so whoever waited for it may at once reuse what it held; an exit
// stuck in the kernel is waited for at most a second.
Result<detail::ProcStat> ReadStat(int dirfd) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    KORVEX_ASSIGN_OR_RETURN(std::string stat, ReadProcFile(dirfd, "stat"));
    KORVEX_ASSIGN_OR_RETURN(detail::ProcStat fields, detail::ParseProcStat(stat));
    if (!detail::IsGone(fields)) return fields;
    if (!detail::IsStillExiting(fields) || std::chrono::steady_clock::now() >= give_up) return ErrProcessNotFound;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A zombie, dead or exiting process, and a thread that is not its group's
// leader, are not a live process of that PID.
Error CheckLiveLeader(int dirfd, std::int64_t pid) {
  KORVEX_TRY(ReadStat(dirfd).error());
  KORVEX_ASSIGN_OR_RETURN(std::string status, ReadProcFile(dirfd, "status"));
  std::int64_t tgid = 0;
  if (!ParseInt64(StatusField(status, "Tgid"), tgid)) return Error::New("read status: no Tgid field");
  if (tgid != pid) return ErrProcessNotFound;
  return Error();
}

}  // namespace

Result<detail::ProcStat> detail::ParseProcStat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return Error::New("read stat: malformed");
  std::string_view rest = line.substr(close + 1);
  std::string_view fields[20];
  int count = 0;
  while (count < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 (state), fields[6] field 9 (flags), fields[17]
  // field 20 (num_threads), fields[19] field 22 (starttime).
  if (count < 20) return Error::New("read stat: too few fields");
  ProcStat out;
  if (fields[0].size() != 1) return Error::New("read stat: bad state");
  out.state = fields[0].front();
  const auto flags = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), out.flags);
  if (flags.ec != std::errc() || flags.ptr != fields[6].data() + fields[6].size()) {
    return Error::New("read stat: bad flags");
  }
  if (!ParseInt64(fields[17], out.threads) || out.threads < 0) return Error::New("read stat: bad thread count");
  if (!ParseInt64(fields[19], out.start_ticks) || out.start_ticks < 0) return Error::New("read stat: bad start time");
  return out;
}

bool detail::IsGone(const ProcStat& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' || (stat.flags & kProcFlagExiting) != 0;
}

bool detail::IsStillExiting(const ProcStat& stat) {
  if ((stat.flags & kProcFlagExiting) == 0 || stat.state == 'X' || stat.state == 'x') return false;
  // The leader of a process turns zombie while its other threads may still
  // be exiting, and those share (and keep open) its files.
  return stat.state != 'Z' || stat.threads > 1;
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

Result<ProcessQuery> ProcessQuery::Open(std::int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return ErrProcessNotFound;
  const std::string dir = "/proc/" + std::to_string(pid);
  const int fd = OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (IsGoneErrno(e)) return ErrProcessNotFound;
    return OsError("open " + dir, e);
  }
  ProcessQuery query(pid, fd);
  KORVEX_TRY(CheckLiveLeader(fd, pid));
  return query;
}

void ProcessQuery::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

namespace {

// The start ticks of the process after the given boot start.
Result<rfc3339::Instant> StartAfterBoot(int dirfd, const std::function<Result<std::int64_t>()>& boot_start) {
  KORVEX_ASSIGN_OR_RETURN(detail::ProcStat fields, ReadStat(dirfd));
  const std::int64_t ticks = fields.start_ticks;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return OsError("sysconf(_SC_CLK_TCK)", errno == 0 ? EINVAL : errno);
  KORVEX_ASSIGN_OR_RETURN(std::int64_t btime, boot_start());
  KORVEX_ASSIGN_OR_RETURN(std::int64_t seconds, detail::SecondsAfterBoot(btime, ticks / hz));
  return rfc3339::Instant::FromSecondsAndNanos(seconds, (ticks % hz) * (1000000000 / hz));
}

}  // namespace

Result<rfc3339::Instant> ProcessQuery::CreationInstant() const {
  return StartAfterBoot(static_cast<int>(handle_), [] { return detail::ProcessBootClock().StartSeconds(); });
}

Result<rfc3339::Instant> ProcessQuery::CreationInstantOnWallClock() const {
  return StartAfterBoot(static_cast<int>(handle_), detail::BootTimeNow);
}

Result<std::string> ProcessQuery::ImagePath() const {
  const int dirfd = static_cast<int>(handle_);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, "exe", buf.data(), buf.size());
    if (n < 0) {
      const int e = errno;
      if (IsGoneErrno(e)) {
        // A process on its way out loses its image first; one that is
        // still alive without an image (a kernel thread) is not "gone".
        KORVEX_TRY(CheckLiveLeader(dirfd, pid_));
      }
      return OsError("readlink /proc/" + std::to_string(pid_) + "/exe", e);
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      // An exiting process still has its image for a moment; it is gone all
      // the same.
      KORVEX_TRY(ReadStat(dirfd).error());
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return Error::New("readlink exe: path too long");
    buf.resize(buf.size() * 2);
  }
}

Error SignalProcess(std::int64_t pid, ProcessSignal signal) {
  if (pid < 1 || pid > INT_MAX) return ErrProcessNotFound;
  const pid_t p = static_cast<pid_t>(pid);
  switch (signal) {
    case ProcessSignal::kInterrupt:
      // The router leads its own process group, so its PID names the group.
      if (::kill(-p, SIGINT) != 0) return OsError("kill process group", errno);
      return Error();
    case ProcessSignal::kKill:
      if (::kill(p, SIGKILL) != 0) {
        const int e = errno;
        if (e == ESRCH) return ErrProcessNotFound;
        return OsError("kill process", e);
      }
      return Error();
  }
  return ErrSignalNotSupported;
}

Error KillLaunchedGroup(std::int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return ErrProcessNotFound;
  if (::kill(-static_cast<pid_t>(pid), SIGKILL) != 0) {
    const int e = errno;
    if (e == ESRCH) return ErrProcessNotFound;
    return OsError("kill process group", e);
  }
  return Error();
}

Result<std::string> AbsolutePath(std::string_view p) {
  if (path::posix::IsAbs(p)) return path::posix::Clean(p);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() >= (1u << 20)) return OsError("getwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return path::posix::Join({cwd, p});
}

Result<std::string> ResolveDirectory(std::string_view dir) {
  const std::string d(dir);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(d.c_str(), nullptr), &::free);
  if (!resolved) return OsError("realpath " + d, errno);
  return std::string(resolved.get());
}

}  // namespace korvex::platform
