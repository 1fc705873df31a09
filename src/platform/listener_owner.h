// Which process holds the listening TCP socket behind an address: the check,
// from the operating system's side, that a loopback peer is the process it
// claims to be.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/listener_table.h"
#include "platform/socket_address.h"

namespace korvex::platform {

enum class ListenerOwnership {
  kOwned,     // pid holds a listening socket that serves address
  kNotOwned,  // such sockets exist, and pid holds none of them
  kUnknown,   // the system does not tell (no listener found, no owner reported, no access)
};

// address is a numeric "host:port" as dialled; a listener bound to the
// wildcard address of the port counts as serving it. Linux: the LISTEN
// entries of /proc/net/tcp and tcp6, matched by socket inode against the
// links under /proc/<pid>/fd. Windows: the owning process of the listener
// rows of the extended TCP tables (an owner of 0, as Wine reports, tells
// nothing).
Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid);

namespace detail {

// The rules the backends share, over rows so that they are tested alike.

// The owners of the listening rows that serve want: for an IPv4 address the
// IPv4 rows on it or 0.0.0.0 and the IPv6 rows on its mapped form or ::
// (dual-stack listeners); for an IPv6 one only IPv6 rows, on it or ::. The
// IPv4 rows are asked for only for an IPv4 address.
std::vector<std::uint64_t> ServingListenerOwners(const NumericAddress& want,
                                                 const std::function<std::vector<TCP4ListenerRow>()>& rows4,
                                                 const std::function<std::vector<TCP6ListenerRow>()>& rows6);

// ServingListenerOwners over this system's own tables, each read with a few
// retries for a growing table: one that cannot be read, and a line that
// cannot be decoded, tell nothing.
std::vector<std::uint64_t> ServingListenerOwners(const NumericAddress& want);

// The verdict when the owners are PIDs: pid among them is kOwned; none, or
// an owner of 0 among them, kUnknown; otherwise kNotOwned.
ListenerOwnership OwnershipByPID(const std::vector<std::uint64_t>& owners, std::int64_t pid);

}  // namespace detail

}  // namespace korvex::platform
