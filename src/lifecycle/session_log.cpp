/*
 * Names, creates, validates and finds the per-run session log files that live under a logs folder
 * derived from a configured log path. SessionLogLayoutFor computes that folder and the extension,
 * and every public function starts from it. PrepareSessionLogPath makes a day folder and creates a
 * new empty file named for the start time. RecordLatestSessionLogPath writes the marker only after
 * ValidSessionLogPath accepts the path. LatestSessionLogPath trusts a valid marker and otherwise
 * scans the day folders, ranking names with ParseSessionLogName and LaterThan. The parsing helpers
 * copy the digit and blank rules of Go's time.Parse and strconv.Atoi.
 */
#include "lifecycle/session_log.h"

#include <cstdio>
#include <tuple>
#include <vector>

#include "base/path.h"
#include "base/unicode.h"
#include "platform/file.h"

namespace korvex::lifecycle {

const Error ErrInvalidSessionLogPath = Error::New("invalid session log path");

namespace {

constexpr std::string_view kMarkerName = ".latest-session";
// A marker is one short relative path; anything longer is not one.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go time's getnum: one or two digits, exactly two when fixed.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // For example, unfixed "9-" yields 9, fixed "9-" fails, and "123" takes "12" and leaves "3".
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// A blank in a Go layout matches one or more blanks (or the end of input).
bool ExpectBlanks(std::string_view& s) {
  // A non-blank character fails, while end of input passes; the hour's GetNum then rejects the
  // empty rest.
  if (!s.empty() && s[0] != ' ') return false;
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The index month - 1 requires a month from 1 to 12, which the check in ParseDateTime ensures
  // first.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// time.Parse("2006-01-02 15-04-05", text).
bool ParseDateTime(std::string_view s, SessionLogName& out) {
  // The year takes exactly four digits, so "26-03-01" fails when it reaches '-'.
  if (s.size() < 4 || !IsDigit(s, 0)) return false;
  out.year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(s, static_cast<std::size_t>(i))) return false;
    out.year = out.year * 10 + (s[static_cast<std::size_t>(i)] - '0');
  }
  s.remove_prefix(4);
  if (!Expect(s, '-') || !GetNum(s, true, out.month) || out.month < 1 || out.month > 12) return false;
  if (!Expect(s, '-') || !GetNum(s, true, out.day) || out.day > 31) return false;
  // The hour is not fixed, so "9" is accepted. For "009", GetNum takes "00" and the expected '-'
  // then meets '9'.
  if (!ExpectBlanks(s) || !GetNum(s, false, out.hour) || out.hour > 23) return false;
  if (!Expect(s, '-') || !GetNum(s, true, out.minute) || out.minute > 59) return false;
  if (!Expect(s, '-') || !GetNum(s, true, out.second) || out.second > 59) return false;
  out.nanosecond = 0;
  // Go takes a fraction of a second after the seconds even when the layout has none.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
    std::size_t n = 2;
    while (IsDigit(s, n)) ++n;
    // All fraction digits are consumed, but only the first nine count. For example, ".5" gives 5 *
    // 10^8 = 500000000 ns.
    std::size_t digits = n - 1 > 9 ? 9 : n - 1;
    int ns = 0;
    for (std::size_t i = 1; i <= digits; ++i) ns = ns * 10 + (s[i] - '0');
    for (std::size_t i = digits; i < 9; ++i) ns *= 10;
    out.nanosecond = ns;
    s.remove_prefix(n);
  }
  // Any leftover text, such as a fourth unsplit part, rejects the whole string.
  if (!s.empty()) return false;
  // The day is checked only now, because its bound depends on the month and year; 2025-02-29 fails
  // here.
  return out.day >= 1 && out.day <= DaysIn(out.month, out.year);
}

