// Which process holds the listening TCP socket behind an address: the check,
// from the operating system's side, that a loopback peer is the process it
// claims to be.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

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

}  // namespace korvex::platform
