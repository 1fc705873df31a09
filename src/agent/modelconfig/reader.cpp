#include "agent/modelconfig/reader.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/modelconfig/number_form.h"
#include "agent/modelconfig/reader_walk.h"
#include "agent/modelconfig/validation_error.h"
#include "base/unicode.h"
#include "json/tokenizer.h"

namespace korvex::modelconfig {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at s[pos], or -1.
int HexQuad(std::string_view s, std::size_t pos) {
  if (s.size() < pos + 4) return -1;
  int unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  // At most 0xFFFF, so the result always fits an int.
  return unit;
}

// Builds the value tree of the walk.
class TreeSink {
 public:
  // A frame left over from an earlier container at this depth is reused; the stack only grows when
  // a depth is reached for the first time.
  void Begin(bool object) {
    if (stack_.size() == depth_) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.is_object = object;
  }
  bool Key(json::Token& key) {
    Frame& f = stack_[depth_ - 1];
    if (f.object.find(key.value) != f.object.end()) return false;
    // The name is held in the frame until its value arrives in Deliver.
    f.member = std::move(key.value);
    return true;
  }
  void String(json::Token& t) { Deliver(Value::String(std::move(t.value))); }
  bool Number(const json::Token& t) {
    // The tokenizer's syntax check is not enough: a literal such as 1e400 that is no finite double
    // is refused here. The literal text is kept verbatim, so 1.0 and 1e2 keep their forms in the
    // tree.
    if (!internal::FiniteNumberLiteral(t.raw, {t.integer_end, t.exponent_at})) return false;
    Deliver(Value::Number(std::string(t.raw)));
    return true;
  }
  void Literal(json::TokenKind kind) {
    Deliver(kind == json::TokenKind::kNull ? Value() : Value::Bool(kind == json::TokenKind::kTrue));
  }
  bool End() {
    // Pops the innermost frame and hands the finished container to its parent, or to result_ when
    // it was the top-level value.
    Frame& f = stack_[--depth_];
    Deliver(f.is_object ? Value(std::move(f.object)) : Value(std::move(f.array)));
    // Cleared so that a reused frame starts empty, whatever state the move left behind.
    f.object.clear();
    f.array.clear();
    // Always true: this sink refuses nothing at the close.
    return true;
  }
  Value& result() { return result_; }

 private:
  // One open container, with the member whose value is being read.
  struct Frame {
    bool is_object = false;
    Array array;
    Object object;
    std::string member;
  };
  void Deliver(Value v) {
    // Depth 0 means the delivered value is the whole document.
    if (depth_ == 0) {
      result_ = std::move(v);
    } else if (Frame& f = stack_[depth_ - 1]; f.is_object) {
      // Duplicates were already refused in Key, so this emplace always inserts.
      f.object.emplace(std::move(f.member), std::move(v));
    } else {
      f.array.push_back(std::move(v));
    }
  }

  std::vector<Frame> stack_;  // frames beyond depth_ are kept for reuse
  std::size_t depth_ = 0;
  Value result_;
};

}  // namespace

// Only tracks whether the scan is inside a string; bytes outside strings are never checked, and
// each escape skips its escaped byte, so an escaped quote does not end the string. Runs before
// tokenizing, so lone surrogates are reported with rule unicode at the root pointer.
bool ValidUnicodeEscapes(std::string_view s) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the last byte, as in input ending "\, is refused.
    if (i + 1 >= s.size()) return false;
    if (s[i + 1] != 'u') {
      i += 2;  // the escaped byte never toggles the string state
      continue;
    }
    const int unit = HexQuad(s, i + 2);
    if (unit < 0) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The size test covers the backslash and the u; HexQuad then checks that four digits follow.
      if (s.size() < i + 8 || s[i + 6] != '\\' || s[i + 7] != 'u') return false;
      const int low = HexQuad(s, i + 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Skips both six-byte escapes of the pair.
      i += 12;
      continue;
    }
    // A low surrogate with no high surrogate before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    i += 6;
  }
  return true;
}

Result<Value> DecodeValue(std::string_view bytes) {
  // The tokenizer is given the nesting bound, so input deeper than kMaxNestingDepth is refused
  // before any frame is pushed.
  json::Tokenizer tz(bytes, kMaxNestingDepth);
  TreeSink sink;
  KORVEX_TRY(internal::ReaderWalk(tz).Run(sink));
  // Only runs after a complete value; "{} {}" fails here with trailing_json.
  KORVEX_TRY(internal::CheckEnd(tz));
  return std::move(sink.result());
}

Result<Object> DecodeConfigObject(std::string_view bytes) {
  // Size comes first: an oversized document that also holds invalid UTF-8 is reported as size.
  if (bytes.size() > kMaxDocumentBytes) return MakeValidationError("", "size");
  if (!unicode::ValidUtf8(bytes)) return MakeValidationError("", "utf8");
  if (!ValidUnicodeEscapes(bytes)) return MakeValidationError("", "unicode");
  KORVEX_ASSIGN_OR_RETURN(Value value, DecodeValue(bytes));
  // Arrays, strings, numbers and null decode but are refused here with rule object.
  if (!value.is_object()) return MakeValidationError("", "object");
  return std::move(value.as_object());
}

}  // namespace korvex::modelconfig
