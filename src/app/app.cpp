/*
 * Builds the manager's protocol server from whichever outside services were supplied, and runs one
 * serving session over it. NewWithDependencies has BuildHandlers fill the method table, which also
 * encodes the manager.info answer once into infoJSON_ for managerInfo to share. Serve runs the
 * protocol loop on the caller's thread. When the parent identity is complete and a lifecycle
 * service exists, a monitor thread runs beside it. Both sides record their outcome in one
 * MonitorState under a single mutex, and that outcome decides whether the session-close stop runs.
 */
#include "app/app.h"

#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "app/agent_cleanup_handler.h"
#include "app/agent_models_handler.h"
#include "app/agent_write_handler.h"
#include "app/usage_handler.h"
#include "base/path.h"
#include "json/encode.h"
#include "platform/target.h"

namespace korvex::app {

std::unique_ptr<App> App::NewWithDependencies(Config config, Dependencies deps) {
  std::unique_ptr<App> app(new App(std::move(config), std::move(deps)));
  // BuildHandlers runs on the constructed app before the server exists, because the handlers it
  // binds capture this and rely on the infoJSON_ it sets.
  app->server_ = protocol::NewServer(app->BuildHandlers());
  return app;
}

protocol::Reply App::managerInfo(const ContextPtr&, std::string_view params) {
  protocol::EmptyParams none;
  // Params other than an empty object, such as {"a":1}, are answered with the decode error instead
  // of the info.
  if (std::optional<protocol::Error> bad = protocol::DecodeParams(params, none)) return *bad;
  // A failed encoding is answered as an invalid result, as any other.
  if (!infoJSON_->ok()) return protocol::Reply::WithEncoder([encoded = infoJSON_] { return *encoded; });
  // The aliasing constructor shares ownership of infoJSON_ while pointing at the string inside the
  // Result, so every request reuses the one encoding.
  return protocol::Reply::Shared(std::shared_ptr<const std::string>(infoJSON_, &**infoJSON_));
}

namespace {

// The parent monitor's one result, handed over through a slot of capacity
// one. parent_lost is decided under the same lock as the serving loop's end,
// so the two cannot both claim the session.
struct MonitorState {
  std::mutex mu;
  std::condition_variable cv;
  bool serving_ended = false;
  bool has_result = false;
  std::optional<LifecycleError> err;
  bool parent_lost = false;
};

}  // namespace

korvex::Error App::Serve(const ContextPtr& ctx, platform::Reader& in, platform::Writer& out) {
  auto [serve_ctx, cancel] = WithCancel(ctx);

  std::shared_ptr<MonitorState> monitor;
  std::thread monitor_thread;
  if (config_.ParentIdentity.Complete() && deps_.lifecycle) {
    monitor = std::make_shared<MonitorState>();
    auto* closable = dynamic_cast<platform::ClosableReader*>(&in);
    // The thread keeps its own reference to the state; closable is null for a reader that cannot
    // be closed, and then parent loss only cancels the context.
    monitor_thread = std::thread([monitor, lifecycle = deps_.lifecycle, serve_ctx = serve_ctx, cancel = cancel,
                                  closable] {
      std::optional<LifecycleError> err = lifecycle->MonitorParent(serve_ctx);
      bool lost;
      {
        std::lock_guard<std::mutex> lk(monitor->mu);
        // Once the loop has ended or the context is done, MonitorParent's return is not taken as
        // parent loss, and the session stays with Serve.
        lost = !monitor->serving_ended && !serve_ctx->Done();
        monitor->err = std::move(err);
        monitor->parent_lost = lost;
        monitor->has_result = true;
        monitor->cv.notify_all();
      }
      if (!lost) return;
      cancel();
      // The protocol loop does not watch the context: end its input.
      if (closable != nullptr) closable->Close();
    });
  }

  korvex::Error serve_err = server_.Serve(serve_ctx, in, out);

  if (monitor) {
    std::lock_guard<std::mutex> lk(monitor->mu);
    // Set under the lock before cancel, so a monitor that returns because of that cancel sees
    // serving_ended and claims nothing.
    monitor->serving_ended = true;
  }
  cancel();

  if (monitor) {
    {
      std::unique_lock<std::mutex> lk(monitor->mu);
      // The cancel above ends a MonitorParent still watching; its result is awaited before the
      // join.
      monitor->cv.wait(lk, [&] { return monitor->has_result; });
    }
    monitor_thread.join();
    // After parent loss, the monitor's error alone decides the outcome, with any code counting as
    // failure; serve_err and the session-close stop are skipped.
    if (monitor->parent_lost) {
      if (monitor->err) return korvex::Error::New("parent-loss router cleanup failed");
      return korvex::Error();
    }
  }

  if (!config_.DesktopSession.empty()) {
    std::optional<LifecycleError> stop_err;
    if (deps_.lifecycle) {
      // Background carries no deadline, and serve_ctx is already cancelled at this point.
      stop_err = deps_.lifecycle->Stop(Background());
    }
    // A router that is already gone counts as stopped; any other Stop error fails the session.
    if (stop_err && stop_err->code != kRouterNotFound) {
      return korvex::Error::New("session-close router cleanup failed");
    }
  }
  return serve_err;
}

protocol::HandlerTable App::BuildHandlers() {
  // Later handler groups add their entries here, each only when the
  // services it calls exist.
  protocol::HandlerTable table;
  auto bind = [this](protocol::Reply (App::*op)(const ContextPtr&, std::string_view)) {
    return [this, op](const ContextPtr& ctx, std::string_view params) { return (this->*op)(ctx, params); };
  };
  if (deps_.info) {
    // Encoded once here; managerInfo is registered only together with it, so it never sees a null
    // infoJSON_.
    infoJSON_ = std::make_shared<const Result<std::string>>(json::Marshal(deps_.info(), json::WriteOptions{}));
    table["manager.info"] = bind(&App::managerInfo);
  }
  if (deps_.router) RouterHandlers::Register(deps_.router, table);
  if (deps_.occupant) OccupantHandlers::Register(deps_.occupant, table);
  // diagnostics.collect needs both info and discovery; detect is passed along even when empty.
  if (deps_.info && deps_.discoverStatus) {
    RegisterDiagnostics({deps_.info, deps_.discoverStatus, deps_.detect}, table);
  }
  registerUsage(deps_.trusted, table);
  if (deps_.detect) RegisterAgentDetect(deps_.detect, table);
  RegisterAgentModels(deps_.agent, deps_.trusted, table);
  if (deps_.agent) RegisterAgentPreview(deps_.preview, table);
  RegisterAgentWrite(deps_.agent, deps_.trusted, table);
  RegisterAgentCleanup(deps_.agent, table);
  return table;
}

Result<std::string> DefaultRouterPath() {
  Result<std::string> self = platform::OwnExecutablePath();
  if (!self.ok()) return korvex::Error::WithCause("resolve manager executable", self.error());
  // For example, an executable at /opt/k/korvex-router-manager gives /opt/k/korvex-router.
  return path::native::Join({path::native::Dir(*self), platform::kWindows ? "korvex-router.exe" : "korvex-router"});
}

}  // namespace korvex::app
