#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/listener_owner.h"
#include "platform/listener_table.h"
#include "platform/process.h"
#include "platform/socket_address_bsd.h"

namespace korvex::platform {

Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid) {
  detail::NumericAddress want;
  KORVEX_TRY(detail::ResolveNumericAddress(address, &want));
  const std::vector<std::uint64_t> inodes = detail::ServingListenerOwners(want);
  if (inodes.empty()) return ListenerOwnership::kUnknown;
  Result<bool> held = ProcessHoldsSocket(
      pid, [&inodes](std::uint64_t inode) { return std::find(inodes.begin(), inodes.end(), inode) != inodes.end(); });
  if (!held.ok()) {
    // A process that is gone holds nothing; one we may not look into tells nothing.
    return held.error().Is(ErrProcessNotFound) ? ListenerOwnership::kNotOwned : ListenerOwnership::kUnknown;
  }
  return *held ? ListenerOwnership::kOwned : ListenerOwnership::kNotOwned;
}

}  // namespace korvex::platform
