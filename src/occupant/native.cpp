#include "occupant/native.h"

#include "occupant/errors.h"
#include "platform/listener_table.h"
#include "platform/occupant.h"
#include "platform/process.h"
#include "platform/target.h"
#include "process/process.h"

namespace korvex::occupant {

namespace {

// IPv4 only, in two calls without retry on Windows: a table that changes
// while it is read names no holder.
Result<std::string> ReadTCP4Table(const ContextPtr& ctx) {
  return platform::ReadTCPListenerTable(ctx, platform::ListenerFamily::kV4);
}

Result<ServiceSet> ServicesOf(std::int64_t pid) {
#if defined(_WIN32)
  ServiceManagerOps ops{platform::OpenServiceManager, platform::EnumerateServiceProcesses,
                        platform::CloseServiceManager};
  KORVEX_ASSIGN_OR_RETURN(std::vector<std::string> names, WindowsServicesForPID(pid, ops));
  return ServiceSet{kKindWindowsService, kScopeSystem, std::move(names)};
#else
  KORVEX_ASSIGN_OR_RETURN(std::string cgroup, platform::ReadProcessCgroup(pid));
  return SystemdUnitFromCgroup(cgroup);
#endif
}

}  // namespace

Result<std::int64_t> InspectPIDOwnerNative(const ContextPtr& ctx, std::string_view listen) {
#if defined(_WIN32)
  return PIDOwnerFromWindowsTable(ctx, listen, ReadTCP4Table, platform::LookupTCPService);
#else
  return PIDOwnerFromProcNetTCP(ctx, listen, ReadTCP4Table, platform::SocketInodeHolders,
                                platform::LookupTCPService);
#endif
}

InspectSteps NativeSteps() {
  InspectSteps s;
  s.PIDOwner = InspectPIDOwnerNative;
  s.Services = ServicesOf;
  s.ServicesSession = [](std::int64_t pid) -> Result<bool> {
    Result<bool> in = platform::InServicesSession(pid);
    if (!in.ok()) return MapProcessError(in.error());
    return in;
  };
  s.ProcessUser = platform::ProcessUserID;
  s.CurrentUser = CurrentUserNative;
  s.Inspect = process::Inspect;
  s.Preflight = [](std::int64_t pid) { return MapProcessError(platform::PreflightTerminate(pid)); };
  return s;
}

Result<Target> InspectNative(const ContextPtr& ctx, std::string_view listen) {
  return InspectTarget(ctx, listen, NativeSteps());
}

bool SupportsPIDOnlyNative() { return true; }

Error SignalPIDNative(std::int64_t pid) {
  return MapProcessError(platform::SignalProcess(pid, platform::ProcessSignal::kKill));
}

Result<std::string> CurrentUserNative() { return platform::CurrentUserID(); }

}  // namespace korvex::occupant
