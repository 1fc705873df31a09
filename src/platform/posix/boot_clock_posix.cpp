// The boot clock on Linux: the boot's start is read once a boot and kept in
// a file that all managers of the user share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/path.h"
#include "base/rfc3339.h"
#include "platform/boot_clock.h"
#include "platform/file.h"
#include "platform/posix/boot_clock_posix.h"
#include "platform/posix/posix_util.h"

namespace korvex::platform {

namespace {

using posix_util::CloseFd;
using posix_util::OpenAt;
using posix_util::OsError;

// Far more than one line: a larger file is not one of ours.
constexpr std::size_t kMaxBootClockFile = 256;

bool BootIdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::string> ReadBootId() {
  KORVEX_ASSIGN_OR_RETURN(std::string text, ReadFile("/proc/sys/kernel/random/boot_id", kMaxBootClockFile));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
    return Error::New("read boot id: malformed");
  }
  return text;
}

// "no such file": the boot clock file does not exist yet.
const Error ErrNoFile = Error::New("no such file");

// What a file or folder says is this user's only when nobody but this user
// or root can have written it: another user's line could make this boot's
// processes, the router among them, look like others.
bool OthersCannotWrite(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's own folder that another program of theirs made under umask 002
// is made private, as the manager's own state writes make it, on the very
// descriptor checked. Another user's, or a sticky one shared like /tmp, is
// never changed.
Error MakeFolderPrivate(int dir_fd, const struct stat& st, const std::string& dir) {
  if (OthersCannotWrite(st)) return Error();
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) {
    return Error::New("use " + dir + ": another user can write it");
  }
  if (::fchmod(dir_fd, 0700) != 0) return OsError("make " + dir + " private", errno);
  return Error();
}

// The boot clock file, open and, once read, locked until it is closed.
class OpenFile {
 public:
  // Opened in its folder's descriptor, so that the folder checked and the
  // file's own checks (on its descriptor) hold for what is read and written.
  // Never through a symbolic link, and never blocking on a FIFO put there.
  static Result<OpenFile> Open(const std::string& path, int flags) {
    const std::string dir = path::posix::Dir(path);
    int dir_fd = OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      const int e = errno;
      if (e == ENOENT) return Error::WithCause("open " + dir, ErrNoFile);
      return OsError("open " + dir, e);
    }
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) {
      const int e = errno;
      CloseFd(dir_fd);
      return OsError("stat " + dir, e);
    }
    if (Error err = MakeFolderPrivate(dir_fd, st, dir)) {
      CloseFd(dir_fd);
      return err;
    }
    const int fd = OpenAt(dir_fd, path::posix::Base(path).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int e = errno;
    CloseFd(dir_fd);
    if (fd < 0) {
      if (e == ENOENT) return Error::WithCause("open " + path, ErrNoFile);
      return OsError("open " + path, e);
    }
    OpenFile out(fd, path);
    if (::fstat(fd, &st) != 0) return OsError("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return Error::New("use " + path + ": not a regular file");
    if (!OthersCannotWrite(st)) return Error::New("use " + path + ": another user can write it");
    out.stat_ = st;
    return out;
  }
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), stat_(other.stat_) {
    other.fd_ = -1;
  }
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() { CloseFd(fd_); }

  // A hard link would carry the line into another file, and another user's
  // file is not this manager's to change.
  Error CheckWritable() const {
    if (stat_.st_nlink != 1) return Error::New("write " + path_ + ": the file has other names");
    if (stat_.st_uid != ::geteuid()) return Error::New("write " + path_ + ": the file is another user's");
    return Error();
  }

  // Takes the lock (read or write), waiting until the deadline at most, and
  // reads the whole file from its start.
  Result<std::string> ReadWhole(short lock_type, std::chrono::steady_clock::time_point deadline) {
    KORVEX_TRY(Lock(lock_type, deadline));
    std::string out;
    char buf[kMaxBootClockFile + 1];
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("read " + path_, errno);
      }
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kMaxBootClockFile) return out;  // too long to parse: replaced
    }
  }

  // The file's whole content becomes `line`; the caller holds the write lock.
  Error Replace(std::string_view line) {
    if (::ftruncate(fd_, 0) != 0) return OsError("truncate " + path_, errno);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("write " + path_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    // A torn line after a crash is only another start that nobody used: the
    // next manager writes the file again.
    if (::fsync(fd_) != 0) return OsError("sync " + path_, errno);
    return Error();
  }

 private:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Polled rather than waited for: a lock that another process keeps (a
  // stopped manager, any program of the user) must not hold up a start.
  Error Lock(short lock_type, std::chrono::steady_clock::time_point deadline) {
    struct flock whole {};
    whole.l_type = lock_type;
    whole.l_whence = SEEK_SET;
    for (;;) {
      if (::fcntl(fd_, F_OFD_SETLK, &whole) == 0) return Error();
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EACCES) return OsError("lock " + path_, e);
      if (std::chrono::steady_clock::now() >= deadline) return OsError("lock " + path_ + " in time", e);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fd_;
  std::string path_;
  struct stat stat_ {};
};

}  // namespace

std::optional<detail::BootStart> detail::ParseBootStart(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
  BootStart out;
  for (char c : text.substr(0, blank)) {
    if (!BootIdChar(c)) return std::nullopt;
  }
  out.boot_id = std::string(text.substr(0, blank));
  const std::string_view digits = text.substr(blank + 1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out.seconds);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || out.seconds <= 0) return std::nullopt;
  return out;
}

