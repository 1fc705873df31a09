// Splits the request stream into lines: the bytes before each line feed,
// with one carriage return before it dropped. A line may hold at most
// kMaxLineBytes before its line feed (the dropped carriage return counts);
// the limit is applied as soon as more than that is buffered without a line
// feed, so an over-long line is refused without waiting for its end.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/stdio.h"

namespace korvex::protocol {

inline constexpr std::size_t kInitialLineBuffer = 65536;
inline constexpr std::size_t kMaxLineBytes = 4194304;
inline constexpr std::size_t kMaxLineBuffer = kMaxLineBytes + 1;

// "protocol request exceeds limit": never reaches a client.
extern const korvex::Error ErrRequestTooLong;

class LineReader {
 public:
  explicit LineReader(platform::Reader& in) : in_(in) {}

  // The next line (valid until the next call), nullopt at the end of input,
  // ErrRequestTooLong for an over-long line, or the reader's error.
  korvex::Result<std::optional<std::string_view>> Next();

  // Overwrites the bytes of the line last returned (and its line end) with
  // zeros: a request line may hold a secret.
  void WipeLast();

  std::size_t capacity() const { return buf_.size(); }

 private:
  platform::Reader& in_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  std::size_t last_begin_ = 0, last_end_ = 0;
};

}  // namespace korvex::protocol
