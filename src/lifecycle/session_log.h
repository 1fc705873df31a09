// Session logs: every router run gets its own log file under a folder
// derived from the owner's configured log file L, and the latest run is
// remembered in a marker file.
//
//   logs folder    dir(L)/<stem>-logs   (stem: name of L without its
//                                         extension; "korvex-router" when
//                                         that is "" or ".")
//   session log    <logs folder>/YYYY-MM-DD/HH-MM-SS<ext>, or
//                  HH-MM-SS-<n><ext> with n = 2, 3, ... when taken
//                  (ext: that of L, ".log" when L has none; local time)
//   latest marker  <logs folder>/.latest-session, holding the session log's
//                  path relative to the logs folder with forward slashes
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/local_time.h"

namespace korvex::lifecycle {

// "invalid session log path"
extern const Error ErrInvalidSessionLogPath;

struct SessionLogLayout {
  std::string logs_dir;
  std::string extension;  // with its dot
};
SessionLogLayout SessionLogLayoutFor(std::string_view configured_log_path);

// The instant and sequence number a session log's name stands for.
struct SessionLogName {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  std::int64_t sequence = 1;
  // Later date and time first, then the higher sequence number.
  bool LaterThan(const SessionLogName& other) const;
};

// Reads day_folder + " " + the first three hyphen-separated parts of the
// name (extension removed, compared byte for byte) as Go's
// time.Parse("2006-01-02 15-04-05") does, and a fourth part as strconv.Atoi
// (which must be above 1).
std::optional<SessionLogName> ParseSessionLogName(std::string_view day_folder, std::string_view file_name,
                                                  std::string_view extension);

// Whether path names a valid session log under the layout: exactly two
// components below the logs folder, the first not "..", a regular file
// (links never count), and a name that parses.
bool ValidSessionLogPath(const SessionLogLayout& layout, const std::string& path);

// Creates the day folder (0700) and a new, empty session log in it
// (exclusive, 0600), trying sequence numbers until a name is free.
Result<std::string> PrepareSessionLogPath(std::string_view configured_log_path, const platform::CivilTime& start);
// The same at a wall-clock instant, in local time.
Result<std::string> PrepareSessionLogPath(std::string_view configured_log_path,
                                          std::chrono::system_clock::time_point start);

// Writes the session log's relative path into the marker (in place, 0600);
// ErrInvalidSessionLogPath, with nothing written, for a path that is not a
// valid session log of the configured path.
Error RecordLatestSessionLogPath(std::string_view configured_log_path, const std::string& session_log_path);

// The marker's session log when it is valid; otherwise the latest valid
// name found by scanning the day folders; "" when there is none (a missing
// logs folder too).
Result<std::string> LatestSessionLogPath(std::string_view configured_log_path);

}  // namespace korvex::lifecycle
