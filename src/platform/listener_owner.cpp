#include "platform/listener_owner.h"

#include <algorithm>

#include "platform/target.h"

namespace korvex::platform::detail {

namespace {

// A table may grow while it is read: the check is worth a few tries.
constexpr ListenerTableRead kRetryGrowing{4, 1024};

template <class Row>
std::vector<Row> ReadRows(ListenerFamily family,
                          Result<std::vector<Row>> (*windows)(std::span<const std::uint8_t>),
                          Result<std::vector<Row>> (*proc)(std::string_view, MalformedLine)) {
  Result<std::string> table = ReadTCPListenerTable(Background(), family, kRetryGrowing);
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
  const decltype(Row::LocalAddr) any{};
  for (const Row& row : rows) {
    if (row.Listening && row.LocalPort == port && (row.LocalAddr == want || row.LocalAddr == any)) {
      owners.push_back(row.Owner);
    }
  }
}

}  // namespace

std::vector<std::uint64_t> ServingListenerOwners(const NumericAddress& want,
                                                 const std::function<std::vector<TCP4ListenerRow>()>& rows4,
                                                 const std::function<std::vector<TCP6ListenerRow>()>& rows6) {
  std::vector<std::uint64_t> owners;
  std::array<std::uint8_t, 16> want6 = want.Bytes;
  if (want.Family == IpFamily::kV4) {
    std::array<std::uint8_t, 4> want4{};
    std::copy_n(want.Bytes.begin(), 4, want4.begin());
    Collect(rows4(), want4, want.Port, owners);
    want6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, want4[0], want4[1], want4[2], want4[3]};
  }
  Collect(rows6(), want6, want.Port, owners);
  return owners;
}

std::vector<std::uint64_t> ServingListenerOwners(const NumericAddress& want) {
  return ServingListenerOwners(
      want, [] { return ReadRows(ListenerFamily::kV4, DecodeTCP4OwnerPIDTable, DecodeProcNetTCP4); },
      [] { return ReadRows(ListenerFamily::kV6, DecodeTCP6OwnerPIDTable, DecodeProcNetTCP6); });
}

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
