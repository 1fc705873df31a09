// The boot clock on Linux: the boot's start is read once a boot and kept in
// a file that all managers of the user share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/path.h"
#include "platform/boot_clock.h"
#include "platform/file.h"
#include "platform/posix/boot_clock_posix.h"
#include "platform/posix/posix_util.h"

namespace korvex::platform {

namespace {

using posix_util::CloseFd;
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

// The whole file from its start; the caller holds its lock.
Result<std::string> ReadLocked(int fd, const std::string& path) {
  std::string out;
  char buf[kMaxBootClockFile + 1];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read " + path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxBootClockFile) return out;  // too long to parse: replaced
  }
}

Error WriteLocked(int fd, const std::string& path, std::string_view line) {
  if (::ftruncate(fd, 0) != 0) return OsError("truncate " + path, errno);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write " + path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // A torn line after a crash is only another start that nobody used: the
  // next manager writes the file again.
  if (::fsync(fd) != 0) return OsError("sync " + path, errno);
  return Error();
}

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

detail::BootSource detail::SystemBootSource() { return BootSource{ReadBootId, BootTimeNow}; }

Result<std::int64_t> detail::BootClock::StartSeconds() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!start_) {
    KORVEX_ASSIGN_OR_RETURN(std::int64_t now, source_.boot_time_now());
    start_ = now;
  }
  return *start_;
}

Error detail::BootClock::UseFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  KORVEX_ASSIGN_OR_RETURN(std::string boot_id, source_.boot_id());
  KORVEX_TRY(CreateDirectories(path::posix::Dir(path), 0700));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open " + path, errno);
  // Held until the descriptor closes: whoever comes second reads the first
  // one's start.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int locked;
  do {
    locked = ::fcntl(fd, F_OFD_SETLKW, &whole);
  } while (locked != 0 && errno == EINTR);
  Error err;
  if (locked != 0) {
    err = OsError("lock " + path, errno);
  } else if (Result<std::string> text = ReadLocked(fd, path); !text.ok()) {
    err = text.error();
  } else if (std::optional<BootStart> kept = ParseBootStart(*text); kept && kept->boot_id == boot_id) {
    start_ = kept->seconds;
  } else {
    Result<std::int64_t> seconds = start_ ? Result<std::int64_t>(*start_) : source_.boot_time_now();
    if (!seconds.ok()) {
      err = seconds.error();
    } else if (!(err = WriteLocked(fd, path, FormatBootStart({boot_id, *seconds})))) {
      start_ = *seconds;
    }
  }
  CloseFd(fd);
  return err;
}

detail::BootClock& detail::ProcessBootClock() {
  static BootClock* clock = new BootClock(SystemBootSource());  // never destroyed: used until exit
  return *clock;
}

Error UseBootClockFile(const std::string& path) { return detail::ProcessBootClock().UseFile(path); }

}  // namespace korvex::platform
