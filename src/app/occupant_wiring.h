// The occupant part of application construction: the recovery service on
// the normalised listen authority with discovery's status classification,
// and the protections that keep the routers recorded in either state file,
// the desktop application and the manager itself from ever being offered
// for termination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/occupant_handlers.h"
#include "discovery/discovery.h"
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

// The occupant methods over a recovery service made from a Config whose
// paths and identities are settled. Cannot fail.
std::shared_ptr<OccupantHandlers> NewOccupantHandlers(const Config& config, const trustedrouter::Listener& listener,
                                                      std::shared_ptr<discovery::Discoverer> discoverer);

}  // namespace korvex::app
