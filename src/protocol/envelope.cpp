#include "protocol/envelope.h"

#include "json/decode.h"
#include "json/tokenizer.h"

namespace korvex::protocol {

namespace {

// The bytes a plain string holds as they are: printable ASCII but the quote
// and the backslash.
struct PlainBytes {
  bool of[256];
  constexpr PlainBytes() : of() {
    for (int c = 0x20; c < 0x80; ++c) of[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlainByte;

// The usual request line, read without the general decoder: an object whose
// members are "id" and "method" (names exactly so) with strings of printable
// ASCII without escapes, and "params" with {} or null; blanks anywhere JSON
// allows them and nothing else after the object. For such a line the general
// decoder gives the very same request; any other line is left to it.
class SimpleRequestScanner {
 public:
  explicit SimpleRequestScanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  // False when the line is not of the simple form (req untouched then).
  bool Scan(Request& req) {
    std::string_view id, method, params;
    bool has_id = false, has_method = false, has_params = false;
    if (!Eat('{')) return false;
    if (!Eat('}')) {
      for (;;) {
        std::string_view key;
        if (!PlainString(key) || !Eat(':')) return false;
        if (key == "id") {
          if (!PlainString(id)) return false;
          has_id = true;
        } else if (key == "method") {
          if (!PlainString(method)) return false;
          has_method = true;
        } else if (key == "params") {
          SkipBlanks();
          const char* begin = p_;
          if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
            p_ += 4;
          } else if (!Eat('{') || !Eat('}')) {
            return false;
          }
          params = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
          has_params = true;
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
    if (has_id) req.id.assign(id);
    if (has_method) req.method.assign(method);
    if (has_params) req.params.text.assign(params);
    return true;
  }

 private:
  // The loops work on locals: the bytes read could alias a member.
  void SkipBlanks() {
    const char* p = p_;
    while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    p_ = p;
  }
  bool Eat(char c) {
    SkipBlanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string of printable ASCII bytes without escapes; gives its content.
  bool PlainString(std::string_view& content) {
    if (!Eat('"')) return false;
    const char* begin = p_;
    const char* p = begin;
    while (p != end_ && kPlainByte.of[static_cast<unsigned char>(*p)]) ++p;
    if (p == end_ || *p != '"') return false;
    content = std::string_view(begin, static_cast<std::size_t>(p - begin));
    p_ = p + 1;
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<Error> DecodeRequest(std::string_view line, Request& req) {
  // The simple form's parameters are {} or null: nothing left to check.
  const bool simple = SimpleRequestScanner(line).Scan(req);
  if (!simple && json::DecodeEnvelope(line, &req)) return MalformedRequest();
  if (req.id.empty() || req.method.empty()) return IDAndMethodRequired();
  // Cannot fail after the full parse above; kept as the last line of defence.
  if (!simple && !req.params.empty() && json::Validate(req.params.text)) return ParamsMustBeValidJSON();
  return std::nullopt;
}

}  // namespace korvex::protocol
