// Number texts in their canonical (ECMAScript) form without building
// strings on the way: the layout of shortest digits, and a short road for
// literals of at most 15 significant digits, which a double holds exactly
// enough that their own digits are the shortest ones.
#pragma once

#include <string>
#include <string_view>

namespace korvex::modelconfig::internal {

// The significant digits of a number literal (no leading or trailing
// zeros) and the place of the decimal point: value = 0.DIGITS x 10^point.
struct ShortNumber {
  bool negative = false;
  bool zero = false;
  char digits[15] = {};
  int count = 0;
  int point = 0;
};

// Reads a grammar-checked literal with at most 15 significant digits and a
// magnitude far inside the normal doubles; false for any other literal
// (the caller then converts it through a double).
bool ReadShortNumber(std::string_view literal, ShortNumber& out);

// Whether a literal is its own canonical text (plain integers and decimals
// the canonical form writes the same way); false says nothing.
bool CanonicalLiteral(std::string_view literal);

// Appends the ECMAScript text of a finite double.
void AppendFiniteDouble(std::string& out, double d);

// Appends the canonical text of a grammar-checked literal; false (out
// unchanged) when the literal is no finite double.
bool AppendNumberLiteral(std::string& out, std::string_view literal);

// Whether a grammar-checked literal is a finite double.
bool FiniteNumberLiteral(std::string_view literal);

}  // namespace korvex::modelconfig::internal
