// Windows owner-PID TCP tables built byte by byte, for the tests of their
// decoders and of what callers select from them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvex::platform::tables_for_tests {

inline void PutLE(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The port word as Windows stores it: network order in its first two bytes.
inline std::uint32_t PortWord(std::uint16_t port, std::uint16_t high = 0) {
  return static_cast<std::uint32_t>(port >> 8) | (static_cast<std::uint32_t>(port & 0xFF) << 8) |
         (static_cast<std::uint32_t>(high) << 16);
}

// One row of the IPv6 table. Its scopes and remote fields hold values of
// their own, so a decoder that reads them in place of the local ones shows.
struct Row6 {
  std::array<std::uint8_t, 16> addr;
  std::uint32_t port_word;
  std::uint32_t state;
  std::uint32_t pid;
};

// The IPv6 TCP_TABLE_OWNER_PID_LISTENER layout: local address, scope, port
// word, remote address, scope, remote port word, state, PID; a count of -1
// is the number of rows.
inline std::vector<std::uint8_t> Table6(const std::vector<Row6>& rows, int count = -1) {
  constexpr std::array<std::uint8_t, 16> kRemote{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::vector<std::uint8_t> b;
  PutLE(b, count < 0 ? static_cast<std::uint32_t>(rows.size()) : static_cast<std::uint32_t>(count));
  for (const Row6& r : rows) {
    b.insert(b.end(), r.addr.begin(), r.addr.end());
    PutLE(b, 7);  // scope
    PutLE(b, r.port_word);
    b.insert(b.end(), kRemote.begin(), kRemote.end());
    PutLE(b, 9);
    PutLE(b, PortWord(0xBEEF));
    PutLE(b, r.state);
    PutLE(b, r.pid);
  }
  return b;
}

}  // namespace korvex::platform::tables_for_tests
