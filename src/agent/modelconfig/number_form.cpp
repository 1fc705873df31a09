#include "agent/modelconfig/number_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "agent/modelconfig/canonical.h"

namespace korvex::modelconfig::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ECMAScript Number::toString of k significant digits with the decimal
// point after n of them (value = DIGITS x 10^(n-k)).
void AppendLayout(std::string& out, bool negative, const char* digits, int k, int n) {
  if (negative) out.push_back('-');
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    const int e = n - 1;
    out.push_back(e < 0 ? '-' : '+');
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
  }
}

}  // namespace

bool ReadShortNumber(std::string_view t, ShortNumber& out) {
  const char* p = t.data();
  const char* const end = p + t.size();
  out.negative = p < end && *p == '-';
  if (out.negative) ++p;
  if (p == end || !IsDigit(*p) || (*p == '0' && p + 1 < end && IsDigit(p[1]))) return false;
  // One pass over the mantissa: where its significant digits begin and
  // end, and where the decimal point stands.
  const char* first = nullptr;
  const char* last = nullptr;
  const char* dot = nullptr;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '1' && c <= '9') {
      if (first == nullptr) first = p;
      last = p + 1;
    } else if (c == '.' && dot == nullptr) {
      dot = p;
    } else if (c != '0') {
      break;
    }
  }
  if (dot != nullptr && (dot + 1 == p || !IsDigit(dot[1]))) return false;
  if (dot == nullptr) dot = p;
  long long exponent = 0;
  if (p < end) {
    if (*p != 'e' && *p != 'E') return false;
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    const char* const exp_begin = p;
    for (; p < end && IsDigit(*p); ++p) {
      if (p - exp_begin == 4) return false;
      exponent = exponent * 10 + (*p - '0');
    }
    if (p != end || p == exp_begin) return false;
    if (negative_exponent) exponent = -exponent;
  }
  if (first == nullptr) {
    out.zero = true;
    out.count = 0;
    return true;
  }
  const bool dot_inside = first < dot && dot < last;
  if ((last - first) - (dot_inside ? 1 : 0) > static_cast<long long>(sizeof out.digits)) return false;
  int count = 0;
  for (const char* q = first; q < last; ++q) {
    if (*q != '.') out.digits[count++] = *q;
  }
  out.zero = false;
  out.count = count;
  // value = 0.DIGITS x 10^point
  const long long point = (first < dot ? dot - first : -(first - dot - 1)) + exponent;
  // Well inside the normal doubles, where any 15 digits survive the round
  // trip through a double and so are the shortest digits of that double.
  if (point <= -290 || point >= 290) return false;
  out.point = static_cast<int>(point);
  return true;
}

void AppendFiniteDouble(std::string& out, double d) {
  if (d == 0) {
    out.push_back('0');
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf is [-]D[.DDD]e(+|-)XX with the shortest round-trip digits.
  const char* p = buf;
  const char* end = r.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[32];
  int k = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  while (k > 1 && digits[k - 1] == '0') --k;
  AppendLayout(out, negative, digits, k, exponent + 1);
}

bool CanonicalLiteral(std::string_view t) {
  // -?(0|[1-9][0-9]*)(\.[0-9]*[1-9])? of at most 15 significant digits,
  // "0." followed by at most five zeros, and not "-0": written as it is.
  const char* p = t.data();
  const char* const end = p + t.size();
  if (p < end && *p == '-') ++p;
  if (p == end) return false;
  const char* const int_begin = p;
  if (*p == '0') {
    ++p;
    if (p == end) return t.size() == 1;  // "0", not "-0"
  } else {
    while (p < end && IsDigit(*p)) ++p;
    if (p - int_begin > 15) return false;
  }
  if (p == end) return int_begin != p;
  if (*p != '.') return false;
  const char* const frac_begin = ++p;
  while (p < end && IsDigit(*p)) ++p;
  if (p != end || frac_begin == end || end[-1] == '0') return false;
  if (*int_begin != '0') return (end - int_begin) - 1 <= 15;
  const char* first = frac_begin;
  while (*first == '0') ++first;
  return first - frac_begin <= 5 && end - first <= 15;
}

bool AppendNumberLiteral(std::string& out, std::string_view literal) {
  ShortNumber s;
  if (ReadShortNumber(literal, s)) {
    if (s.zero) {
      out.push_back('0');
    } else {
      AppendLayout(out, s.negative, s.digits, s.count, s.point);
    }
    return true;
  }
  std::optional<double> d = ParseNumberText(literal);
  if (!d) return false;
  AppendFiniteDouble(out, *d);
  return true;
}

bool FiniteNumberLiteral(std::string_view literal) {
  ShortNumber s;
  return ReadShortNumber(literal, s) || ParseNumberText(literal).has_value();
}

}  // namespace korvex::modelconfig::internal
