// The application core: the configuration from the command line, the
// outside services behind narrow interfaces, the protocol server with one
// handler per method, and the serving session (protocol loop, parent
// monitor, session-close stop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics.h"
#include "agent/core/service.h"
#include "app/agent_detect_handler.h"
#include "app/agent_preview_handler.h"
#include "app/lifecycle_service.h"
#include "app/occupant_handlers.h"
#include "app/router_handlers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "paths/paths.h"
#include "platform/stdio.h"
#include "process/process.h"
#include "protocol/server.h"
#include "trustedrouter/coordinator.h"

namespace korvex::app {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:19099";

// Where Agent detection looks; empty means the defaults.
struct AgentDetectorSettings {
  std::string Home;
  std::function<std::optional<std::string>(std::string_view)> LookupEnv;
};

struct Config {
  // Router executable; empty means "korvex-router" beside the manager.
  std::string RouterPath;
  // Router listen address; empty means kDefaultListenAddr.
  std::string ListenAddr;
  // Desktop session; empty means the manager acts for the command-line owner.
  std::string DesktopSession;
  std::string InstallationID;
  std::int64_t PackageGeneration = 0;
  process::Identity ParentIdentity;
  // This manager's own process; empty means it is read at construction.
  process::Identity ManagerIdentity;
  // An empty DesktopDataDir means the paths are resolved at construction.
  paths::Paths Paths;
  AgentDetectorSettings AgentDetector;
  // Where the Agent warning line goes; null means nowhere. Not owned.
  platform::Writer* Stderr = nullptr;
};

// The outside operations. A missing one leaves its methods out of the
// handler table, so they answer "method is unavailable".
struct Dependencies {
  std::function<protocol::ManagerInfoResult()> info;
  std::shared_ptr<LifecycleService> lifecycle;
  std::function<std::chrono::system_clock::time_point()> now;
  // The seven router methods, over discovery and the lifecycle manager.
  std::shared_ptr<RouterHandlers> router;
  // The two occupant methods, over the occupant recovery service.
  std::shared_ptr<OccupantHandlers> occupant;
  // diagnostics.collect: discovery without health check (with info and detect).
  DiscoverFunc discoverStatus;
  // The trusted router coordinator (apikey.usage answers without it).
  std::shared_ptr<const trustedrouter::Service> trusted;
  // The Agent service (its writes may be disabled after a failed recovery).
  std::shared_ptr<agent::Service> agent;
  // The Agent service's detection, for agent.detect.
  AgentDetectFunc detect;
  // The Agent service's preview, for agent.preview.
  AgentPreviewFunc preview;
};

class App {
 public:
  // Copies both and builds the server over the handler table. Checks nothing.
  static std::unique_ptr<App> NewWithDependencies(Config config, Dependencies deps);

  // Runs the session: the protocol loop on in/out, beside it the parent
  // monitor when the parent identity is complete, then the session-close
  // stop for a desktop session. A reader that is a platform::ClosableReader
  // is closed by the monitor after parent loss, which ends the loop.
  korvex::Error Serve(const ContextPtr& ctx, platform::Reader& in, platform::Writer& out);

  const Config& config() const { return config_; }
  const Dependencies& deps() const { return deps_; }
  protocol::Server& server() { return server_; }

  // --- Handlers (each with the protocol Handler signature) ---
  protocol::Reply managerInfo(const ContextPtr& ctx, std::string_view params);

 private:
  App(Config config, Dependencies deps) : config_(std::move(config)), deps_(std::move(deps)) {}
  // The method-to-handler table: one entry per method whose services exist.
  protocol::HandlerTable BuildHandlers();

  Config config_;
  Dependencies deps_;
  protocol::Server server_;
  // The build's identity as encoded once by BuildHandlers: it never changes
  // while the manager runs.
  std::shared_ptr<const Result<std::string>> infoJSON_;
};

// The path of "korvex-router" (".exe" on Windows) in the directory of the
// running manager's own executable, or "resolve manager executable".
Result<std::string> DefaultRouterPath();

}  // namespace korvex::app
