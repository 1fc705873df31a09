#include "app/new.h"

#include "agent/journal/new_service.h"
#include "app/occupant_wiring.h"
#include "agent/lastapplied/service_detect.h"
#include "app/router_wiring.h"
#include "base/path.h"
#include "metadata/metadata.h"
#include "platform/boot_clock.h"
#include "platform/process.h"
#include "preset/preset.h"
#include "process/process.h"
#include "trustedrouter/listener.h"

namespace korvex::app {

namespace {

// The boot's start as the managers of this user keep it, beside the
// desktop data they share.
constexpr const char* kBootClockFileName = "boot-clock.txt";

}  // namespace

Result<std::unique_ptr<App>> New(bool simplify, Config config) {
  Result<std::optional<modelconfig::Config>> preset = preset::Load();
  if (!preset.ok()) return preset.error();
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
  // Every manager of the user, of either owner, reaches the desktop data
  // directory. Without the file this manager keeps to its own reading of
  // the boot's start, which still holds for its own records.
  (void)platform::UseBootClockFile(path::native::Join({config.Paths.DesktopDataDir, kBootClockFileName}));
  config.ParentIdentity = process::AnchorLaunchIdentity(config.ParentIdentity);
  if (config.ManagerIdentity.PID == 0) {
    Result<process::Identity> self = process::Inspect(platform::CurrentProcessId());
    if (!self.ok()) return korvex::Error::New("inspect manager process identity");
    config.ManagerIdentity = *self;
  }

  // One Agent service for both owners; a failed recovery leaves it serving
  // with writes disabled.
  agent::NewServiceResult agents = agent::NewService(
      path::native::Join({config.Paths.DesktopDataDir, "agent-transactions"}),
      agent::DetectorSettings{config.AgentDetector.Home, config.AgentDetector.LookupEnv}, *preset, simplify);
  if (agents.service == nullptr) return korvex::Error::New("initialize Agent service");
  if (agents.error && config.Stderr != nullptr) {
    (void)config.Stderr->Write("manager: Agent transaction recovery failed; writes are disabled\n");
  }

  RouterWiring router = NewRouterWiring(config, *listener);
  Dependencies deps;
  deps.info = metadata::Info;
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.lifecycle = router.lifecycle;
  deps.router = router.router;
  deps.occupant = NewOccupantHandlers(config, *listener, router.discoverer, router.manager->Owned());
  deps.discoverStatus = [d = router.discoverer](const ContextPtr& ctx) { return d->DiscoverStatus(ctx); };
  deps.trusted = NewCoordinator(config, *listener, simplify, router);
  deps.agent = std::shared_ptr<agent::Service>(std::move(agents.service));
  // Detection runs without the request's context; its handler tests the
  // deadline afterwards.
  deps.detect = [service = deps.agent] { return agent::DetectService(*service, Background()); };
  deps.preview = [service = deps.agent](const ContextPtr& ctx, const agent::PreviewRequest& request) {
    return agent::RequestPreview(*service, ctx, request);
  };
  return App::NewWithDependencies(std::move(config), std::move(deps));
}

}  // namespace korvex::app
