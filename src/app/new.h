// Construction of the application from the command line's Config.
#pragma once

#include <memory>

#include "app/app.h"
#include "base/result.h"

namespace korvex::app {

// Loads the built-in preset, settles the listen address, the paths, the
// router executable and the manager's own identity, then wires discovery,
// the lifecycle manager and the router methods. Failure texts: the preset's
// and the listener's own errors, "resolve manager paths", "resolve router
// sidecar path", "resolve manager executable", "inspect manager process
// identity".
Result<std::unique_ptr<App>> New(bool simplify, Config config);

}  // namespace korvex::app
