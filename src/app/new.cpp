#include "app/new.h"

#include "app/occupant_wiring.h"
#include "app/router_wiring.h"
#include "base/path.h"
#include "metadata/metadata.h"
#include "platform/process.h"
#include "preset/preset.h"
#include "process/process.h"
#include "trustedrouter/listener.h"

namespace korvex::app {

Result<std::unique_ptr<App>> New(bool simplify, Config config) {
  // The preset is loaded here so that a broken build value ends the start;
  // its users arrive with the Agent service.
  if (auto preset = preset::Load(); !preset.ok()) return preset.error();
  if (config.ListenAddr.empty()) config.ListenAddr = kDefaultListenAddr;
  Result<trustedrouter::Listener> listener = trustedrouter::NormalizeListener(config.ListenAddr);
  if (!listener.ok()) return listener.error();
  // The causes below are dropped on purpose: only the step is reported.
  if (config.Paths.DesktopDataDir.empty()) {
    Result<paths::Paths> resolved = paths::Resolve();
    if (!resolved.ok()) return korvex::Error::New("resolve manager paths");
    config.Paths = *resolved;
  }
  if (!config.RouterPath.empty()) {
    Result<std::string> abs = platform::AbsolutePath(config.RouterPath);
    if (!abs.ok()) return korvex::Error::New("resolve router sidecar path");
    config.RouterPath = path::native::Clean(*abs);
  } else {
    Result<std::string> def = DefaultRouterPath();
    if (!def.ok()) return korvex::Error::New("resolve manager executable");
    config.RouterPath = *def;
  }
  if (config.ManagerIdentity.PID == 0) {
    Result<process::Identity> self = process::Inspect(platform::CurrentProcessId());
    if (!self.ok()) return korvex::Error::New("inspect manager process identity");
    config.ManagerIdentity = *self;
  }

  RouterWiring router = NewRouterWiring(config, *listener);
  Dependencies deps;
  deps.info = metadata::Info;
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.lifecycle = router.lifecycle;
  deps.router = router.router;
  deps.occupant = NewOccupantHandlers(config, *listener, router.discoverer);
  deps.discoverStatus = [d = router.discoverer](const ContextPtr& ctx) { return d->DiscoverStatus(ctx); };
  deps.trusted = NewCoordinator(config, *listener, simplify, router);
  return App::NewWithDependencies(std::move(config), std::move(deps));
}

}  // namespace korvex::app
