// The readiness check every launch must pass: the launched PID answers
// "/version" with this build's deployment and protocol, and "/health" with
// "ok" or "degraded", before the start-up limit.
#include <chrono>

#include "httpclient/client.h"
#include "json/decode.h"
#include "json/tokenizer.h"
#include "lifecycle/manager.h"

namespace korvex::lifecycle {

namespace {

// GET under the caller's context; 200 and one JSON value decoded leniently
// (nothing after it is examined). Bodies are bounded by the client.
template <class T>
korvex::Error GetJSON(httpclient::Client& client, const ContextPtr& ctx, const std::string& url, T* out) {
  auto resp = client.Get(ctx, url);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return korvex::Error::New("router endpoint did not return success");
  json::Tokenizer tz(resp->body);
  return json::DecodeNext(tz, out, json::UnknownMembers::kIgnore);
}

}  // namespace

Verification verifyEndpoints(const ContextPtr& ctx, const std::string& base_url, std::int64_t pid,
                             const std::string& deployment_id, const std::string& protocol_version) {
  httpclient::Options options;
  options.timeout = std::chrono::seconds(1);
  options.max_body_bytes = 65536;
  auto client = httpclient::NewClient(options);
  Verification v;
  if ((v.Err = GetJSON(*client, ctx, base_url + "/version", &v.Version))) return v;
  if (v.Version.PID != pid || v.Version.DeploymentID != deployment_id ||
      v.Version.ManagementProtocolVersion != protocol_version) {
    v.Err = korvex::Error::New("router metadata does not match launched child");
    return v;
  }
  if ((v.Err = GetJSON(*client, ctx, base_url + "/health", &v.Health))) return v;
  if (v.Health.Status != "ok" && v.Health.Status != "degraded") {
    v.Err = korvex::Error::New("invalid router health response");
  }
  return v;
}

korvex::Error sleepContext(const ContextPtr& ctx, Clock::duration d) {
  if (ctx->SleepFor(d)) return korvex::Error();
  korvex::Error err = ctx->Err();
  return err ? err : ErrCanceled;
}

Manager::Readiness Manager::waitUntilReady(const ContextPtr& ctx, std::int64_t pid, const DoneSignal* exited_signal) {
  Readiness out;
  out.identity.PID = pid;
  // A desktop child is ours: its waiter reports the exit. A detached child
  // is not, so it has exited once its PID no longer names the process that
  // was inspected. Either way a child that exits before it is ready is a
  // failed start, whenever the exit is seen.
  auto exited = [&] {
    if (exited_signal != nullptr) return exited_signal->Closed();
    if (!out.identity.Complete()) return false;
    auto live = deps_.Inspect(pid);
    if (!live.ok()) return live.error().Is(process::ErrProcessNotFound);
    return live->StartedAt != out.identity.StartedAt;
  };
  auto process_exit = [] {
    return lifecycle::Error::Startup(kStageProcessExit, kCodeRouterStartFailed, "router exited during startup");
  };
  if (exited()) {
    out.err = process_exit();
    return out;
  }
  auto inspected = deps_.Inspect(pid);
  if (!inspected.ok()) {
    bool gone = false;
    if (inspected.error().Is(process::ErrProcessNotFound)) {
      // Gone already. A desktop child is gone only once it has exited (its
      // waiter has not reaped it yet), so its waiter's report follows; wait
      // for it, so that its output tail is complete.
      gone = exited_signal == nullptr ||
             exited_signal->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(config_.StartupTimeout));
    } else {
      gone = exited_signal != nullptr && exited_signal->Closed();
    }
    out.err = gone ? process_exit()
                   : lifecycle::Error::Startup(kStageProcessInspect, kCodeRouterStartFailed,
                                               "cannot inspect launched router", inspected.error());
    return out;
  }
  out.identity = *inspected;

  auto [run, cancel] = WithTimeout(ctx, config_.StartupTimeout);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};
  const std::string base_url = "http://" + config_.ListenAddr;
  for (;;) {
    if (exited()) {
      out.err = process_exit();
      return out;
    }
    Verification v = deps_.Verify(run, base_url, pid, config_.DeploymentID, config_.ManagementProtocolVersion);
    if (exited()) {
      out.err = process_exit();
      return out;
    }
    if (v.Err) {
      if (!deps_.Sleep(run, config_.PollInterval)) continue;
      out.err = exited() ? process_exit()
                         : lifecycle::Error::Startup(kStageReadiness, kCodeRouterNotReady,
                                                     "router did not become ready before timeout");
      return out;
    }
    process::Validation valid = deps_.Validate(out.identity, out.identity.Executable);
    if (exited()) {
      out.err = process_exit();
      return out;
    }
    if (valid.status == process::Status::kGenuine && !valid.error) {
      out.version = v.Version;
      out.health = v.Health;
      return out;
    }
    out.err = lifecycle::Error::Startup(kStageIdentityValidate, kCodeRouterStateStale, "launched router identity changed");
    return out;
  }
}

}  // namespace korvex::lifecycle
