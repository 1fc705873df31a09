// In-memory readers and writers for the protocol tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/stdio.h"

namespace korvex::protocol::testing {

// Hands out the text in chunks of at most `chunk` bytes, then end of input.
class StringReader : public platform::Reader {
 public:
  explicit StringReader(std::string text, std::size_t chunk = 1 << 20) : text_(std::move(text)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    ++reads;
    std::size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  std::size_t consumed() const { return pos_; }
  int reads = 0;

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class StringWriter : public platform::Writer {
 public:
  korvex::Error Write(std::string_view data) override {
    ++writes;
    if (fail) return korvex::Error::New("broken pipe");
    text += data;
    return korvex::Error();
  }
  std::string text;
  int writes = 0;
  bool fail = false;
};

}  // namespace korvex::protocol::testing
