// The router part of application construction: discovery, the lifecycle
// manager and the router handlers, made from the completed Config and the
// normalised listen address, and the adapter through which the application
// core reaches the lifecycle manager.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/lifecycle_service.h"
#include "app/router_handlers.h"
#include "discovery/discovery.h"
#include "lifecycle/manager.h"
#include "trustedrouter/coordinator.h"
#include "trustedrouter/listener.h"

namespace korvex::app {

// The lifecycle manager as the router methods see it.
class ManagerRouterLifecycle : public RouterLifecycle {
 public:
  explicit ManagerRouterLifecycle(std::shared_ptr<lifecycle::Manager> manager) : manager_(std::move(manager)) {}
  std::string LogPath() override { return manager_->LogPath(); }
  lifecycle::StartOutcome MigrateLegacy(const ContextPtr& ctx) override { return manager_->MigrateLegacy(ctx); }
  std::string RecentOutput() override { return manager_->RecentOutput(); }
  lifecycle::ReclaimOutcome Reclaim() override { return manager_->Reclaim(); }
  lifecycle::StartOutcome Start(const ContextPtr& ctx, std::string_view owner) override {
    return manager_->Start(ctx, owner);
  }
  std::optional<lifecycle::Error> Stop(const ContextPtr& ctx) override { return manager_->Stop(ctx); }
  std::shared_ptr<lifecycle::ExitReports> UnexpectedExit() override { return manager_->UnexpectedExit(); }

 private:
  std::shared_ptr<lifecycle::Manager> manager_;
};

// The lifecycle manager as the application core sees it (parent watch and
// session-close stop).
class ManagerCoreLifecycle : public LifecycleService {
 public:
  explicit ManagerCoreLifecycle(std::shared_ptr<lifecycle::Manager> manager) : manager_(std::move(manager)) {}
  std::optional<LifecycleError> MonitorParent(const ContextPtr& ctx) override;
  std::optional<LifecycleError> Stop(const ContextPtr& ctx) override;

 private:
  std::shared_ptr<lifecycle::Manager> manager_;
};

// A lifecycle failure as the application core sees it.
LifecycleError toLifecycleError(const lifecycle::Error& err);

// Bytes of recent output the lifecycle manager keeps.
inline constexpr std::int64_t kRecentOutputBytes = 262144;

struct RouterWiring {
  std::shared_ptr<discovery::Discoverer> discoverer;
  std::shared_ptr<lifecycle::Manager> manager;
  // For Dependencies::lifecycle of the application core.
  std::shared_ptr<LifecycleService> lifecycle;
  // The seven router methods; RouterHandlers::Register adds them to the
  // handler table, and absentStartOK is the coordinator's AbsentStartOK.
  std::shared_ptr<RouterHandlers> router;
};

// Makes discovery (on listener's base URL), the lifecycle manager (on its
// authority, with the discoverer's start-up classification) and the router
// handlers from a Config whose paths, router path and identities are
// settled. Cannot fail.
RouterWiring NewRouterWiring(const Config& config, const trustedrouter::Listener& listener);

// The trusted router coordinator over the wiring's discoverer and lifecycle
// manager, with the router handlers' absent-start permission and the
// desktop eligibility of the configured session.
std::shared_ptr<trustedrouter::Coordinator> NewCoordinator(const Config& config, const trustedrouter::Listener& listener,
                                                           bool simplify, const RouterWiring& wiring);

// Whether the manager serves a desktop session whose parent, as the command
// line names it, validates as genuine against its own executable; asked
// anew at each call.
bool desktopEligible(const Config& config);

}  // namespace korvex::app
