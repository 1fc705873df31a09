// Construction of the application from the command line's Config.
#pragma once

#include <memory>

#include "app/app.h"
#include "base/result.h"

namespace korvex::app {

// Loads the built-in preset, settles the listen address, the paths, the
// router executable and the manager's own identity, then makes the Agent
// service, one discoverer, the lifecycle manager, the occupant service and
// the trusted router coordinator, and serves every method over them.
// Failure texts: the preset's and the listener's own errors, "resolve
// manager paths", "resolve router sidecar path", "resolve manager
// executable", "inspect manager process identity", "initialize Agent
// service". A failed Agent recovery is no failure: the warning line goes to
// config.Stderr and writes stay disabled.
Result<std::unique_ptr<App>> New(bool simplify, Config config);

}  // namespace korvex::app
