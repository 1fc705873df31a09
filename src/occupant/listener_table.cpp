/*
 * Turns a "host:port" listen text into an IPv4 loopback address and port, and finds the one
 * process that listens there from the OS listener tables. The platform decoders turn raw Windows
 * tables or /proc text into rows, and any decoder error becomes ErrOccupantIdentityUnavailable.
 * IPv6 rows join the IPv4 ones through IPv4View, so a dual-stack listener is weighed like an IPv4
 * one. The Windows entry points decode and then select in one call. The /proc decoders only return
 * rows, and callers pass those to SelectListenerOwner themselves.
 */
#include "occupant/listener_table.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/unicode.h"
#include "occupant/errors.h"
#include "platform/socket.h"

namespace korvex::occupant {

namespace {

// Dotted decimal, four parts of 1..3 digits without leading zeros.
bool ParseDotted(std::string_view s, std::array<std::uint8_t, 4>& out) {
  // Each pass takes one part and the dot after it. Parts one to three need a following dot, and
  // the fourth must end the text. For "1.2.3", pass 2 finds no dot and fails; for "1.2.3.4.5",
  // pass 3 still sees a dot and fails.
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
    // On the last part end equals s.size(), so only end is removed; removing end + 1 would run
    // past the text.
    s.remove_prefix(end == s.size() ? end : end + 1);
  }
  return true;
}

bool ParseIPv4(std::string_view host, std::array<std::uint8_t, 4>& out) {
  if (ParseDotted(host, out)) return true;
  // The IPv4-mapped IPv6 spellings: "::ffff:a.b.c.d" and the long form.
  for (std::string_view prefix : {std::string_view("::ffff:"), std::string_view("0:0:0:0:0:ffff:")}) {
    // The text must be longer than the prefix, so a bare prefix is not taken. Once a prefix
    // matches, only its remainder is parsed and no other spelling is tried.
    if (host.size() > prefix.size() && unicode::EqualFoldASCII(host.substr(0, prefix.size()), prefix)) {
      return ParseDotted(host.substr(prefix.size()), out);
    }
  }
  return false;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view listen, PortLookup lookup) {
  std::string host, port;
  if (platform::SplitHostPort(listen, &host, &port)) return ErrOccupantIdentityUnavailable;
  ListenAddress out;
  if (!ParseIPv4(unicode::TrimSpace(host), out.Addr) || out.Addr[0] != 127) return ErrOccupantIdentityUnavailable;
  unsigned long value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port counts as decimal only when from_chars uses every character; "80x" stops early and
  // falls to the next branch.
  if (!port.empty() && r.ec == std::errc() && r.ptr == port.data() + port.size()) {
    // Values above 65535 are rejected rather than cut to 16 bits; 65536 would otherwise wrap to 0.
    if (value > 65535) return ErrOccupantIdentityUnavailable;
    out.Port = static_cast<std::uint16_t>(value);
  } else if (lookup != nullptr && !port.empty() && port.find_first_of("0123456789") != 0) {
    out.Port = lookup(port);
  }
  // Port 0 ends up here whether it was written as "0", was an unknown name, or had no lookup
  // function.
  if (out.Port == 0) return ErrOccupantIdentityUnavailable;
  return out;
}

Result<std::vector<ListenerRow>> DecodeWindowsTCPTable(std::span<const std::uint8_t> table) {
  Result<std::vector<ListenerRow>> rows = platform::DecodeTCP4OwnerPIDTable(table);
  if (!rows.ok()) return ErrOccupantIdentityUnavailable;
  return rows;
}

Result<std::vector<ListenerRow6>> DecodeWindowsTCP6Table(std::span<const std::uint8_t> table) {
  Result<std::vector<ListenerRow6>> rows = platform::DecodeTCP6OwnerPIDTable(table);
  if (!rows.ok()) return ErrOccupantIdentityUnavailable;
  return rows;
}

Result<std::vector<ListenerRow>> DecodeProcNetTCP(std::string_view text) {
  // kFail makes one malformed line fail the whole text instead of skipping that line.
  Result<std::vector<ListenerRow>> rows = platform::DecodeProcNetTCP4(text, platform::MalformedLine::kFail);
  if (!rows.ok()) return ErrOccupantIdentityUnavailable;
  return rows;
}

Result<std::vector<ListenerRow6>> DecodeProcNetTCP6(std::string_view text) {
  Result<std::vector<ListenerRow6>> rows = platform::DecodeProcNetTCP6(text, platform::MalformedLine::kFail);
  if (!rows.ok()) return ErrOccupantIdentityUnavailable;
  return rows;
}

std::vector<ListenerRow> IPv4View(const std::vector<ListenerRow6>& rows) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  constexpr std::array<std::uint8_t, 16> kAny6{};
  std::vector<ListenerRow> view;
  for (const ListenerRow6& row : rows) {
    const bool any = row.LocalAddr == kAny6;
    if (!any && !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), row.LocalAddr.begin())) continue;
    ListenerRow v4;
    v4.Listening = row.Listening;
    std::copy(row.LocalAddr.begin() + 12, row.LocalAddr.end(), v4.LocalAddr.begin());  // :: gives 0.0.0.0
    v4.LocalPort = row.LocalPort;
    v4.Owner = row.Owner;
    view.push_back(v4);
  }
  return view;
}

Result<std::uint64_t> SelectListenerOwner(const std::vector<ListenerRow>& rows, const ListenAddress& want) {
  // Port 0 can match nothing useful, so it fails before the scan.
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

Result<std::uint64_t> SelectListenerOwner(const std::vector<ListenerRow>& rows, const std::vector<ListenerRow6>& rows6,
                                          const ListenAddress& want) {
  // A listener in both tables, once as an IPv4 row and once as a mapped row, counts as two matches
  // and fails.
  std::vector<ListenerRow> all = rows;
  const std::vector<ListenerRow> view = IPv4View(rows6);
  all.insert(all.end(), view.begin(), view.end());
  return SelectListenerOwner(all, want);
}

Result<std::uint64_t> SelectTCP4ListenerOwner(std::span<const std::uint8_t> table, const ListenAddress& want) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<ListenerRow> rows, DecodeWindowsTCPTable(table));
  return SelectListenerOwner(rows, want);
}

Result<std::uint64_t> SelectTCPListenerOwner(std::span<const std::uint8_t> table4, std::span<const std::uint8_t> table6,
                                             const ListenAddress& want) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<ListenerRow> rows, DecodeWindowsTCPTable(table4));
  KORVEX_ASSIGN_OR_RETURN(std::vector<ListenerRow6> rows6, DecodeWindowsTCP6Table(table6));
  return SelectListenerOwner(rows, rows6, want);
}

}  // namespace korvex::occupant
