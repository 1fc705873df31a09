/*
 * Finds the process IDs that own TCP sockets matching an address, from the system's connection
 * tables. Windows tables and the proc text are decoded into rows. ServingListenerOwners collects
 * listening rows on the wanted port whose local address is the wanted one or the all-zero
 * wildcard. AcceptingEndOwners collects non-listening rows that are the other end of a given
 * connection. An IPv4 address is looked up in the IPv4 table as is, and in the IPv6 table in its
 * mapped form. OwnershipByPID reduces the collected owners to owned, not owned or unknown.
 */
#include "platform/listener_owner.h"

#include <algorithm>

#include "platform/target.h"

namespace korvex::platform::detail {

namespace {

// A table may grow while it is read: the check is worth a few tries.
constexpr ListenerTableRead kRetryGrowing{4, 1024};

using TableReader = Result<std::string> (*)(const ContextPtr&, ListenerFamily, const ListenerTableRead&);

// Any read or decode failure gives no rows, which OwnershipByPID then reports as unknown rather
// than not owned.
template <class Row>
std::vector<Row> ReadRows(TableReader read, ListenerFamily family,
                          Result<std::vector<Row>> (*windows)(std::span<const std::uint8_t>),
                          Result<std::vector<Row>> (*proc)(std::string_view, MalformedLine)) {
  Result<std::string> table = read(Background(), family, kRetryGrowing);
  if (!table.ok()) return {};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table->data());
  Result<std::vector<Row>> rows = kWindows ? windows(std::span<const std::uint8_t>(bytes, table->size()))
                                           : proc(*table, MalformedLine::kSkip);
  if (!rows.ok()) return {};
  return std::move(*rows);
}

template <class Row>
void Collect(const std::vector<Row>& rows, const decltype(Row::LocalAddr)& want, std::uint16_t port,
             std::vector<std::uint64_t>& owners) {
  // A value-initialized address is the all-zero wildcard of a socket bound to every address, so
  // that socket serves the wanted one too.
  const decltype(Row::LocalAddr) any{};
  for (const Row& row : rows) {
    if (row.Listening && row.LocalPort == port && (row.LocalAddr == want || row.LocalAddr == any)) {
      owners.push_back(row.Owner);
    }
  }
}

std::array<std::uint8_t, 16> Mapped(const NumericAddress& v4) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4.Bytes[0], v4.Bytes[1], v4.Bytes[2], v4.Bytes[3]};
}

template <std::size_t N>
std::array<std::uint8_t, N> Prefix(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

template <class Row>
void CollectAccepting(const std::vector<Row>& rows, const decltype(Row::LocalAddr)& peer, std::uint16_t peer_port,
                      const decltype(Row::LocalAddr)& local, std::uint16_t local_port,
                      std::vector<std::uint64_t>& owners) {
  for (const Row& row : rows) {
    // This matches the accepting end of our connection: its local end is our peer, and its remote
    // end is our local address.
    if (!row.Listening && row.LocalAddr == peer && row.LocalPort == peer_port && row.RemoteAddr == local &&
        row.RemotePort == local_port) {
      owners.push_back(row.Owner);
    }
  }
}

}  // namespace

std::vector<std::uint64_t> AcceptingEndOwners(const NumericAddress& peer, const NumericAddress& local,
                                              const std::function<std::vector<TCP4ListenerRow>()>& rows4,
                                              const std::function<std::vector<TCP6ListenerRow>()>& rows6) {
  std::vector<std::uint64_t> owners;
  // Addresses of different families cannot be the two ends of one connection. The empty result
  // reads as unknown.
  if (peer.Family != local.Family) return owners;
  std::array<std::uint8_t, 16> peer6 = peer.Bytes, local6 = local.Bytes;
  if (peer.Family == IpFamily::kV4) {
    CollectAccepting(rows4(), Prefix<4>(peer.Bytes), peer.Port, Prefix<4>(local.Bytes), local.Port, owners);
    peer6 = Mapped(peer);
    local6 = Mapped(local);
  }
  // The IPv6 table is always searched. For IPv4 the mapped forms catch dual-stack sockets that
  // show IPv4 ends this way.
  CollectAccepting(rows6(), peer6, peer.Port, local6, local.Port, owners);
  return owners;
}

std::vector<std::uint64_t> AcceptingEndOwners(const NumericAddress& peer, const NumericAddress& local) {
  return AcceptingEndOwners(
      peer, local,
      [] { return ReadRows(ReadTCPConnectionTable, ListenerFamily::kV4, DecodeTCP4OwnerPIDTable, DecodeProcNetTCP4); },
      [] { return ReadRows(ReadTCPConnectionTable, ListenerFamily::kV6, DecodeTCP6OwnerPIDTable, DecodeProcNetTCP6); });
}

std::vector<std::uint64_t> ServingListenerOwners(const NumericAddress& want,
                                                 const std::function<std::vector<TCP4ListenerRow>()>& rows4,
                                                 const std::function<std::vector<TCP6ListenerRow>()>& rows6) {
  std::vector<std::uint64_t> owners;
  std::array<std::uint8_t, 16> want6 = want.Bytes;
  if (want.Family == IpFamily::kV4) {
    Collect(rows4(), Prefix<4>(want.Bytes), want.Port, owners);
    want6 = Mapped(want);
  }
  Collect(rows6(), want6, want.Port, owners);
  return owners;
}

std::vector<std::uint64_t> ServingListenerOwners(const NumericAddress& want) {
  return ServingListenerOwners(
      want, [] { return ReadRows(ReadTCPListenerTable, ListenerFamily::kV4, DecodeTCP4OwnerPIDTable, DecodeProcNetTCP4); },
      [] { return ReadRows(ReadTCPListenerTable, ListenerFamily::kV6, DecodeTCP6OwnerPIDTable, DecodeProcNetTCP6); });
}

// Examples with pid 1234: {0, 1234} gives owned; {0, 99} gives unknown, since the 0 owner could be
// this process; {99} gives not owned; {} gives unknown.
ListenerOwnership OwnershipByPID(const std::vector<std::uint64_t>& owners, std::int64_t pid) {
  bool owned = false, unreported = false;
  for (std::uint64_t owner : owners) {
    if (owner == 0) unreported = true;
    if (static_cast<std::int64_t>(owner) == pid) owned = true;
  }
  if (owned) return ListenerOwnership::kOwned;
  if (owners.empty() || unreported) return ListenerOwnership::kUnknown;
  return ListenerOwnership::kNotOwned;
}

}  // namespace korvex::platform::detail
