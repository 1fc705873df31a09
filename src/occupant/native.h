// The inspection and termination operations of the running OS, as the
// recovery service's defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "occupant/inspect.h"
#include "occupant/target.h"
#include "platform/occupant.h"

namespace korvex::occupant {

// The steps of InspectTarget over one kind of system's calls: with the
// service manager's, the owner-PID TCP tables and the services it lists;
// with /proc's, /proc/net/tcp and tcp6 with the socket's holder and the
// process's systemd unit. The listener tables are this system's own either
// way.
InspectSteps StepsFor(const platform::OccupantCalls& calls);
// StepsFor this system's own calls.
InspectSteps NativeSteps();

// InspectTarget with NativeSteps.
Result<Target> InspectNative(const ContextPtr& ctx, std::string_view listen);
// The PID of the single listener on the IPv4 address listen, IPv4-mapped
// IPv6 listeners included.
Result<std::int64_t> InspectPIDOwnerNative(const ContextPtr& ctx, std::string_view listen);
// Termination by PID alone is supported.
bool SupportsPIDOnlyNative();
// Terminates the process (exit code 1 on Windows, SIGKILL elsewhere): a
// refusal is ErrOccupantPermissionDenied, a process that is gone
// process::ErrProcessNotFound.
Error SignalPIDNative(std::int64_t pid);
// The user this manager runs as.
Result<std::string> CurrentUserNative();

}  // namespace korvex::occupant
