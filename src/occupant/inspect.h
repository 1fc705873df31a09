// The inspection of the process that holds the router's address: the owner
// lookup, then the services, session, user, identity and termination
// preflight of that process, each step over a replaceable operation so the
// flow is the same on every OS and testable with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "occupant/listener_table.h"
#include "occupant/services.h"
#include "occupant/target.h"
#include "process/process.h"

namespace korvex::occupant {

struct InspectSteps {
  // The PID of the single listener on the IPv4 address.
  std::function<Result<std::int64_t>(const ContextPtr& ctx, std::string_view listen)> PIDOwner;
  std::function<Result<ServiceSet>(std::int64_t pid)> Services;
  // Whether the process runs in the services session (Windows session 0).
  std::function<Result<bool>(std::int64_t pid)> ServicesSession;
  std::function<Result<std::string>(std::int64_t pid)> ProcessUser;
  std::function<Result<std::string>()> CurrentUser;
  std::function<Result<process::Identity>(std::int64_t pid)> Inspect;
  std::function<Error(std::int64_t pid)> Preflight;
};

// The holder of listen, with the caller's context tested after every step
// (its end: no target, ErrOccupantIdentityUnavailable). Only a context end
// and a holder that cannot be found or named give no target; a failure that
// concerns the process itself becomes the target's block reason:
//   services unreadable, services session or unreadable: "identity_unavailable";
//   services present: "service_managed" (with the supervisor when valid);
//   the holder's or this process's user unreadable, or the two differ:
//   "different_user" (termination by PID alone needs the same user);
//   the preflight refused: "insufficient_privilege"; failed otherwise:
//   "identity_unavailable".
// The target is "verified_identity" when the process identity is complete
// and names the PID, else "windows_pid_only".
Result<Target> InspectTarget(const ContextPtr& ctx, std::string_view listen, const InspectSteps& steps);

// A read of the OS's listener table of one family.
using ListenerTableReader = std::function<Result<std::string>(const ContextPtr&, platform::ListenerFamily)>;

// The owner lookup over the OS tables: the context tested first, the address
// checked, the IPv4 and then the IPv6 table read, the owner selected over
// both, the context tested again. Every failure but the address's own and
// ErrOccupantNotFound is ErrOccupantIdentityUnavailable.
Result<std::int64_t> PIDOwnerFromWindowsTable(const ContextPtr& ctx, std::string_view listen,
                                              const ListenerTableReader& read, PortLookup lookup);
// The same over /proc/net/tcp and tcp6, whose rows name a socket inode:
// exactly one process must hold it.
Result<std::int64_t> PIDOwnerFromProcNetTCP(
    const ContextPtr& ctx, std::string_view listen, const ListenerTableReader& read,
    const std::function<Result<std::vector<std::int64_t>>(const ContextPtr&, std::uint64_t)>& holders,
    PortLookup lookup);

}  // namespace korvex::occupant
