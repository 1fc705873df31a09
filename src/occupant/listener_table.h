// Finding the one process that listens on an IPv4 loopback address, from
// the OS's tables of TCP listeners, IPv4 and IPv6 (a dual-stack listener
// takes IPv4 addresses too): the address check, the table decoders (the
// Windows owner-PID tables, Linux's /proc/net/tcp and tcp6) held to this
// component's strict rules, and the selection they share. Pure computation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/listener_table.h"

namespace korvex::occupant {

// An IPv4 loopback address to look up.
struct ListenAddress {
  std::array<std::uint8_t, 4> Addr{};  // network order
  std::uint16_t Port = 0;
};

// A decimal port text, or a service name known to the system; 0 when
// unknown.
using PortLookup = std::uint16_t (*)(std::string_view name);

// Splits host and port; the host, trimmed of white space, must be an IPv4
// address (or its IPv4-mapped IPv6 form) in 127.0.0.0/8, and the port above
// 0. Anything else, IPv6 included: ErrOccupantIdentityUnavailable.
Result<ListenAddress> ParseListenAddress(std::string_view listen, PortLookup lookup);

// One row of an IPv4 (IPv6) listener table: its owner is a PID (Windows)
// or a socket inode (Linux).
using ListenerRow = platform::TCP4ListenerRow;
using ListenerRow6 = platform::TCP6ListenerRow;

// The Windows IPv4 owner-PID listener table (platform::DecodeTCP4OwnerPIDTable);
// a table shorter than its count: ErrOccupantIdentityUnavailable.
Result<std::vector<ListenerRow>> DecodeWindowsTCPTable(std::span<const std::uint8_t> table);

// The same for the IPv6 table (platform::DecodeTCP6OwnerPIDTable).
Result<std::vector<ListenerRow6>> DecodeWindowsTCP6Table(std::span<const std::uint8_t> table);

// The text of /proc/net/tcp (platform::DecodeProcNetTCP4); a single
// malformed line fails the table: ErrOccupantIdentityUnavailable.
Result<std::vector<ListenerRow>> DecodeProcNetTCP(std::string_view text);
// The same for /proc/net/tcp6 (platform::DecodeProcNetTCP6).
Result<std::vector<ListenerRow6>> DecodeProcNetTCP6(std::string_view text);

// The IPv6 rows as an IPv4 address sees them: a row on an IPv4-mapped
// address stands for that IPv4 address, and one on :: for 0.0.0.0, a
// wildcard listener, whether or not the socket also takes IPv4 (the table
// does not tell IPV6_V6ONLY). Every other IPv6 row holds no IPv4 address
// and is dropped.
std::vector<ListenerRow> IPv4View(const std::vector<ListenerRow6>& rows);

// Every row is looked at. Among listening rows on the wanted port: one on
// 0.0.0.0 fails, one on the wanted address gives its owner, a second such
// row or an owner of 0 fails (ErrOccupantIdentityUnavailable); rows on
// other addresses or ports are ignored. None: ErrOccupantNotFound.
Result<std::uint64_t> SelectListenerOwner(const std::vector<ListenerRow>& rows, const ListenAddress& want);

// SelectListenerOwner over the IPv4 rows and the IPv4View of the IPv6 ones.
Result<std::uint64_t> SelectListenerOwner(const std::vector<ListenerRow>& rows, const std::vector<ListenerRow6>& rows6,
                                          const ListenAddress& want);

// DecodeWindowsTCPTable then SelectListenerOwner: the owning PID.
Result<std::uint64_t> SelectTCP4ListenerOwner(std::span<const std::uint8_t> table, const ListenAddress& want);
// Both Windows tables decoded, then SelectListenerOwner over both.
Result<std::uint64_t> SelectTCPListenerOwner(std::span<const std::uint8_t> table4, std::span<const std::uint8_t> table6,
                                             const ListenAddress& want);

}  // namespace korvex::occupant
