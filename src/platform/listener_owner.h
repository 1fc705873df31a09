// Which process holds the TCP socket behind an address: the listening one,
// or the accepting end of one connection. The check, from the operating
// system's side, that a loopback peer is the process it claims to be. Where
// several sockets listen on one port (SO_REUSEPORT on Linux, a Windows
// socket without exclusive use), who listens tells nothing about who
// accepted a given connection; only the connection's own row does.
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
  kOwned,     // pid holds a socket asked about
  kNotOwned,  // such sockets exist, and pid holds none of them
  kUnknown,   // the system does not tell (no socket found, no owner reported, no access)
};

// address is a numeric "host:port" as dialled; a listener bound to the
// wildcard address of the port counts as serving it. Linux: the LISTEN
// entries of /proc/net/tcp and tcp6, matched by socket inode against the
// links under /proc/<pid>/fd. Windows: the owning process of the listener
// rows of the extended TCP tables (an owner of 0, as Wine reports, tells
// nothing).
Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid);

// peer and local are the two ends of a connection this process dialled, as
// numeric "host:port" (Conn::RemoteAddress and Conn::LocalAddress); the
// sockets asked about are those whose own end is peer and whose other end
// is local, that is the accepting end, in whatever state. Linux: the rows of
// /proc/net/tcp and tcp6 with their inodes, as above (a socket no
// descriptor holds any more has inode 0 and tells nothing). Windows: the
// owning process of the TCP_TABLE_OWNER_PID_CONNECTIONS rows. A connection
// still waiting in the listener's queue may have no holder yet: ask once
// the peer has answered on it.
Result<ListenerOwnership> AcceptingEndOwnedBy(std::string_view peer, std::string_view local, std::int64_t pid);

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

// The owners of the rows, not listening, whose local end is peer and whose
// remote end is local; an IPv4 pair is also looked for in its mapped form
// among the IPv6 rows (a dual-stack listener accepted it), and an IPv6 pair
// only there. Ends of different families have no rows.
std::vector<std::uint64_t> AcceptingEndOwners(const NumericAddress& peer, const NumericAddress& local,
                                              const std::function<std::vector<TCP4ListenerRow>()>& rows4,
                                              const std::function<std::vector<TCP6ListenerRow>()>& rows6);

// AcceptingEndOwners over this system's connection tables, read as above.
std::vector<std::uint64_t> AcceptingEndOwners(const NumericAddress& peer, const NumericAddress& local);

// The verdict when the owners are PIDs: pid among them is kOwned; none, or
// an owner of 0 among them, kUnknown; otherwise kNotOwned.
ListenerOwnership OwnershipByPID(const std::vector<std::uint64_t>& owners, std::int64_t pid);

}  // namespace detail

}  // namespace korvex::platform
