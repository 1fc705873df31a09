/*
 * Builds the InspectSteps table that inspection runs on the host system. StepsFor visits the
 * platform's occupant-calls variant to bind the owner lookup and service lookup for that kind of
 * system, Windows services or /proc with cgroups. It then fills the steps both kinds share. Native
 * builds those steps once from NativeOccupantCalls and keeps them, and the exported entry points
 * all read that shared copy. Process errors from the platform pass through MapProcessError.
 */
#include "occupant/native.h"

#include <variant>

#include "occupant/errors.h"
#include "platform/listener_table.h"
#include "platform/process.h"
#include "process/process.h"

namespace korvex::occupant {

namespace {

// In two calls without retry on Windows: a table that changes while it is
// read names no holder.
Result<std::string> ReadTable(const ContextPtr& ctx, platform::ListenerFamily family) {
  return platform::ReadTCPListenerTable(ctx, family);
}

// The owner lookup and the services of one kind of system.
void BindKind(const platform::ServiceManagerCalls& calls, InspectSteps& s) {
  // The owner comes from the Windows table read by ReadTable, and a port given as a name is
  // resolved with LookupTCPService.
  s.PIDOwner = [](const ContextPtr& ctx, std::string_view listen) {
    return PIDOwnerFromWindowsTable(ctx, listen, ReadTable, platform::LookupTCPService);
  };
  // calls is captured by value, so the step stays valid after StepsFor's argument is gone.
  s.Services = [calls](std::int64_t pid) -> Result<ServiceSet> {
    ServiceManagerOps ops{calls.Open, calls.Enumerate, calls.Close};
    KORVEX_ASSIGN_OR_RETURN(std::vector<std::string> names, WindowsServicesForPID(pid, ops));
    return ServiceSet{kKindWindowsService, kScopeSystem, std::move(names)};
  };
}

void BindKind(const platform::ProcCalls& calls, InspectSteps& s) {
  s.PIDOwner = [calls](const ContextPtr& ctx, std::string_view listen) {
    // Reads /proc/net text and resolves the socket inode owner through calls.SocketHolders.
    return PIDOwnerFromProcNetTCP(ctx, listen, ReadTable, calls.SocketHolders, platform::LookupTCPService);
  };
  s.Services = [calls](std::int64_t pid) -> Result<ServiceSet> {
    // A cgroup read error returns at once; otherwise the unit comes from the cgroup text.
    KORVEX_ASSIGN_OR_RETURN(std::string cgroup, calls.ReadCgroup(pid));
    return SystemdUnitFromCgroup(cgroup);
  };
}

const InspectSteps& Native() {
  // A function-local static is built on the first call, with initialization safe across threads.
  // Later calls reuse it.
  static const InspectSteps steps = StepsFor(platform::NativeOccupantCalls());
  return steps;
}

}  // namespace

Result<std::int64_t> InspectPIDOwnerNative(const ContextPtr& ctx, std::string_view listen) {
  return Native().PIDOwner(ctx, listen);
}

InspectSteps StepsFor(const platform::OccupantCalls& calls) {
  InspectSteps s;
  // std::visit picks the BindKind overload for whichever alternative calls holds.
  std::visit([&s](const auto& kind) { BindKind(kind, s); }, calls);
  s.ServicesSession = [](std::int64_t pid) -> Result<bool> {
    Result<bool> in = platform::InServicesSession(pid);
    // Only the error is mapped; a successful bool passes through as it is.
    if (!in.ok()) return MapProcessError(in.error());
    return in;
  };
  s.ProcessUser = platform::ProcessUserID;
  s.CurrentUser = CurrentUserNative;
  s.Inspect = process::Inspect;
  s.Preflight = [](std::int64_t pid) { return MapProcessError(platform::PreflightTerminate(pid)); };
  return s;
}

// Returns a copy, so a caller can replace steps without changing the shared ones.
InspectSteps NativeSteps() { return Native(); }

Result<Target> InspectNative(const ContextPtr& ctx, std::string_view listen) {
  return InspectTarget(ctx, listen, Native());
}

bool SupportsPIDOnlyNative() { return true; }

Error SignalPIDNative(std::int64_t pid) {
  // Always sends kKill.
  return MapProcessError(platform::SignalProcess(pid, platform::ProcessSignal::kKill));
}

Result<std::string> CurrentUserNative() { return platform::CurrentUserID(); }

}  // namespace korvex::occupant
