// Numeric IP address text, parsed strictly by our own rules so that every
// platform accepts exactly the same spellings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvex::ip {

// Dotted decimal, four parts of 0..255, no leading zeros ("127.1" and
// "127.0.0.01" are refused).
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s);
// RFC 4291 text: up to eight groups of 1..4 hex digits, at most one "::",
// optionally ending in a dotted IPv4 address. No zone.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s);
// A numeric loopback address: 127/8, ::1, or 127/8 mapped into IPv6.
bool IsLoopback(std::string_view s);

}  // namespace korvex::ip
