#include "app/new.h"

#include "base/path.h"
#include "metadata/metadata.h"
#include "platform/process.h"
#include "process/process.h"

namespace korvex::app {

namespace {

LifecycleError RouterNotFound() {
  return LifecycleError{kRouterNotFound, "router not found", korvex::Error::New("no router is recorded")};
}

class ParentWatchLifecycle : public LifecycleService {
 public:
  ParentWatchLifecycle(process::Identity parent, std::chrono::milliseconds poll)
      : parent_(std::move(parent)), poll_(poll) {}

  std::optional<LifecycleError> MonitorParent(const ContextPtr& ctx) override {
    if (!parent_.Complete()) {
      return LifecycleError{protocol::kInvalidParams, "complete parent identity is required", korvex::Error()};
    }
    for (;;) {
      process::Validation v = process::Validate(parent_, parent_.Executable);
      if (v.status != process::Status::kGenuine || v.error) return Stop(Background());
      if (!ctx->SleepFor(poll_)) return std::nullopt;
    }
  }

  std::optional<LifecycleError> Stop(const ContextPtr&) override { return RouterNotFound(); }

 private:
  process::Identity parent_;
  std::chrono::milliseconds poll_;
};

}  // namespace

std::shared_ptr<LifecycleService> NewParentWatchLifecycle(process::Identity parent,
                                                          std::chrono::milliseconds poll_interval) {
  return std::make_shared<ParentWatchLifecycle>(std::move(parent), poll_interval);
}

Result<std::unique_ptr<App>> New(bool /*simplify*/, Config config) {
  if (config.ListenAddr.empty()) config.ListenAddr = kDefaultListenAddr;
  if (config.Paths.DesktopDataDir.empty()) {
    Result<paths::Paths> resolved = paths::Resolve();
    if (!resolved.ok()) return korvex::Error::New("resolve manager paths");
    config.Paths = *resolved;
  }
  if (!config.RouterPath.empty()) {
    Result<std::string> abs = platform::AbsolutePath(config.RouterPath);
    if (!abs.ok()) return korvex::Error::WithCause("resolve router sidecar path", abs.error());
    config.RouterPath = path::native::Clean(*abs);
  } else {
    Result<std::string> def = DefaultRouterPath();
    if (!def.ok()) return def.error();
    config.RouterPath = *def;
  }
  if (config.ManagerIdentity.PID == 0) {
    Result<process::Identity> self = process::Inspect(platform::CurrentProcessId());
    if (!self.ok()) return korvex::Error::WithCause("inspect manager process identity", self.error());
    config.ManagerIdentity = *self;
  }
  Dependencies deps;
  deps.info = metadata::Info;
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.lifecycle = NewParentWatchLifecycle(config.ParentIdentity, std::chrono::milliseconds(100));
  return App::NewWithDependencies(std::move(config), std::move(deps));
}

}  // namespace korvex::app
