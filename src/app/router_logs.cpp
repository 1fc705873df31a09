/*
 * Reads the end of a router log file and merges it with in-memory output lines for router.logs.
 * readLogLines opens the file, reads at most kLogTailBytes from its end through the positioned
 * reads of readFrom, drops a partial first line when the read starts mid-file, and passes the rest
 * through sanitizeText and lastLines. mergeLogLines then appends the memory lines to those file
 * lines, leaving out the memory lines that repeat the end of the file.
 */
#include "app/router_logs.h"

#include <algorithm>
#include <span>

#include "app/redaction.h"
#include "platform/file.h"

namespace korvex::app {

const korvex::Error ErrLogPathEmpty = korvex::Error::New("router log path is empty");

// Callers treat either case as "no log file" rather than as a read failure.
bool isMissingLog(const korvex::Error& err) { return err.Is(ErrLogPathEmpty) || platform::IsNotExist(err); }

namespace {

// At most limit bytes from offset on, read at that offset so that a large
// log costs one bounded read whatever its size.
Result<std::string> readFrom(platform::File& file, std::uint64_t offset, std::size_t limit) {
  std::string out;
  // Sized to limit first so that ReadAt writes straight into the string, then cut to the bytes
  // actually read.
  out.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    Result<std::size_t> n = file.ReadAt(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + have, limit - have), offset + have);
    if (!n.ok()) return n.error();
    // A zero-byte read means end of file, which ends the loop before limit is reached.
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<std::vector<std::string>> readLogLines(const ContextPtr& ctx, const std::string& path, long long limit) {
  if (path.empty()) return ErrLogPathEmpty;
  Result<platform::File> file = platform::File::OpenRead(path);
  if (!file.ok()) return file.error();
  Result<platform::FileInfo> info = file->Stat();
  if (!info.ok()) {
    (void)file->Close();
    return info.error();
  }
  // Example: a 300000-byte file gives start 37856, while a file of up to 262144 bytes is read from
  // 0.
  std::uint64_t start = info->size > kLogTailBytes ? info->size - kLogTailBytes : 0;
  Result<std::string> bytes = readFrom(*file, start, kLogTailBytes);
  (void)file->Close();
  if (!bytes.ok()) return bytes.error();
  // Checked after the read, so a cancellation during it is reported instead of lines.
  if (ctx && ctx->Done()) return ctx->Err();

  std::string_view text = *bytes;
  // Only a read that starts mid-file can begin inside a line; if there is no newline at all, the
  // whole text is kept.
  if (start > 0) {
    std::size_t lf = text.find('\n');
    if (lf != std::string_view::npos) text.remove_prefix(lf + 1);
  }
  return lastLines(sanitizeText(text), limit);
}

std::vector<std::string> mergeLogLines(const std::vector<std::string>& file_lines,
                                       const std::vector<std::string>& memory_lines, long long limit,
                                       std::size_t pinned) {
  pinned = std::min(pinned, memory_lines.size());
  const auto output = memory_lines.begin() + static_cast<std::ptrdiff_t>(pinned);
  const std::size_t output_size = memory_lines.size() - pinned;
  std::size_t overlap = 0;
  // Tries the longest possible overlap first, so the first match is the largest; e.g. file lines
  // ending x, y and output y, z match at k=1, and only z is appended.
  for (std::size_t k = std::min(file_lines.size(), output_size); k > 0; --k) {
    if (std::equal(file_lines.end() - static_cast<std::ptrdiff_t>(k), file_lines.end(), output)) {
      overlap = k;
      break;
    }
  }
  std::vector<std::string> merged = file_lines;
  merged.insert(merged.end(), memory_lines.begin(), output);
  merged.insert(merged.end(), output + static_cast<std::ptrdiff_t>(overlap), memory_lines.end());
  // The limit is applied after merging, so the newest lines are kept; a limit below 1 gives an
  // empty list.
  if (limit < 1) return {};
  if (merged.size() > static_cast<std::size_t>(limit)) {
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return merged;
}

}  // namespace korvex::app
