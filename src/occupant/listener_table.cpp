#include "occupant/listener_table.h"

#include <bit>
#include <charconv>
#include <string>

#include "base/unicode.h"
#include "occupant/errors.h"
#include "platform/socket.h"

namespace korvex::occupant {

namespace {

// Dotted decimal, four parts of 1..3 digits without leading zeros.
bool ParseDotted(std::string_view s, std::array<std::uint8_t, 4>& out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t end = s.find('.');
    if (i == 3) {
      if (end != std::string_view::npos) return false;
      end = s.size();
    } else if (end == std::string_view::npos) {
      return false;
    }
    const std::string_view part = s.substr(0, end);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    s.remove_prefix(end == s.size() ? end : end + 1);
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ParseIPv4(std::string_view host, std::array<std::uint8_t, 4>& out) {
  if (ParseDotted(host, out)) return true;
  // The IPv4-mapped IPv6 spellings: "::ffff:a.b.c.d" and the long form.
  for (std::string_view prefix : {std::string_view("::ffff:"), std::string_view("0:0:0:0:0:ffff:")}) {
    if (host.size() > prefix.size() && EqualFoldASCII(host.substr(0, prefix.size()), prefix)) {
      return ParseDotted(host.substr(prefix.size()), out);
    }
  }
  return false;
}

std::uint32_t LE32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

template <class T>
bool ParseHex(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view listen, PortLookup lookup) {
  std::string host, port;
  if (platform::SplitHostPort(listen, &host, &port)) return ErrOccupantIdentityUnavailable;
  ListenAddress out;
  if (!ParseIPv4(unicode::TrimSpace(host), out.Addr) || out.Addr[0] != 127) return ErrOccupantIdentityUnavailable;
  unsigned long value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && r.ec == std::errc() && r.ptr == port.data() + port.size()) {
    if (value > 65535) return ErrOccupantIdentityUnavailable;
    out.Port = static_cast<std::uint16_t>(value);
  } else if (lookup != nullptr && !port.empty() && port.find_first_of("0123456789") != 0) {
    out.Port = lookup(port);
  }
  if (out.Port == 0) return ErrOccupantIdentityUnavailable;
  return out;
}

Result<std::vector<ListenerRow>> DecodeWindowsTCPTable(std::span<const std::uint8_t> table) {
  constexpr std::size_t kRow = 24;
  if (table.size() < 4) return ErrOccupantIdentityUnavailable;
  const std::uint64_t count = LE32(table, 0);
  if (4 + count * kRow > table.size()) return ErrOccupantIdentityUnavailable;
  std::vector<ListenerRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + i * kRow;
    ListenerRow row;
    row.Listening = LE32(table, at) == 2;  // MIB_TCP_STATE_LISTEN
    for (std::size_t k = 0; k < 4; ++k) row.LocalAddr[k] = table[at + 4 + k];
    row.LocalPort = static_cast<std::uint16_t>((table[at + 8] << 8) | table[at + 9]);
    row.Owner = LE32(table, at + 20);
    rows.push_back(row);
  }
  return rows;
}

Result<std::vector<ListenerRow>> DecodeProcNetTCP(std::string_view text) {
  std::vector<ListenerRow> rows;
  bool header = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    std::string_view fields[10];
    std::size_t n = 0;
    while (n < 10) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t stop = line.find_first_of(" \t");
      if (stop == std::string_view::npos) stop = line.size();
      fields[n++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (n == 0) continue;  // a blank line
    if (n < 10) return ErrOccupantIdentityUnavailable;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    std::uint32_t addr = 0, state = 0;
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    if (colon != 8 || !ParseHex(local.substr(0, 8), addr) || local.size() != 13 ||
        !ParseHex(local.substr(9), port) || !ParseHex(fields[3], state)) {
      return ErrOccupantIdentityUnavailable;
    }
    const auto r = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (r.ec != std::errc() || r.ptr != fields[9].data() + fields[9].size()) return ErrOccupantIdentityUnavailable;
    ListenerRow row;
    row.Listening = state == 0x0A;  // TCP_LISTEN
    // The kernel prints the network-order word as a host number, so its
    // bytes in host memory are the address bytes in network order.
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t shift = std::endian::native == std::endian::little ? 8 * k : 8 * (3 - k);
      row.LocalAddr[k] = static_cast<std::uint8_t>(addr >> shift);
    }
    row.LocalPort = port;
    row.Owner = inode;
    rows.push_back(row);
  }
  return rows;
}

Result<std::uint64_t> SelectListenerOwner(const std::vector<ListenerRow>& rows, const ListenAddress& want) {
  if (want.Port == 0) return ErrOccupantIdentityUnavailable;
  constexpr std::array<std::uint8_t, 4> kAny{};
  bool found = false;
  std::uint64_t owner = 0;
  for (const ListenerRow& row : rows) {
    if (!row.Listening || row.LocalPort != want.Port) continue;
    if (row.LocalAddr == kAny) return ErrOccupantIdentityUnavailable;
    if (row.LocalAddr != want.Addr) continue;
    if (found || row.Owner == 0) return ErrOccupantIdentityUnavailable;
    found = true;
    owner = row.Owner;
  }
  if (!found) return ErrOccupantNotFound;
  return owner;
}

Result<std::uint64_t> SelectTCP4ListenerOwner(std::span<const std::uint8_t> table, const ListenAddress& want) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<ListenerRow> rows, DecodeWindowsTCPTable(table));
  return SelectListenerOwner(rows, want);
}

}  // namespace korvex::occupant
