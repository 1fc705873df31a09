#include "protocol/envelope.h"

#include <cstring>

#include "json/decode.h"
#include "json/tokenizer.h"

namespace korvex::protocol {

namespace {

// The blanks JSON allows between tokens.
struct Blanks {
  bool of[256];
  constexpr Blanks() : of() {
    for (unsigned char c : {' ', '\t', '\n', '\r'}) of[c] = true;
  }
};
constexpr Blanks kBlank;

// The usual request line, read without the general decoder: an object whose
// members are "id" and "method" (names exactly so) with strings of printable
// ASCII without escapes, and "params" with {} or null; blanks anywhere JSON
// allows them and nothing else after the object. For such a line the general
// decoder gives the very same request; any other line is left to it. The
// views point into the line.
class SimpleRequestScanner {
 public:
  explicit SimpleRequestScanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  // The compact line clients usually send, {"id":"…","method":"…"} with
  // "params" {} or null or none after them, checked piece by piece. False
  // when the line is not of that form (out untouched then, and the scanner
  // must not be used again).
  bool ScanCompact(RequestView& out) {
    RequestView got;
    if (!Literal("{\"id\":\"") || !PlainRun(got.id) || !Literal("\",\"method\":\"") || !PlainRun(got.method)) {
      return false;
    }
    if (Literal("\"}")) {
      // No parameters.
    } else if (Literal("\",\"params\":{}}")) {
      got.params = std::string_view(p_ - 3, 2);
    } else if (Literal("\",\"params\":null}")) {
      got.params = std::string_view(p_ - 5, 4);
    } else {
      return false;
    }
    if (p_ != end_) return false;
    out = got;
    return true;
  }

  // False when the line is not of the simple form (out untouched then).
  bool Scan(RequestView& out) {
    RequestView got;
    if (!Eat('{')) return false;
    if (!Eat('}')) {
      for (;;) {
        // The names are matched as they stand: any other spelling is the
        // general decoder's to read.
        if (!Eat('"')) return false;
        if (Name("id")) {
          if (!Eat(':') || !PlainString(got.id)) return false;
        } else if (Name("method")) {
          if (!Eat(':') || !PlainString(got.method)) return false;
        } else if (Name("params")) {
          if (!Eat(':')) return false;
          SkipBlanks();
          const char* begin = p_;
          if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
            p_ += 4;
          } else if (!Eat('{') || !Eat('}')) {
            return false;
          }
          got.params = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        } else {
          return false;
        }
        // A repeated member keeps its last value, as in the general decoder.
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return false;
      }
    }
    SkipBlanks();
    if (p_ != end_) return false;
    out = got;
    return true;
  }

 private:
  // The loops work on locals: the bytes read could alias a member.
  void SkipBlanks() {
    const char* p = p_;
    while (p != end_ && kBlank.of[static_cast<unsigned char>(*p)]) ++p;
    p_ = p;
  }
  bool Eat(char c) {
    SkipBlanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // The bytes of text exactly, without blanks.
  bool Literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }
  // The printable ASCII bytes up to the next quote, which stays unread.
  bool PlainRun(std::string_view& content) {
    const char* p = p_;
    while (p != end_ && json::kStringPlain.of[static_cast<unsigned char>(*p)]) ++p;
    if (p == end_ || *p != '"') return false;
    content = std::string_view(p_, static_cast<std::size_t>(p - p_));
    p_ = p;
    return true;
  }
  // After an opening quote: the name and its closing quote.
  bool Name(std::string_view name) {
    const auto n = static_cast<std::size_t>(end_ - p_);
    if (n <= name.size() || std::memcmp(p_, name.data(), name.size()) != 0 || p_[name.size()] != '"') return false;
    p_ += name.size() + 1;
    return true;
  }
  // A string of printable ASCII bytes without escapes; gives its content.
  // Ids and method names are short: a byte loop beats the word scan.
  bool PlainString(std::string_view& content) {
    if (!Eat('"') || !PlainRun(content)) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<Error> DecodeRequest(std::string_view line, Request& storage, RequestView& out) {
  // The simple form's parameters are {} or null: nothing left to check.
  if (!SimpleRequestScanner(line).ScanCompact(out) && !SimpleRequestScanner(line).Scan(out)) {
    if (json::DecodeEnvelope(line, &storage)) return MalformedRequest();
    out = RequestView{storage.id, storage.method, storage.params.text};
    // Cannot fail after the full parse above; kept as the last line of defence.
    if (!out.id.empty() && !out.method.empty() && !out.params.empty() && json::Validate(out.params)) {
      return ParamsMustBeValidJSON();
    }
  }
  if (out.id.empty() || out.method.empty()) return IDAndMethodRequired();
  return std::nullopt;
}

}  // namespace korvex::protocol
