#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/listener_owner.h"
#include "platform/listener_table.h"
#include "platform/process.h"
#include "platform/socket_address_bsd.h"

namespace korvex::platform {

namespace {

// Whether pid holds one of the socket inodes (0, a socket no descriptor
// holds, is no inode).
ListenerOwnership OwnershipByInode(std::vector<std::uint64_t> inodes, std::int64_t pid) {
  inodes.erase(std::remove(inodes.begin(), inodes.end(), 0), inodes.end());
  if (inodes.empty()) return ListenerOwnership::kUnknown;
  Result<bool> held = ProcessHoldsSocket(
      pid, [&inodes](std::uint64_t inode) { return std::find(inodes.begin(), inodes.end(), inode) != inodes.end(); });
  if (!held.ok()) {
    // A process that is gone holds nothing; one we may not look into tells nothing.
    return held.error().Is(ErrProcessNotFound) ? ListenerOwnership::kNotOwned : ListenerOwnership::kUnknown;
  }
  return *held ? ListenerOwnership::kOwned : ListenerOwnership::kNotOwned;
}

}  // namespace

Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid) {
  detail::NumericAddress want;
  KORVEX_TRY(detail::ResolveNumericAddress(address, &want));
  return OwnershipByInode(detail::ServingListenerOwners(want), pid);
}

Result<ListenerOwnership> AcceptingEndOwnedBy(std::string_view peer, std::string_view local, std::int64_t pid) {
  detail::NumericAddress accepting, dialling;
  KORVEX_TRY(detail::ResolveNumericAddress(peer, &accepting));
  KORVEX_TRY(detail::ResolveNumericAddress(local, &dialling));
  const std::vector<std::uint64_t> inodes = detail::AcceptingEndOwners(accepting, dialling);
  const ListenerOwnership held = OwnershipByInode(inodes, pid);
  if (held != ListenerOwnership::kNotOwned) return held;
  // The router may close its end between the read of the table and the look
  // at its descriptors: the socket then has no holder, not another one. Only
  // a socket still held once the table is read again is someone else's.
  const std::vector<std::uint64_t> again = detail::AcceptingEndOwners(accepting, dialling);
  const bool still_held = std::any_of(inodes.begin(), inodes.end(), [&again](std::uint64_t inode) {
    return inode != 0 && std::find(again.begin(), again.end(), inode) != again.end();
  });
  return still_held ? ListenerOwnership::kNotOwned : ListenerOwnership::kUnknown;
}

}  // namespace korvex::platform
