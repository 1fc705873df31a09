// Construction of the application from the command line's Config.
#pragma once

#include <memory>

#include "app/app.h"
#include "base/result.h"

namespace korvex::app {

// Settles the listen address, the paths, the router executable and the
// manager's own identity, then wires the services that exist in this build.
// Failure texts: "resolve manager paths", "resolve router sidecar path",
// "resolve manager executable", "inspect manager process identity".
Result<std::unique_ptr<App>> New(bool simplify, Config config);

// Until the lifecycle manager is wired in: watches the parent (validating it
// at once and every poll interval) and, as no router can have been started,
// answers every stop with ROUTER_NOT_FOUND.
std::shared_ptr<LifecycleService> NewParentWatchLifecycle(process::Identity parent,
                                                          std::chrono::milliseconds poll_interval);

}  // namespace korvex::app