// strconv.Atoi for 64-bit int.
std::optional<std::int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The negative side allows a magnitude one larger, 2^63.
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This rejects the digit that would overflow, so a 20-digit run of 9s returns nullopt.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<std::int64_t>(-v) : static_cast<std::int64_t>(v);
}

// The result always has at least one part, and adjacent separators yield empty parts. For example,
// "10-15-30--2" gives five parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string Four(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

}  // namespace

bool SessionLogName::LaterThan(const SessionLogName& o) const {
  auto a = std::tie(year, month, day, hour, minute, second, nanosecond);
  auto b = std::tie(o.year, o.month, o.day, o.hour, o.minute, o.second, o.nanosecond);
  // The instant decides first, and the sequence number only breaks a tie between equal instants.
  if (a != b) return a > b;
  return sequence > o.sequence;
}

SessionLogLayout SessionLogLayoutFor(std::string_view configured) {
  std::string base = path::native::Base(configured);
  std::string ext = path::native::Ext(base);
  std::string stem = base.substr(0, base.size() - ext.size());
  // A base of ".log" has the extension ".log" and an empty stem, so it gets the default stem.
  if (stem.empty() || stem == ".") stem = "korvex-router";
  if (ext.empty()) ext = ".log";
  // The logs folder sits beside the configured file. For example, /u/a.b.txt gives /u/a.b-logs.
  return SessionLogLayout{path::native::Join({path::native::Dir(configured), stem + "-logs"}), ext};
}

std::optional<SessionLogName> ParseSessionLogName(std::string_view day_folder, std::string_view file_name,
                                                  std::string_view extension) {
  // The extension must match exactly, including case, so ".LOG" does not match ".log".
  if (file_name.size() < extension.size() || file_name.substr(file_name.size() - extension.size()) != extension) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts = Split(file_name.substr(0, file_name.size() - extension.size()), '-');
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  // This rebuilds text such as "2026-03-01 10-15-30" for ParseDateTime.
  std::string text = std::string(day_folder) + " " + std::string(parts[0]) + "-" + std::string(parts[1]) + "-" +
                     std::string(parts[2]);
  SessionLogName name;
  if (!ParseDateTime(text, name)) return std::nullopt;
  if (parts.size() == 4) {
    std::optional<std::int64_t> seq = Atoi(parts[3]);
    // Sequence 1 is written only as the absence of a suffix, so "-1", "-0" and negative numbers
    // are refused.
    if (!seq || *seq <= 1) return std::nullopt;
    name.sequence = *seq;
  }
  return name;
}

bool ValidSessionLogPath(const SessionLogLayout& layout, const std::string& file) {
  auto rel = path::native::Rel(layout.logs_dir, file);
  // A path that cannot be made relative, or that equals the logs folder or lies on another root,
  // is not under it.
  if (!rel.ok() || *rel == "." || path::native::IsAbs(*rel)) return false;
  std::string slashed = Slashes(*rel);
  std::vector<std::string_view> parts = Split(slashed, '/');
  // The path must be exactly day folder plus file name; a leading ".." points outside the logs
  // folder.
  if (parts.size() != 2 || parts[0] == "..") return false;
  auto info = platform::Lstat(file);
  // Lstat does not follow a final symlink, and a link never counts even when its name is valid.
  if (!info.ok() || !info->IsRegular() || platform::IsFinalComponentLink(file, *info)) return false;
  return ParseSessionLogName(parts[0], parts[1], layout.extension).has_value();
}

