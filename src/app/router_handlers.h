// The seven router methods: router.status, router.start,
// router.migrate_legacy, router.stop, router.health, router.version and
// router.logs. They check their parameters, ask discovery or the lifecycle
// manager, keep the failure latch up to date and answer fixed codes and
// messages; the services' own texts never reach a client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/failure_latch.h"
#include "base/context.h"
#include "discovery/discovery.h"
#include "lifecycle/lifecycle_error.h"
#include "lifecycle/manager.h"
#include "paths/paths.h"
#include "protocol/records.h"
#include "protocol/server.h"
#include "state/router_state.h"

namespace korvex::app {

// What the router methods need of the lifecycle manager (a fake in tests).
class RouterLifecycle {
 public:
  virtual ~RouterLifecycle() = default;
  virtual std::string LogPath() = 0;
  virtual lifecycle::StartOutcome MigrateLegacy(const ContextPtr& ctx) = 0;
  virtual std::string RecentOutput() = 0;
  virtual lifecycle::ReclaimOutcome Reclaim() = 0;
  virtual lifecycle::StartOutcome Start(const ContextPtr& ctx, std::string_view owner) = 0;
  virtual std::optional<lifecycle::Error> Stop(const ContextPtr& ctx) = 0;
  // The exit-report queue, or null.
  virtual std::shared_ptr<lifecycle::ExitReports> UnexpectedExit() = 0;
};

using DiscoverFunc = std::function<discovery::Result(const ContextPtr& ctx)>;

struct RouterDependencies {
  DiscoverFunc discoverStatus;  // classification without health check
  DiscoverFunc discoverHealth;  // with the health check
  std::shared_ptr<RouterLifecycle> lifecycle;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string routerPath;  // absolute
  paths::Paths paths;
};

// Method names.
inline constexpr const char* kMethodRouterStatus = "router.status";
inline constexpr const char* kMethodRouterStart = "router.start";
inline constexpr const char* kMethodRouterMigrateLegacy = "router.migrate_legacy";
inline constexpr const char* kMethodRouterStop = "router.stop";
inline constexpr const char* kMethodRouterHealth = "router.health";
inline constexpr const char* kMethodRouterVersion = "router.version";
inline constexpr const char* kMethodRouterLogs = "router.logs";

// Lines answered by router.logs without a limit (or with 0), and the most.
inline constexpr long long kDefaultLogLines = 200;
inline constexpr long long kMaxLogLines = 1000;

// The lifecycle error table: the code with its fixed message; a code not in
// the table is ROUTER_START_FAILED "router operation failed".
protocol::Error mapLifecycleError(std::string_view code);

// The discovery error table for router.health (with_health) and
// router.version; nullopt where the handler goes on.
std::optional<protocol::Error> discoveryError(const discovery::Result& result, bool with_health);

// SIDECAR_MISSING when nothing exists at path; SIDECAR_INVALID when it is
// not a regular file after following links or cannot be examined.
std::optional<protocol::Error> validateSidecar(const std::string& path);

// state from the owner, owner, listen_addr and pid of the record.
protocol::RouterStatusResult statusFromState(const state::RouterState& record);

// "desktop_owned", "external_compatible" and "degraded" describe a running
// router.
bool isRunningClassification(std::string_view classification);

class RouterHandlers {
 public:
  explicit RouterHandlers(RouterDependencies deps);

  protocol::Reply routerStatus(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerStart(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerMigrateLegacy(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerStop(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerHealth(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerVersion(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerLogs(const ContextPtr& ctx, std::string_view params);

  // Whether an absent router may be started now: the trusted-router
  // coordinator's AbsentStartOK.
  bool absentStartOK() { return latch_.absentStartOK(); }
  FailureLatch& latch() { return latch_; }

  // Adds the seven methods to the table, each bound to the shared object so
  // that the table keeps it alive.
  static void Register(const std::shared_ptr<RouterHandlers>& handlers, protocol::HandlerTable& table);

 private:
  RouterDependencies deps_;
  FailureLatch latch_;
};

}  // namespace korvex::app
