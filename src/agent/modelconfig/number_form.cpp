#include "agent/modelconfig/number_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "agent/modelconfig/canonical.h"

namespace korvex::modelconfig::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The longest layout: a sign, "0.", five zeros and 17 digits.
constexpr std::size_t kLayoutRoom = 32;

// Writes ECMAScript Number::toString of k significant digits with the
// decimal point after n of them (value = DIGITS x 10^(n-k)) at p, which
// has kLayoutRoom bytes; returns the end. One append per number instead of
// one per part.
char* Layout(char* p, bool negative, const char* digits, int k, int n) {
  const auto put = [&p](const char* from, int count) {
    std::memcpy(p, from, static_cast<std::size_t>(count));
    p += count;
  };
  const auto zeros = [&p](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  if (negative) *p++ = '-';
  if (k <= n && n <= 21) {
    put(digits, k);
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    put(digits, n);
    *p++ = '.';
    put(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    zeros(-n);
    put(digits, k);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put(digits + 1, k - 1);
    }
    *p++ = 'e';
    int e = n - 1;
    *p++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
    if (e >= 10) *p++ = static_cast<char>('0' + e / 10 % 10);
    *p++ = static_cast<char>('0' + e % 10);
  }
  return p;
}

void AppendLayout(std::string& out, bool negative, const char* digits, int k, int n) {
  char text[kLayoutRoom];
  out.append(text, static_cast<std::size_t>(Layout(text, negative, digits, k, n) - text));
}

// Which road a literal takes to its canonical text.
enum class Road { kShort, kDouble };

// The digits of [from, to) without leading or trailing zeros.
struct Digits {
  const char* begin;
  const char* end;
};
Digits Trimmed(const char* from, const char* to) {
  while (from < to && *from == '0') ++from;
  while (to > from && to[-1] == '0') --to;
  return {from, to};
}

// Reads a grammar-checked literal of known parts; for the short road,
// fills out with its digits.
Road ReadNumber(std::string_view t, NumberParts parts, ShortNumber& out) {
  const char* const begin = t.data();
  const char* const end = begin + t.size();
  out.negative = *begin == '-';
  const char* const int_begin = begin + (out.negative ? 1 : 0);
  const char* const int_end = begin + parts.integer_end;
  const char* const frac_end = begin + parts.exponent_at;
  const char* const frac_begin = int_end < frac_end ? int_end + 1 : frac_end;
  long long exponent = 0;
  if (frac_end < end) {
    const char* p = frac_end + 1;
    const bool negative_exponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (end - p > 4) return Road::kDouble;  // beyond the short road's magnitudes
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;
  }
  // The significant digits: the integer part's when the fraction adds
  // none, else all from the first non-zero one of either part.
  const Digits frac = Trimmed(frac_begin, frac_end);
  Digits whole{int_begin, int_end};
  if (*int_begin == '0') {
    whole = {int_end, int_end};
  } else if (frac.begin == frac.end) {
    whole = Trimmed(int_begin, int_end);
  }
  if (whole.begin == whole.end && frac.begin == frac.end) {
    out.zero = true;
    out.count = 0;
    out.as_written = t.size() == 1;  // "0"
    return Road::kShort;
  }
  // With a whole part, the fraction's leading zeros are digits too.
  const char* const frac_first = whole.begin != whole.end ? frac_begin : frac.begin;
  const long long whole_count = whole.end - whole.begin;
  const long long frac_count = frac.begin == frac.end ? 0 : frac.end - frac_first;
  const long long count = whole_count + frac_count;
  // value = 0.DIGITS x 10^point
  const long long point =
      (whole_count > 0 ? int_end - int_begin : -static_cast<long long>(frac.begin - frac_begin)) + exponent;
  // Up to 15 digits, well inside the normal doubles, survive the round
  // trip through a double and so are the shortest digits of that double;
  // so are the digits of an integer below 2^53, which a double holds
  // exactly with neighbours at most 1 apart.
  const bool short_digits = count <= 15 && point > -290 && point < 290;
  const bool exact_integer = count == 16 && point == 16;
  if (!short_digits && !exact_integer) return Road::kDouble;
  out.zero = false;
  out.count = static_cast<int>(count);
  out.point = static_cast<int>(point);
  // Without an exponent the layout gives the literal back unless it has
  // over 21 integer digits, its fraction ends in a zero or the value is
  // below 0.000001; its digits are then not needed.
  out.as_written =
      frac_end == end && point <= 21 && (frac_begin == frac_end || (frac_end[-1] != '0' && point > -6));
  if (out.as_written && !exact_integer) return Road::kShort;
  std::memcpy(out.digits, whole.begin, static_cast<std::size_t>(whole_count));
  std::memcpy(out.digits + whole_count, frac_first, static_cast<std::size_t>(frac_count));
  if (exact_integer && std::memcmp(out.digits, "9007199254740992", 16) >= 0) return Road::kDouble;
  return Road::kShort;
}

// The nearest double of a grammar-checked literal, when finite.
std::optional<double> NearestDouble(std::string_view t) {
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return ParseNumberText(t);  // out of range: underflow reads as zero
}

}  // namespace

bool FindNumberParts(std::string_view t, NumberParts& parts) {
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_begin = i;
  const std::size_t int_digits = digits();
  if (int_digits == 0 || (t[int_begin] == '0' && int_digits > 1)) return false;
  parts.integer_end = i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  parts.exponent_at = i;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

bool ReadShortNumber(std::string_view t, ShortNumber& out) {
  NumberParts parts;
  return FindNumberParts(t, parts) && ReadNumber(t, parts, out) == Road::kShort;
}

void AppendFiniteDouble(std::string& out, double d) {
  if (d == 0) {
    out.push_back('0');
    return;
  }
  char buf[kLayoutRoom];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf is [-]D[.DDD]e(+|-)XX with the shortest round-trip digits.
  char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char* e = p + 1;
  char* digits = p;
  if (*e == '.') {
    // The first digit moved onto the point makes the digits one run.
    e[0] = p[0];
    digits = e;
    while (*e != 'e') ++e;
  }
  int k = static_cast<int>(e - digits);
  const bool negative_exponent = e[1] == '-';
  int exponent = 0;
  for (const char* q = e + 2; q < r.ptr; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;
  while (k > 1 && digits[k - 1] == '0') --k;
  AppendLayout(out, negative, digits, k, exponent + 1);
}

bool AppendNumberLiteral(std::string& out, std::string_view literal, NumberParts parts) {
  ShortNumber s;
  if (ReadNumber(literal, parts, s) == Road::kShort) {
    if (s.as_written) {
      out.append(literal);
    } else if (s.zero) {
      out.push_back('0');
    } else {
      AppendLayout(out, s.negative, s.digits, s.count, s.point);
    }
    return true;
  }
  std::optional<double> d = NearestDouble(literal);
  if (!d) return false;
  AppendFiniteDouble(out, *d);
  return true;
}

bool AppendNumberLiteral(std::string& out, std::string_view literal) {
  NumberParts parts;
  return FindNumberParts(literal, parts) && AppendNumberLiteral(out, literal, parts);
}

bool FiniteNumberLiteral(std::string_view literal, NumberParts parts) {
  ShortNumber s;
  return ReadNumber(literal, parts, s) == Road::kShort || NearestDouble(literal).has_value();
}

bool FiniteNumberLiteral(std::string_view literal) {
  NumberParts parts;
  return FindNumberParts(literal, parts) && FiniteNumberLiteral(literal, parts);
}

}  // namespace korvex::modelconfig::internal
