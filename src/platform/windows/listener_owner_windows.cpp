/*
 * Resolves textual addresses to numeric form and reports whether a given process owns the matching
 * TCP socket. ListenerOwnedBy checks the serving listeners on one address. AcceptingEndOwnedBy
 * checks the accepting end of a connection, where the peer address is the accepting side and the
 * local address is the dialling side. Resolution failures return through KORVEX_TRY before any
 * owners are looked up.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/listener_owner.h"
#include "platform/socket_address_bsd.h"

namespace korvex::platform {

Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid) {
  detail::NumericAddress want;
  KORVEX_TRY(detail::ResolveNumericAddress(address, &want));
  return detail::OwnershipByPID(detail::ServingListenerOwners(want), pid);
}

Result<ListenerOwnership> AcceptingEndOwnedBy(std::string_view peer, std::string_view local, std::int64_t pid) {
  detail::NumericAddress accepting, dialling;
  KORVEX_TRY(detail::ResolveNumericAddress(peer, &accepting));
  KORVEX_TRY(detail::ResolveNumericAddress(local, &dialling));
  return detail::OwnershipByPID(detail::AcceptingEndOwners(accepting, dialling), pid);
}

}  // namespace korvex::platform
