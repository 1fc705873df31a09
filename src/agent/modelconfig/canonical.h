// Canonical JSON (RFC 8785): no white space, members ordered by UTF-16
// code units, numbers in the ECMAScript form, only the escapes JSON
// requires. Wherever two parties must agree on the bytes of a JSON text,
// they come from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/modelconfig/value.h"
#include "base/error.h"
#include "base/result.h"

namespace korvex::modelconfig {

// The canonical JSON of a generic tree, written directly. A number that is
// not a finite double (bad literal text, 1e400, NaN) fails with rule
// "number" at "".
Result<std::string> CanonicalValue(const Value& value);

// The canonical JSON of a JSON text: read strictly with DecodeValue (its
// limits and rule ids apply), then written canonically.
Result<std::string> CanonicalJsonText(std::string_view json);

// The canonical JSON of a typed record given as its ordinary JSON form:
// the tree is written, read back with DecodeValue and written canonically,
// so the reader's bounds (strings, arrays, finite numbers, depth) apply to
// every record.
Result<std::string> CanonicalRecord(const Value& json_form);

// Appends the canonical form of value to out; on error out holds partial
// output that the caller discards.
Error AppendCanonical(std::string& out, const Value& value);

// The ECMAScript text of a finite double (NaN and infinities fail with
// rule "number" at "").
Result<std::string> FormatNumber(double d);

// Appends s as a JSON string: \b \t \n \f \r \" \\ and \u00xx (lower-case
// hex) for the other C0 controls; everything else raw; each byte that does
// not begin a valid UTF-8 sequence becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Appends a JSON string literal read by the tokenizer (quotes included,
// escapes checked) as AppendString appends its unescaped text, in one pass.
void AppendStringLiteral(std::string& out, std::string_view quoted);

// Member order: a < b comparing UTF-16 code units (invalid UTF-8 bytes
// count as U+FFFD); a proper prefix comes first.
bool Utf16Less(std::string_view a, std::string_view b);

// Whether text is an RFC 8259 number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberGrammar(std::string_view text);

// The nearest double of a grammar-valid number text. Text whose magnitude
// is below the smallest subnormal reads as zero; text beyond the largest
// finite double, or text that is no number, gives nullopt.
std::optional<double> ParseNumberText(std::string_view text);

}  // namespace korvex::modelconfig
