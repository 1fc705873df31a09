// The occupant part of application construction: the recovery service on
// the normalised listen authority with discovery's status classification,
// and the protections that keep the routers recorded in either state file,
// the routers this manager launched or took over, the desktop application
// and the manager itself from ever being offered for termination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/occupant_handlers.h"
#include "discovery/discovery.h"
#include "lifecycle/owned_routers.h"
#include "occupant/target.h"
#include "trustedrouter/listener.h"

namespace korvex::app {

// Whether the occupant's process is the router recorded in the desktop or
// the command-line state file (pid, process_started_at,
// process_executable). Files that are missing or cannot be decoded, and
// comparison failures, match nothing. Read at each call.
bool IsRecordedRouter(const paths::Paths& paths, const occupant::Identity& occupant);

// Whether pid is above 0 and is the pid recorded in either state file.
bool IsRecordedRouterPID(const paths::Paths& paths, std::int64_t pid);

// The two protections of the recovery service: a recorded router, or one
// of this manager's own that still validates, whatever the files say (own
// may be null).
bool IsProtectedRouter(const paths::Paths& paths, const lifecycle::OwnedRouters* own,
                       const occupant::Identity& occupant);
bool IsProtectedRouterPID(const paths::Paths& paths, const lifecycle::OwnedRouters* own, std::int64_t pid);

// The occupant methods over a recovery service made from a Config whose
// paths and identities are settled, protecting the lifecycle manager's own
// routers too. Cannot fail.
std::shared_ptr<OccupantHandlers> NewOccupantHandlers(const Config& config, const trustedrouter::Listener& listener,
                                                      std::shared_ptr<discovery::Discoverer> discoverer,
                                                      std::shared_ptr<const lifecycle::OwnedRouters> own);

}  // namespace korvex::app
