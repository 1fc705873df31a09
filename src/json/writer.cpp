/*
 * Builds JSON text in a string using Go's escaping and number forms. AppendQuoted classifies each
 * byte through a table built at compile time, copies runs that need no escaping in one append, and
 * escapes the rest. Writer keeps a stack of Levels, one per open container. Every value goes
 * through BeforeValue, which checks where the value stands and writes the comma and indentation.
 * The first error is kept and turns later calls into no-ops. Raw checks its text, then replays its
 * tokens through the same Begin/End calls. Finish hands back the text only when the stack is empty
 * and one top-level value was written.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "json/tokenizer.h"

namespace korvex::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 15]);
  out.push_back(kHex[(v >> 8) & 15]);
  out.push_back(kHex[(v >> 4) & 15]);
  out.push_back(kHex[v & 15]);
}

// Only AppendRawString uses this. AppendQuoted finds the same bytes through the kHtml class.
bool IsHtmlByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

// How AppendQuoted treats each byte: kPlain as it is, kHtml escaped only
// when HTML-safe, kEscape always escaped, kMultiByte the start (or a stray
// part) of a UTF-8 sequence.
enum ByteClass : unsigned char { kPlain = 0, kHtml = 1, kEscape = 2, kMultiByte = 3 };
// One class per byte value. The constexpr constructor lets kByteClasses be filled in at compile
// time.
struct ByteClasses {
  unsigned char of[256];
  // of() value-initialises the array, so a constexpr constructor can start from defined entries
  // before the loop assigns all 256 of them.
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      // Every byte from 0x80 up, whether lead or continuation byte, is sent to UTF-8 decoding.
      if (c >= 0x80) {
        of[c] = kMultiByte;
      } else if (c < 0x20 || c == '"' || c == '\\') {
        // 0x7f is not in this class, so DEL is copied as it is.
        of[c] = kEscape;
      } else if (c == '<' || c == '>' || c == '&') {
        of[c] = kHtml;
      } else {
        of[c] = kPlain;
      }
    }
  }
};
constexpr ByteClasses kByteClasses;

}  // namespace

// The first scan stops at the first byte whose class reaches stop. kMultiByte is above both
// thresholds, so any non-ASCII byte leaves the fast path, even in valid UTF-8.
void AppendQuoted(std::string& out, std::string_view s, bool html_safe) {
  // Bytes of a class below this one are copied as they are.
  const unsigned char stop = html_safe ? kHtml : kEscape;
  // The cast to unsigned char makes bytes above 0x7f index 128..255 of the table instead of going
  // negative.
  const auto class_of = [&](std::size_t k) { return kByteClasses.of[static_cast<unsigned char>(s[k])]; };
  std::size_t i = 0;
  while (i < s.size() && class_of(i) < stop) ++i;
  // Appends after whatever out already holds.
  const std::size_t n = out.size();
  if (i == s.size()) {
    // Nothing to escape, the usual case: one copy.
    out.resize(n + s.size() + 2);
    char* at = out.data() + n;
    at[0] = '"';
    // An empty view may have a null data pointer, and memcpy must not be given one. The quotes are
    // written either way.
    if (!s.empty()) std::memcpy(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    return;
  }
  // Only a lower bound: each escape adds bytes beyond this.
  out.reserve(n + s.size() + 2);
  out.push_back('"');
  // start marks the pending unescaped run. It is copied in one append before each escape, and once
  // at the end.
  std::size_t start = 0;
  while (i < s.size()) {
    while (i < s.size() && class_of(i) < stop) ++i;
    if (i == s.size()) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, b); break;
      }
      ++i;
      start = i;
      continue;
    }
    const unicode::DecodedRune d = unicode::DecodeRune(s, i);
    if (d.rune == unicode::kReplacementChar && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Escaped whether or not html_safe is set.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      AppendUnicodeEscape(out, d.rune);
      i += d.size;
      start = i;
      continue;
    }
    // A valid sequence stays in the pending run and is copied later, together with its neighbours.
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

Writer::Writer(WriteOptions options) : options_(std::move(options)) {}

// Only the first error is kept. Every public call checks error_ first, so nothing more is written
// after it.
void Writer::Fail(std::string text) {
  if (!error_) error_ = Error::New(std::move(text));
}

// indentation_ grows in whole indent units and never shrinks. Each line then costs one substring
// append. For example, indent "  " at depth 3 appends the first 6 bytes.
void Writer::Newline(std::size_t depth) {
  out_.push_back('\n');
  out_ += options_.prefix;
  // One append a line however deep it stands: a deeply nested value can
  // have millions of lines.
  const std::size_t width = depth * options_.indent.size();
  while (indentation_.size() < width) indentation_ += options_.indent;
  out_.append(indentation_, 0, width);
}

// Returns false, writing nothing, when a value may not come here. At top level only one value is
// allowed. In an object the value must follow Key, which already wrote the comma, newline and
// member count, so only after_key is cleared. In an array the comma and newline are written here
// and the element is counted.
bool Writer::BeforeValue() {
  if (error_) return false;
  if (stack_.empty()) {
    if (top_written_) {
      Fail("json writer: second top-level value");
      return false;
    }
    top_written_ = true;
    return true;
  }
  Level& level = stack_.back();
  if (level.object) {
    if (!level.after_key) {
      Fail("json writer: object member without a key");
      return false;
    }
    level.after_key = false;
    return true;
  }
  // No comma before the first element.
  if (level.count > 0) out_.push_back(',');
  if (!options_.indent.empty() || !options_.prefix.empty()) Newline(stack_.size());
  ++level.count;
  return true;
}

// Refuses a key outside an object, or a second key while the previous one still waits for its
// value.
void Writer::Key(std::string_view name) {
  if (error_) return;
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    Fail("json writer: key outside an object");
    return;
  }
  Level& level = stack_.back();
  if (level.count > 0) out_.push_back(',');
  const bool pretty = !options_.indent.empty() || !options_.prefix.empty();
  if (pretty) Newline(stack_.size());
  AppendQuoted(out_, name, options_.html_safe);
  out_.push_back(':');
  // "a": 1 in indent mode, "a":1 when compact.
  if (pretty) out_.push_back(' ');
  level.after_key = true;
  ++level.count;
}

// BeforeValue places and counts the object in its parent before the new Level is pushed.
void Writer::BeginObject() {
  if (!BeforeValue()) return;
  out_.push_back('{');
  stack_.push_back(Level{true, 0, false});
}

void Writer::BeginArray() {
  if (!BeforeValue()) return;
  out_.push_back('[');
  stack_.push_back(Level{false, 0, false});
}

// Refusing while after_key is set keeps a key from being left without its value.
void Writer::EndObject() {
  if (error_) return;
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    Fail("json writer: unbalanced end of object");
    return;
  }
  // Copied, because pop_back would leave a reference dangling.
  const Level level = stack_.back();
  stack_.pop_back();
  // After the pop, stack_.size() is the parent's depth, so the brace lines up with the line that
  // opened it. An empty object skips the newline and stays "{}".
  if (level.count > 0 && (!options_.indent.empty() || !options_.prefix.empty())) Newline(stack_.size());
  out_.push_back('}');
}

void Writer::EndArray() {
  if (error_) return;
  if (stack_.empty() || stack_.back().object) {
    Fail("json writer: unbalanced end of array");
    return;
  }
  const Level level = stack_.back();
  stack_.pop_back();
  if (level.count > 0 && (!options_.indent.empty() || !options_.prefix.empty())) Newline(stack_.size());
  out_.push_back(']');
}

void Writer::String(std::string_view s) {
  if (!BeforeValue()) return;
  AppendQuoted(out_, s, options_.html_safe);
}

// 24 bytes hold the longest int64, "-9223372036854775808" (20 characters).
void Writer::Int(std::int64_t v) {
  if (!BeforeValue()) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  if (!BeforeValue()) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool v) {
  if (!BeforeValue()) return;
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  if (!BeforeValue()) return;
  out_ += "null";
}

// A NaN or infinity fails before BeforeValue, so no separator is written for it.
void Writer::Double(double v) {
  if (error_) return;
  if (!std::isfinite(v)) {
    Fail("json: unsupported value: non-finite number");
    return;
  }
  if (!BeforeValue()) return;
  const double abs = std::fabs(v);
  // Zero always takes the fixed form. 1e-6 prints as 0.000001, but 1e-7 prints in exponent form.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip, with an exponent of
  // at least two digits. For example, 2^60 gives "1.152921504606847e+18".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7", as Go writes it.
    const std::size_t n = s.size();
    // Only a leading zero of a two-digit negative exponent is dropped. "1.5e-07" becomes "1.5e-7",
    // while "1e+21" and "5e-324" stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    out_ += s;
    return;
  }
  // The shortest digits laid out without exponent, zeros padding the
  // integer part as Go does (2^60 is 1152921504606847000): to_chars' fixed
  // form would print every digit of the exact binary value instead.
  std::size_t i = 0;
  // The sign is written first, so -0.0 ("-0e+00") ends as "-0".
  if (s[0] == '-') {
    out_.push_back('-');
    i = 1;
  }
  std::string digits;
  // Collects the mantissa without its point and leaves i on 'e'. "1.152921504606847e+18" gives 16
  // digits.
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped. A '-' is parsed as part of the
  // number.
  std::from_chars(s.data() + i + 1 + (s[i + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  if (v == 0) {
    out_.push_back('0');
    return;
  }
  const long nd = static_cast<long>(digits.size());
  // For 2^60, exp10 = 18 gives dp = 19: the 16 digits followed by three zeros,
  // 1152921504606847000.
  const long dp = exp10 + 1;  // digits before the decimal point
  if (dp > 0) {
    for (long k = 0; k < dp; ++k) out_.push_back(k < nd ? digits[static_cast<std::size_t>(k)] : '0');
  } else {
    // For a magnitude below 1, dp <= 0, so the integer part is a single 0.
    out_.push_back('0');
  }
  if (nd > dp) {
    out_.push_back('.');
    // Positions k < 0 are zeros after the point. For 1e-6, the digits are "1" and dp = -5: k runs
    // from -5 to -1 (five zeros), then '1', giving 0.000001.
    for (long k = dp; k < nd; ++k) out_.push_back(k < 0 ? '0' : digits[static_cast<std::size_t>(k)]);
  }
}

// Copies a string token in the form it was written, so escapes that are already there and invalid
// bytes are kept as they are.
void Writer::AppendRawString(std::string_view raw) {
  if (!options_.html_safe) {
    out_.append(raw);
    return;
  }
  // In HTML-safe mode, '<' '>' '&' and the three-byte forms E2 80 A8 and E2 80 A9 are escaped. The
  // 0xFE mask matches both A8 and A9, and both following bytes must be present.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (IsHtmlByte(c)) {
      AppendUnicodeEscape(out_, c);
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      AppendUnicodeEscape(out_, static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Skips the two bytes just consumed.
      i += 2;
    } else {
      out_.push_back(static_cast<char>(c));
    }
  }
}

// Validate runs on the whole text first, so a bad value leaves no partial output. The tokens are
// then replayed through this writer: input whitespace is dropped, and the layout and depth come
// from the current position.
void Writer::Raw(std::string_view json) {
  if (error_) return;
  if (Error e = Validate(json)) {
    Fail("json: invalid raw value: " + e.Message());
    return;
  }
  Tokenizer tz(json);
  tz.LeaveStringsRaw();  // strings are copied from their raw form
  Token t;
  for (;;) {
    if (Error e = tz.Next(t)) {  // cannot happen after Validate
      Fail("json: invalid raw value: " + e.Message());
      return;
    }
    switch (t.kind) {
      case TokenKind::kBeginObject: BeginObject(); break;
      case TokenKind::kEndObject: EndObject(); break;
      case TokenKind::kBeginArray: BeginArray(); break;
      case TokenKind::kEndArray: EndArray(); break;
      case TokenKind::kString:
        // Repeats Key's steps, but with the raw bytes instead of AppendQuoted. The stack is not
        // empty here, because a key token only comes inside an object that BeginObject opened.
        if (t.is_key) {
          // Key() without re-escaping: the raw form is kept, as Go's compact does.
          Level& level = stack_.back();
          if (level.count > 0) out_.push_back(',');
          const bool pretty = !options_.indent.empty() || !options_.prefix.empty();
          if (pretty) Newline(stack_.size());
          AppendRawString(t.raw);
          out_.push_back(':');
          if (pretty) out_.push_back(' ');
          level.after_key = true;
          ++level.count;
        } else if (BeforeValue()) {
          AppendRawString(t.raw);
        }
        break;
      case TokenKind::kNumber:
      case TokenKind::kTrue:
      case TokenKind::kFalse:
      case TokenKind::kNull:
        // The token's raw text is copied, with no reformatting.
        if (BeforeValue()) out_.append(t.raw);
        break;
      case TokenKind::kEndOfInput: return;
    }
    // Stops at the first error, for example when BeforeValue refuses the value where it stands.
    if (error_) return;
    // Depth zero after a value token means the raw value is complete. A scalar raw value ends
    // after its only token.
    if (tz.Depth() == 0 && !t.is_key) return;
  }
}

Result<std::string> Writer::Finish() {
  if (error_) return error_;
  // Open containers, or no value at all, make the output incomplete.
  if (!stack_.empty() || !top_written_) return Error::New("json writer: incomplete value");
  // The text is moved out, so the writer's buffer is no longer valid.
  return std::move(out_);
}

// Default options have an empty indent and prefix, so the output is compact. Only html_safe is
// taken from the caller.
Result<std::string> Compact(std::string_view json, bool html_safe) {
  WriteOptions options;
  options.html_safe = html_safe;
  Writer w(options);
  w.Raw(json);
  return w.Finish();
}

}  // namespace korvex::json
