#include "protocol/envelope.h"

#include "json/decode.h"
#include "json/tokenizer.h"

namespace korvex::protocol {

namespace {

// The usual request line, read without the general decoder: an object whose
// members are "id" and "method" (names exactly so) with strings of printable
// ASCII without escapes, and "params" with {} or null; blanks anywhere JSON
// allows them and nothing else after the object. For such a line the general
// decoder gives the very same request; any other line is left to it.
class SimpleRequestScanner {
 public:
  explicit SimpleRequestScanner(std::string_view line) : s_(line) {}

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
          const std::size_t begin = i_;
          if (s_.substr(i_, 4) == "null") {
            i_ += 4;
          } else if (!Eat('{') || !Eat('}')) {
            return false;
          }
          params = s_.substr(begin, i_ - begin);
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
    if (i_ != s_.size()) return false;
    if (has_id) req.id.assign(id);
    if (has_method) req.method.assign(method);
    if (has_params) req.params.text.assign(params);
    return true;
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  bool Eat(char c) {
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string of printable ASCII bytes without escapes; gives its content.
  bool PlainString(std::string_view& content) {
    if (!Eat('"')) return false;
    const std::size_t begin = i_;
    for (; i_ < s_.size(); ++i_) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        content = s_.substr(begin, i_ - begin);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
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
