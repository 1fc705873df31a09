// Reading the tail of a router log file and merging it with the lifecycle
// manager's in-memory output, for router.logs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace korvex::app {

// A log file is read from at most its last kLogTailBytes bytes.
inline constexpr std::size_t kLogTailBytes = 262144;

// "router log path is empty": readLogLines of an empty path.
extern const korvex::Error ErrLogPathEmpty;
// Whether a readLogLines failure means there is no log file: the file or
// a directory on its path does not exist, or the path is empty.
bool isMissingLog(const korvex::Error& err);

// The last `limit` redacted lines of the log file at path: at most its last
// kLogTailBytes bytes are read, a partial first line at the cut is dropped,
// the rest passes through sanitizeText and lastLines. Open and read
// failures are returned as they are (a missing file keeps its not-exist
// kind) and an empty path gives ErrLogPathEmpty without touching the file
// system; isMissingLog tells both apart from real failures. An ended ctx gives its error.
Result<std::vector<std::string>> readLogLines(const ContextPtr& ctx, const std::string& path, long long limit);

// The file lines followed by the in-memory lines without the longest
// prefix of them that repeats the end of the file lines, cut to the last
// `limit` lines. Always a list (empty when both are empty). The first
// `pinned` in-memory lines are the manager's own (a latched failure's
// diagnostic line): they never match the file, are kept, and the overlap is
// looked for in the lines after them.
std::vector<std::string> mergeLogLines(const std::vector<std::string>& file_lines,
                                       const std::vector<std::string>& memory_lines, long long limit,
                                       std::size_t pinned = 0);

}  // namespace korvex::app
