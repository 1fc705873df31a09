// The router failure latch: the record of a desktop router that failed to
// start or exited on its own, kept so that later router.status and
// router.logs can report it after the router is gone, and so that nothing
// silently starts a new router behind the client's back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/lifecycle_error.h"
#include "lifecycle/manager.h"
#include "process/process.h"
#include "protocol/records.h"
#include "state/router_state.h"

namespace korvex::app {

// A latched failure keeps at most this many lines.
inline constexpr long long kMaxFailureLines = 200;

inline constexpr const char* kFailedDuringStartup = "desktop-owned router failed during startup";
inline constexpr const char* kExitedUnexpectedly = "desktop-owned router exited unexpectedly";

struct RouterFailure {
  process::Identity identity;           // the exited router; empty for a start failure
  std::string lastError;                // one-line description
  std::vector<std::string> recentLogs;  // at most 200 redacted lines
  bool absentStartOK = false;           // may an absent router be started meanwhile
};

// "stage=<stage> code=<code>", then " os_error=<n>" when the error carries
// an OS error number; a stage outside the nine start-up stages reads
// "unknown".
std::string startupDiagnostic(const lifecycle::Error& err);

// A failure with the last 200 lines of the redacted output and
// absentStartOK false.
RouterFailure newRouterFailure(process::Identity identity, std::string last_error, std::string_view raw_output);

// The latch and the identity of the desktop router this manager last
// started or adopted, under one short-held lock that is never held while a
// service is called.
class FailureLatch {
 public:
  // reports gives the lifecycle manager's exit-report queue (or null).
  explicit FailureLatch(std::function<std::shared_ptr<lifecycle::ExitReports>()> reports)
      : reports_(std::move(reports)) {}

  // Drains pending exit reports without waiting. A report for another
  // router than the active one (when that identity is complete) is ignored;
  // any other latches "exited unexpectedly" and clears the active router.
  void captureUnexpectedExits();
  // Latches a failed desktop start or migration (the caller decides that it
  // launched a child or names a stage) and clears the active router.
  void latchStartupFailure(const lifecycle::Error& err);
  // After a successful desktop start, migration or reclaim: drains the
  // reports, makes the recorded router the active one, clears the latch.
  void clearFailureAfterStart(const state::RouterState& started);
  // state "start_failed", owner "desktop", the last error and a copy of the
  // latched lines; nullopt when nothing is latched.
  std::optional<protocol::RouterStatusResult> failedStatus();
  // The latched lines cut to limit (a staged failure keeps its diagnostic
  // line first, and then sets *diagnostic_first); nullopt when nothing is
  // latched.
  std::optional<std::vector<std::string>> failureLogLines(long long limit, bool* diagnostic_first = nullptr);
  // Whether an absent router may be started now (drains the reports first).
  bool absentStartOK();

  // For tests.
  std::optional<RouterFailure> latched();
  process::Identity active();

 private:
  std::function<std::shared_ptr<lifecycle::ExitReports>()> reports_;
  std::mutex failureMu_;
  std::optional<RouterFailure> failure_;  // failureMu_
  process::Identity active_;              // failureMu_
};

}  // namespace korvex::app
