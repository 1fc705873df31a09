#include "app/router_wiring.h"

#include "metadata/metadata.h"

namespace korvex::app {

LifecycleError toLifecycleError(const lifecycle::Error& err) {
  return LifecycleError{err.Code, err.Message(), err.Err};
}

std::optional<LifecycleError> ManagerCoreLifecycle::MonitorParent(const ContextPtr& ctx) {
  std::optional<lifecycle::Error> err = manager_->MonitorParent(ctx);
  if (!err) return std::nullopt;
  return toLifecycleError(*err);
}

std::optional<LifecycleError> ManagerCoreLifecycle::Stop(const ContextPtr& ctx) {
  std::optional<lifecycle::Error> err = manager_->Stop(ctx);
  if (!err) return std::nullopt;
  return toLifecycleError(*err);
}

RouterWiring NewRouterWiring(const Config& config, const trustedrouter::Listener& listener) {
  RouterWiring w;

  discovery::Config dc;
  dc.BaseURL = listener.RouterBaseURL;
  dc.DesktopStatePath = config.Paths.DesktopStateFile;
  dc.CLIStatePath = config.Paths.CLIStateFile;
  dc.SessionID = config.DesktopSession;
  dc.InstallationID = config.InstallationID;
  dc.PackageGeneration = config.PackageGeneration;
  w.discoverer = std::make_shared<discovery::Discoverer>(discovery::Discoverer::New(std::move(dc)));

  // Every component records and compares the normalised authority, so that
  // the manager recognises the router it recorded itself.
  lifecycle::Config lc;
  lc.RouterPath = config.RouterPath;
  lc.ListenAddr = listener.Authority;
  lc.DesktopStatePath = config.Paths.DesktopStateFile;
  lc.CLIStatePath = config.Paths.CLIStateFile;
  lc.DesktopLockPath = config.Paths.DesktopLockFile;
  lc.DesktopLogPath = config.Paths.DesktopLogFile;
  lc.CLILogPath = config.Paths.CLILogFile;
  lc.SessionID = config.DesktopSession;
  lc.ManagerIdentity = config.ManagerIdentity;
  lc.ParentIdentity = config.ParentIdentity;
  lc.InstallationID = config.InstallationID;
  lc.PackageGeneration = config.PackageGeneration;
  lc.RecentOutputBytes = kRecentOutputBytes;
  lifecycle::Dependencies ld;
  ld.Discover = [d = w.discoverer](const ContextPtr& ctx, std::string_view owner) {
    return d->DiscoverStartupStatus(ctx, owner);
  };
  w.manager = lifecycle::Manager::New(std::move(lc), std::move(ld));
  w.lifecycle = std::make_shared<ManagerCoreLifecycle>(w.manager);

  RouterDependencies rd;
  rd.discoverStatus = [d = w.discoverer](const ContextPtr& ctx) { return d->DiscoverStatus(ctx); };
  rd.discoverHealth = [d = w.discoverer](const ContextPtr& ctx) { return d->Discover(ctx); };
  rd.lifecycle = std::make_shared<ManagerRouterLifecycle>(w.manager);
  rd.now = [] { return std::chrono::system_clock::now(); };
  rd.routerPath = config.RouterPath;
  rd.paths = config.Paths;
  w.router = std::make_shared<RouterHandlers>(std::move(rd));
  return w;
}

bool desktopEligible(const Config& config) {
  if (config.DesktopSession.empty() || !config.ParentIdentity.Complete()) return false;
  process::Validation v = process::Validate(config.ParentIdentity, config.ParentIdentity.Executable);
  return !v.error && v.status == process::Status::kGenuine;
}

std::shared_ptr<trustedrouter::Coordinator> NewCoordinator(const Config& config, const trustedrouter::Listener& listener,
                                                           bool simplify, const RouterWiring& wiring) {
  auto c = std::make_shared<trustedrouter::Coordinator>();
  c->Listener = listener;
  c->DeploymentID = std::string(metadata::DeploymentID());
  c->ProtocolVersion = std::string(metadata::kManagementProtocolVersion);
  c->Discover = [d = wiring.discoverer](const ContextPtr& ctx) { return d->DiscoverStatus(ctx); };
  c->Start = [m = wiring.manager](const ContextPtr& ctx, std::string_view owner) { return m->Start(ctx, owner); };
  c->Channel.Simplify = simplify;
  c->DesktopEligible = [config] { return desktopEligible(config); };
  if (wiring.router) c->AbsentStartOK = [router = wiring.router] { return router->absentStartOK(); };
  return c;
}

}  // namespace korvex::app
