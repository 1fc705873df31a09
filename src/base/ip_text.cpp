/*
 * Parses numeric IP text into address bytes by hand. ParseIPv4 reads exactly four dotted decimal
 * parts. ParseIPv6 reads hex groups into 16 bytes, notes where "::" stood, and afterwards moves
 * the bytes that followed it to the end. A dotted tail is handed to ParseIPv4. IsLoopback tries
 * IPv4 first and then IPv6.
 */
#include "base/ip_text.h"

namespace korvex::ip {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    // At most three digits are read per part, so "1234.0.0.0" reads 123 and then finds '4' where a
    // dot is needed.
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    // Refuses an empty part, a value over 255 such as "256", and a leading zero such as "01"; a
    // lone "0" passes.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Trailing text is refused, e.g. "1.2.3.4.5".
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  size_t n = 0;  // bytes filled
  // A leading "::" is taken here because the loop expects a group before each colon; "::" alone
  // gives all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (n < 16) {
    size_t start = i;
    unsigned value = 0;
    // Up to five digits are read, so an overlong group fails as len > 4 instead of being split.
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 5) {
      value = value * 16 + static_cast<unsigned>(HexValue(s[i]));
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (n > 12) return std::nullopt;
      auto v4 = ParseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[n++] = b;
      i = s.size();
      break;
    }
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value & 0xff);
    if (i == s.size()) break;
    // A colon at the very end, e.g. "1::2:", is refused.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (ellipsis >= 0) {
    // Refuses "::" between eight full groups, such as "1:2:3:4::5:6:7:8".
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    size_t tail = n - static_cast<size_t>(ellipsis);
    size_t gap = 16 - n;
    for (size_t k = 0; k < tail; ++k) {
      // The copy runs from the last byte backwards so that overlapping ranges are safe. For
      // "1::2": n=4, ellipsis=2, so out[15]=out[3], out[14]=out[2], and bytes 2 to 13 are then
      // zeroed.
      out[15 - k] = out[static_cast<size_t>(ellipsis) + tail - 1 - k];
    }
    for (size_t k = 0; k < gap; ++k) out[static_cast<size_t>(ellipsis) + k] = 0;
  } else if (n != 16) {
    return std::nullopt;
  }
  return out;
}


bool IsLoopback(std::string_view s) {
  // Any dotted address whose first part is 127 counts as loopback.
  if (auto v4 = ParseIPv4(s)) return (*v4)[0] == 127;
  auto v6 = ParseIPv6(s);
  if (!v6) return false;
  const auto& b = *v6;
  for (size_t k = 0; k < 10; ++k) {
    if (b[k] != 0) return false;
  }
  // ::1, or an IPv4-mapped 127/8 address (::ffff:127.x.y.z).
  if (b[10] == 0 && b[11] == 0) {
    for (size_t k = 12; k < 15; ++k) {
      if (b[k] != 0) return false;
    }
    return b[15] == 1;
  }
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

}  // namespace korvex::ip
