// The default launch operations of the lifecycle manager: opening a session
// log, the detached command-line router and the desktop router in a
// kill-on-close job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file.h"
#include "platform/router_launch.h"

namespace korvex::lifecycle {

// The session log opened for appending (created 0600 when missing).
Result<platform::File> OpenLogFile(const std::string& path);

// Starts the command-line owner's router detached: the program with args,
// ChildEnv of the manager's environment, stdin from the null device,
// stdout and stderr straight into the session log. The manager's copy of
// the log is closed before returning; the router is never waited for.
// Returns its process ID.
Result<std::int64_t> Start(const std::string& router_path, const std::vector<std::string>& args,
                           const std::string& session_log_path);

// Starts the desktop router in a kill-on-close job with exactly env; its
// stdout and stderr reach sink through one pipe.
Result<std::unique_ptr<platform::JobProcess>> LaunchForeground(const std::string& router_path,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& env,
                                                               platform::OutputSink sink);

}  // namespace korvex::lifecycle
