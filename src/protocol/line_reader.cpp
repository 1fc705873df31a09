/*
 * Buffers bytes from a platform::Reader and hands out one line per Next call as a view into its
 * own buffer, so each view holds only until the next call. The buffer starts at kInitialLineBuffer
 * and doubles up to kMaxLineBuffer, and a partial line is moved to the front before the buffer
 * grows. Bytes left behind by a move, or in an outgrown buffer, are zeroed. last_begin_ and
 * last_end_ mark the span that WipeLast clears.
 */
#include "protocol/line_reader.h"

#include <algorithm>
#include <cstring>

namespace korvex::protocol {

const korvex::Error ErrRequestTooLong = korvex::Error::New("protocol request exceeds limit");

Result<std::optional<std::string_view>> LineReader::Next() {
  if (buf_.empty()) buf_.resize(kInitialLineBuffer);
  for (;;) {
    std::size_t avail = end_ - start_;
    if (scanned_ < avail) {
      const char* base = buf_.data() + start_;
      // Only bytes past scanned_ are searched, so a long line arriving in small reads is not
      // rescanned from its start on every read.
      const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_);
      if (nl != nullptr) {
        std::size_t len = static_cast<const char*>(nl) - base;
        last_begin_ = start_;
        last_end_ = start_ + len + 1;
        // last_end_ still covers the CR and LF, so WipeLast zeroes them too; only one CR is
        // dropped, so CR CR LF yields a lone CR.
        if (len > 0 && base[len - 1] == '\r') --len;
        start_ = last_end_;
        scanned_ = 0;
        return std::optional<std::string_view>(std::string_view(base, len));
      }
      scanned_ = avail;
    }
    // Reached only with no line feed buffered. The buffer grows 65536, 131072 ... 4194304, then
    // 4194305, and once that last buffer is full it holds one byte over kMaxLineBytes.
    if (avail > kMaxLineBytes) return ErrRequestTooLong;
    if (eof_) {
      if (avail == 0) return std::optional<std::string_view>();
      const char* base = buf_.data() + start_;
      std::size_t len = avail;
      last_begin_ = start_;
      last_end_ = end_;
      if (base[len - 1] == '\r') --len;
      start_ = end_;
      scanned_ = 0;
      return std::optional<std::string_view>(std::string_view(base, len));
    }
    // Make room: move the partial line to the front, then grow by doubling.
    if (start_ > 0) {
      if (avail > 0) std::memmove(buf_.data(), buf_.data() + start_, avail);
      // What moved is no longer needed where it was.
      std::memset(buf_.data() + avail, 0, end_ - avail);
      start_ = 0;
      end_ = avail;
    }
    if (end_ == buf_.size()) {
      std::size_t grown = std::min(buf_.size() * 2, kMaxLineBuffer);
      std::vector<char> bigger(grown);
      std::memcpy(bigger.data(), buf_.data(), end_);
      std::memset(buf_.data(), 0, buf_.size());
      buf_.swap(bigger);
    }
    Result<std::size_t> got = in_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got.ok()) return got.error();
    if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
    }
  }
}

void LineReader::WipeLast() {
  if (last_end_ > last_begin_ && last_end_ <= buf_.size()) {
    std::memset(buf_.data() + last_begin_, 0, last_end_ - last_begin_);
  }
  last_begin_ = last_end_ = 0;
}

}  // namespace korvex::protocol
