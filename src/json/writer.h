// A streaming JSON writer with Go encoding/json's output rules, for
// hand-built output and as the back end of Marshal (encode.h).
//
// Strings: '"' and '\\' escaped; \b \f \n \r \t short; other control
// characters \u00XX (lower-case hex); U+2028 and U+2029 always \u2028 and
// \u2029; each invalid UTF-8 byte \ufffd; '/' and other non-ASCII bytes as
// they are; with html_safe also '<' '>' '&' as \u003c \u003e \u0026.
// Raw embedded values are checked, compacted (or re-indented) and, with
// html_safe, get the same '<' '>' '&' U+2028 U+2029 escapes (Go's compact).
// Layout: compact, or Go's MarshalIndent layout when indent is set (empty
// containers stay "{}" and "[]"; no final newline).
//
// Errors (a NaN or infinite double, an invalid raw value, misuse such as a
// key outside an object) are sticky: the writer stops writing and Finish()
// reports the first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace korvex::json {

struct WriteOptions {
  // Go's Marshal default: escape '<', '>' and '&' in strings.
  bool html_safe = true;
  // Indentation per level; empty for compact output.
  std::string indent;
  // Written at the start of every line but the first (indent mode only).
  // Indent mode is on when indent or prefix is set.
  std::string prefix;

  // Go's Marshal (html_safe) or an Encoder with SetEscapeHTML(false).
  static WriteOptions Compact(bool html_safe) { return WriteOptions{html_safe, "", ""}; }
  // Go's MarshalIndent(v, prefix, indent).
  static WriteOptions Indented(bool html_safe, std::string indent = "  ", std::string prefix = "") {
    return WriteOptions{html_safe, std::move(indent), std::move(prefix)};
  }
};

class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; must be followed by exactly one value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // Go's float64 form (shortest digits; exponent form below 1e-6 and from
  // 1e21 up, "1e-7" not "1e-07"). NaN and infinities fail.
  void Double(double v);
  // One complete JSON value given as text; refused unless well formed.
  void Raw(std::string_view json);

  // The first error, if any.
  const Error& error() const { return error_; }
  // The output once exactly one complete top-level value has been written.
  Result<std::string> Finish();

 private:
  struct Level {
    bool object;
    std::size_t count = 0;
    bool after_key = false;
  };
  bool BeforeValue();
  void Newline(std::size_t depth);
  void Fail(std::string text);
  void AppendEscaped(std::string_view s);
  void AppendRawString(std::string_view raw);

  WriteOptions options_;
  std::string out_;
  std::string indentation_;  // the indent repeated for the deepest line so far
  std::vector<Level> stack_;
  bool top_written_ = false;
  Error error_;
};

// Appends s as a JSON string (with quotes) by the writer's string rules.
void AppendQuoted(std::string& out, std::string_view s, bool html_safe);

// Go's json.Compact (with html_safe: also the HTML escapes above).
Result<std::string> Compact(std::string_view json, bool html_safe);

}  // namespace korvex::json
