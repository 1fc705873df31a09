// Number texts in their canonical (ECMAScript) form without building
// strings on the way: the layout of shortest digits, and a short road for
// literals whose digits a double holds exactly (at most 15 significant
// digits, or an integer below 2^53): their own digits are the shortest ones.
#pragma once

#include <string>
#include <string_view>

namespace korvex::modelconfig::internal {

// The significant digits of a number literal (no leading or trailing
// zeros; not filled when as_written) and the place of the decimal point:
// value = 0.DIGITS x 10^point.
struct ShortNumber {
  bool negative = false;
  bool zero = false;
  char digits[16] = {};
  int count = 0;
  int point = 0;
  // The literal is its canonical text already (a plain integer of up to
  // 21 digits, or a decimal without trailing zeros and not below
  // 0.000001).
  bool as_written = false;
};

// Where a number literal's integer digits end (at its '.', its 'e' or 'E',
// or its end) and where its exponent's 'e' or 'E' is (literal.size()
// without one).
struct NumberParts {
  std::size_t integer_end = 0;
  std::size_t exponent_at = 0;
};

// The parts of literal; false when it is no RFC 8259 number.
bool FindNumberParts(std::string_view literal, NumberParts& parts);

// Reads a grammar-checked literal with at most 15 significant digits and a
// magnitude far inside the normal doubles, or an integer below 2^53;
// false for any other literal (the caller then converts it through a
// double).
bool ReadShortNumber(std::string_view literal, ShortNumber& out);

// Appends the ECMAScript text of a finite double.
void AppendFiniteDouble(std::string& out, double d);

// Appends the canonical text of a literal; false (out unchanged) when the
// literal is no RFC 8259 number or no finite double.
bool AppendNumberLiteral(std::string& out, std::string_view literal);
// The same for a literal whose grammar is checked and parts are known
// (a token's).
bool AppendNumberLiteral(std::string& out, std::string_view literal, NumberParts parts);

// Whether a literal is an RFC 8259 number and a finite double.
bool FiniteNumberLiteral(std::string_view literal);
bool FiniteNumberLiteral(std::string_view literal, NumberParts parts);

}  // namespace korvex::modelconfig::internal