Result<std::string> PrepareSessionLogPath(std::string_view configured, const platform::CivilTime& start) {
  SessionLogLayout layout = SessionLogLayoutFor(configured);
  std::string day_dir =
      path::native::Join({layout.logs_dir, Four(start.year) + "-" + Two(start.month) + "-" + Two(start.day)});
  KORVEX_TRY(platform::CreateDirectories(day_dir, 0700));
  // The mode is set explicitly, whatever mode the folder already had or was given when created.
  KORVEX_TRY(platform::Chmod(day_dir, 0700));
  const std::string clock = Two(start.hour) + "-" + Two(start.minute) + "-" + Two(start.second);
  // The name starts with no suffix and then tries -2, -3 and so on. kCreateNew makes each attempt
  // exclusive, so two starts in the same second get different names.
  for (std::uint64_t n = 1;; ++n) {
    std::string name = clock + (n == 1 ? "" : "-" + std::to_string(n)) + layout.extension;
    std::string file_path = path::native::Join({day_dir, name});
    auto file = platform::File::Open(file_path, platform::Access::kWrite, platform::Disposition::kCreateNew, 0600);
    if (!file.ok()) {
      if (platform::IsExist(file.error())) continue;
      return file.error();
    }
    // Only the path is returned; the empty file just reserves the name.
    KORVEX_TRY(file->Close());
    return file_path;
  }
}

Result<std::string> PrepareSessionLogPath(std::string_view configured, std::chrono::system_clock::time_point start) {
  return PrepareSessionLogPath(configured, platform::LocalCivilTime(start));
}

Error RecordLatestSessionLogPath(std::string_view configured, const std::string& session_log_path) {
  SessionLogLayout layout = SessionLogLayoutFor(configured);
  // The path is validated before the marker is opened, so a refused path leaves the marker
  // untouched.
  if (!ValidSessionLogPath(layout, session_log_path)) return ErrInvalidSessionLogPath;
  auto rel = path::native::Rel(layout.logs_dir, session_log_path);
  if (!rel.ok()) return ErrInvalidSessionLogPath;
  const std::string marker = path::native::Join({layout.logs_dir, kMarkerName});
  auto file = platform::File::Open(marker, platform::Access::kWrite, platform::Disposition::kCreateOrTruncate, 0600);
  if (!file.ok()) return file.error();
  // Close runs even after a failed write, and the write error is reported first.
  Error write = file->WriteAll(Slashes(*rel));
  Error close = file->Close();
  KORVEX_TRY(write);
  KORVEX_TRY(close);
  return platform::Chmod(marker, 0600);
}

Result<std::string> LatestSessionLogPath(std::string_view configured) {
  SessionLogLayout layout = SessionLogLayoutFor(configured);
  auto marker = platform::ReadFile(path::native::Join({layout.logs_dir, kMarkerName}), kMaxMarkerBytes);
  if (marker.ok()) {
    // Surrounding blanks are trimmed. A marker that names no valid log falls through to the scan
    // instead of failing.
    std::string candidate = path::native::Join({layout.logs_dir, unicode::TrimSpace(*marker)});
    if (ValidSessionLogPath(layout, candidate)) return candidate;
  } else if (!platform::IsNotExist(marker.error()) && !marker.error().Is(platform::FileTooLargeError())) {
    return marker.error();
  }

  auto days = platform::ListDirectory(layout.logs_dir);
  if (!days.ok()) {
    if (platform::IsNotExist(days.error())) return std::string();
    return days.error();
  }
  std::optional<SessionLogName> best;
  std::string best_path;
  for (const platform::DirEntry& day : *days) {
    if (day.type != platform::FileType::kDirectory) continue;
    std::string day_dir = path::native::Join({layout.logs_dir, day.name});
    auto files = platform::ListDirectory(day_dir);
    // One unreadable day folder fails the whole lookup.
    if (!files.ok()) return files.error();
    for (const platform::DirEntry& f : *files) {
      if (f.type != platform::FileType::kRegular) continue;
      std::optional<SessionLogName> name = ParseSessionLogName(day.name, f.name, layout.extension);
      if (!name) continue;
      // The comparison is strictly later, so among equal instants the first one listed stays.
      if (!best || name->LaterThan(*best)) {
        best = name;
        best_path = path::native::Join({day_dir, f.name});
      }
    }
  }
  // The result is empty when no file parsed.
  return best_path;
}

}  // namespace korvex::lifecycle
