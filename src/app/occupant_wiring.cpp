/*
 * Builds the occupant handlers and the protection checks that the recovery service consults before
 * offering a process for termination. A process is protected when this manager's own router set
 * holds it, or when either router state file records it. The files are reread on every check, so a
 * newly written record counts at once. NewOccupantHandlers gives the protection closures a copy of
 * the paths and a share of the owned set, and hands discovery's status lookup to the service.
 */
#include "app/occupant_wiring.h"

#include "occupant/service.h"
#include "process/process.h"
#include "state/router_state.h"

namespace korvex::app {

namespace {

// The two state files, desktop first; unreadable ones are skipped.
template <class Match>
bool AnyRecord(const paths::Paths& paths, Match match) {
  // An empty path and a file that fails to read are both skipped, so a corrupt desktop file cannot
  // hide a valid CLI record.
  for (const std::string* path : {&paths.DesktopStateFile, &paths.CLIStateFile}) {
    if (path->empty()) continue;
    Result<state::RouterState> record = state::Read(*path);
    if (record.ok() && match(*record)) return true;
  }
  return false;
}

}  // namespace

bool IsRecordedRouter(const paths::Paths& paths, const occupant::Identity& occupant) {
  return AnyRecord(paths, [&](const state::RouterState& r) {
    const process::Identity recorded{r.PID, r.ProcessStartedAt, r.ProcessExecutable};
    // A failed comparison counts as no match, never as protected.
    Result<bool> same = process::SameIdentity(occupant.Process, recorded);
    return same.ok() && *same;
  });
}

bool IsRecordedRouterPID(const paths::Paths& paths, std::int64_t pid) {
  // A non-positive PID never matches, and neither does a record holding one.
  if (pid <= 0) return false;
  return AnyRecord(paths, [&](const state::RouterState& r) { return r.PID > 0 && r.PID == pid; });
}

bool IsProtectedRouter(const paths::Paths& paths, const lifecycle::OwnedRouters* own,
                       const occupant::Identity& occupant) {
  // The owned set is checked first, so the state files are read only when it does not hold the
  // process.
  return (own != nullptr && own->Holds(occupant.Process)) || IsRecordedRouter(paths, occupant);
}

bool IsProtectedRouterPID(const paths::Paths& paths, const lifecycle::OwnedRouters* own, std::int64_t pid) {
  return (own != nullptr && own->HoldsPID(pid)) || IsRecordedRouterPID(paths, pid);
}

std::shared_ptr<OccupantHandlers> NewOccupantHandlers(const Config& config, const trustedrouter::Listener& listener,
                                                      std::shared_ptr<discovery::Discoverer> discoverer,
                                                      std::shared_ptr<const lifecycle::OwnedRouters> own) {
  occupant::Config oc;
  // The normalised authority, as the lifecycle manager records it.
  oc.ListenAddr = listener.Authority;
  // The desktop PID is set only when a desktop session is configured; otherwise it is 0.
  oc.DesktopPID = config.DesktopSession.empty() ? 0 : config.ParentIdentity.PID;
  oc.ManagerIdentity = config.ManagerIdentity;
  // The closures copy the paths and keep own alive through their share of it.
  oc.IsProtected = [paths = config.Paths, own](const occupant::Identity& id) {
    return IsProtectedRouter(paths, own.get(), id);
  };
  oc.IsProtectedPID = [paths = config.Paths, own](std::int64_t pid) { return IsProtectedRouterPID(paths, own.get(), pid); };
  occupant::Dependencies od;
  // The discoverer is moved into the closure, which keeps it alive as long as the service holds
  // the closure.
  od.Discover = [d = std::move(discoverer)](const ContextPtr& ctx) { return d->DiscoverStatus(ctx); };
  auto service = occupant::Service::New(std::move(oc), std::move(od));
  return std::make_shared<OccupantHandlers>(std::make_shared<RecoveryOccupantService>(std::move(service)));
}

}  // namespace korvex::app
