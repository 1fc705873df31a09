// The router's recent output: a buffer that keeps only the newest bytes of
// a child's output, and the bounded tail reads of session logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace korvex::lifecycle {

inline constexpr std::size_t kDefaultRecentOutputBytes = 65536;

// Keeps the last `limit` bytes written (0 keeps nothing). Writes never fail.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

  void Write(std::string_view bytes);
  std::string Bytes() const;
  std::size_t limit() const { return limit_; }

 private:
  mutable std::mutex mu_;
  const std::size_t limit_;
  std::string data_;
};

// A buffer of `limit` bytes, 65,536 when the limit is below 1.
std::shared_ptr<BoundedOutput> newBoundedOutput(std::int64_t limit);

// At most `limit` bytes from the file's current position to its end; a
// limit below 1 gives no bytes and no error.
Result<std::string> readBoundedOutput(platform::File& file, std::int64_t limit);

// The bytes of an open file from `offset` on, at most `limit` of them.
Result<std::string> ReadFileFrom(platform::File& file, std::uint64_t offset, std::int64_t limit);

// The last `limit` bytes of a regular file (all of it when shorter), read
// from the tail only. Empty for an empty file; an error for anything that is
// not a regular file or cannot be read.
Result<std::string> ReadFileTail(const std::string& path, std::size_t limit);

// What a launch appended to its session log: the bytes after the baseline
// size, or the last `limit` of them, when the file is still the baseline's
// file and has not shrunk below it. nullopt in every other case (no
// baseline, another or a shrunken file, a failed read, nothing appended).
std::optional<std::string> ReadAppendedOutput(const std::string& path, const std::optional<platform::FileInfo>& baseline,
                                              std::size_t limit);

}  // namespace korvex::lifecycle