std::string detail::FormatBootStart(const BootStart& start) {
  return start.boot_id + " " + std::to_string(start.seconds) + "\n";
}

Result<std::int64_t> detail::BootTimeNow() {
  KORVEX_ASSIGN_OR_RETURN(std::string stat, ReadFile("/proc/stat", posix_util::kMaxProcFile));
  const std::size_t at = stat.find("\nbtime ");
  if (at != std::string::npos) {
    const std::size_t begin = at + 7;
    std::size_t end = stat.find('\n', begin);
    if (end == std::string::npos) end = stat.size();
    std::int64_t btime = 0;
    const auto r = std::from_chars(stat.data() + begin, stat.data() + end, btime);
    if (r.ec == std::errc() && r.ptr == stat.data() + end) return btime;
  }
  return Error::New("read /proc/stat: no btime line");
}

namespace {

Result<std::int64_t> ReadUptime() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return OsError("clock_gettime(CLOCK_BOOTTIME)", errno);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

detail::BootSource detail::SystemBootSource() { return BootSource{ReadBootId, BootTimeNow, ReadUptime}; }

bool detail::UsableBootStart(std::int64_t seconds, std::int64_t uptime) {
  return seconds > 0 && uptime >= 0 && SecondsAfterBoot(seconds, uptime).ok();
}

Result<std::int64_t> detail::SecondsAfterBoot(std::int64_t boot_start, std::int64_t offset) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(boot_start, offset, &out) || out < rfc3339::kMinSeconds || out > rfc3339::kMaxSeconds) {
    return Error::New("process start after a boot start of " + std::to_string(boot_start) +
                      " s: past the instants that records hold");
  }
  return out;
}

Result<std::int64_t> detail::BootClock::StartSeconds() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!start_) {
    KORVEX_ASSIGN_OR_RETURN(std::int64_t now, source_.boot_time_now());
    start_ = now;
  }
  return *start_;
}

Error detail::BootClock::UseFile(const std::string& path, int lock_wait_millis) {
  std::lock_guard<std::mutex> lock(mu_);
  KORVEX_ASSIGN_OR_RETURN(std::string boot_id, source_.boot_id());
  KORVEX_ASSIGN_OR_RETURN(std::int64_t uptime, source_.uptime());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_millis);
  auto kept = [&](const std::string& text) -> std::optional<std::int64_t> {
    std::optional<BootStart> line = ParseBootStart(text);
    if (!line || line->boot_id != boot_id || !UsableBootStart(line->seconds, uptime)) return std::nullopt;
    return line->seconds;
  };

  // Read first, with the file opened for reading only: a valid line is used
  // whether or not this process may write the file (root's, or a hard link).
  {
    Result<OpenFile> file = OpenFile::Open(path, O_RDONLY);
    if (!file.ok() && !file.error().Is(ErrNoFile)) return file.error();
    if (file.ok()) {
      KORVEX_ASSIGN_OR_RETURN(std::string text, file->ReadWhole(F_RDLCK, deadline));
      if (std::optional<std::int64_t> seconds = kept(text)) {
        start_ = *seconds;
        return Error();
      }
    }
  }

  // Written only when it is the user's own file of a single name.
  KORVEX_TRY(CreateDirectories(path::posix::Dir(path), 0700));
  KORVEX_ASSIGN_OR_RETURN(OpenFile file, OpenFile::Open(path, O_RDWR | O_CREAT));
  KORVEX_TRY(file.CheckWritable());
  // Another manager may have written it since it was read.
  KORVEX_ASSIGN_OR_RETURN(std::string text, file.ReadWhole(F_WRLCK, deadline));
  if (std::optional<std::int64_t> seconds = kept(text)) {
    start_ = *seconds;
    return Error();
  }
  KORVEX_ASSIGN_OR_RETURN(std::int64_t seconds, start_ ? Result<std::int64_t>(*start_) : source_.boot_time_now());
  KORVEX_TRY(file.Replace(FormatBootStart({boot_id, seconds})));
  start_ = seconds;
  return Error();
}

detail::BootClock& detail::ProcessBootClock() {
  static BootClock* clock = new BootClock(SystemBootSource());  // never destroyed: used until exit
  return *clock;
}

Error UseBootClockFile(const std::string& path) { return detail::ProcessBootClock().UseFile(path); }

}  // namespace korvex::platform
