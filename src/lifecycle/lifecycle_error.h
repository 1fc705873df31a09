// The lifecycle failure: the protocol code a failure maps to, its fixed
// message, and for a failed start the stage, whether a child was launched,
// its output tail and the OS error number of the cause.
//
// The class is lifecycle::Error; inside this namespace the general error
// value is always spelled korvex::Error. The sibling headers that name the
// general Error unqualified are included first so they never see this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lifecycle/child_env.h"
#include "lifecycle/launch.h"
#include "lifecycle/session_log.h"
#include "protocol/records.h"

namespace korvex::lifecycle {

// Where a start failed; empty for other failures.
using StartupStage = std::string;
inline constexpr const char* kStageStateReconcile = "state_reconcile";
inline constexpr const char* kStageLogDirectory = "log_directory";
inline constexpr const char* kStageLogOpen = "log_open";
inline constexpr const char* kStageProcessLaunch = "process_launch";
inline constexpr const char* kStageProcessExit = "process_exit";
inline constexpr const char* kStageProcessInspect = "process_inspect";
inline constexpr const char* kStageReadiness = "readiness";
inline constexpr const char* kStageIdentityValidate = "identity_validate";
inline constexpr const char* kStageStatePersist = "state_persist";

// The protocol codes lifecycle failures map to.
inline constexpr const char* kCodeInvalidParams = "INVALID_PARAMS";
inline constexpr const char* kCodeOperationTimeout = "OPERATION_TIMEOUT";
inline constexpr const char* kCodeRouterNotFound = "ROUTER_NOT_FOUND";
inline constexpr const char* kCodeRouterAlreadyRunning = "ROUTER_ALREADY_RUNNING";
inline constexpr const char* kCodeRouterStartFailed = "ROUTER_START_FAILED";
inline constexpr const char* kCodeRouterNotReady = "ROUTER_NOT_READY";
inline constexpr const char* kCodeRouterDegraded = "ROUTER_DEGRADED";
inline constexpr const char* kCodeRouterNotOwned = "ROUTER_NOT_OWNED";
inline constexpr const char* kCodeRouterStateStale = "ROUTER_STATE_STALE";
inline constexpr const char* kCodeRouterLegacyManaged = "ROUTER_LEGACY_MANAGED";
inline constexpr const char* kCodePortOccupied = "PORT_OCCUPIED";

class Error {
 public:
  protocol::ErrorCode Code;
  // The failure's message, a plain error of that text.
  korvex::Error Err;
  // A child was launched before the failure (desktop start only).
  bool Launched = false;
  // The launched child's output tail (desktop start only).
  std::string RecentOutput;
  StartupStage Stage;
  // The first OS error number in the cause's chain (errno on POSIX), 0 when none.
  std::uint64_t OSErrorCode = 0;

  // A failure without stage.
  static Error New(protocol::ErrorCode code, std::string message);
  // A staged failure: the message alone (the cause's text is dropped) and
  // the first OS error number found anywhere in the cause's chain.
  static Error Startup(StartupStage stage, protocol::ErrorCode code, std::string message,
                       const korvex::Error& cause = korvex::Error());

  // The message alone.
  const std::string& Message() const { return Err.Message(); }
  // "CODE: message".
  std::string Text() const;
};

}  // namespace korvex::lifecycle
