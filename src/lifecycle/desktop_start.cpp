// The desktop start: take the ownership lock, reconcile what is recorded
// and what answers on the address, and only on a free address launch a new
// router in a kill-on-close job, wait until it is ready, record and watch it.
#include "base/path.h"
#include "lifecycle/child_env.h"
#include "lifecycle/manager.h"
#include "lifecycle/session_log.h"
#include "platform/file.h"
#include "protocol/records.h"

namespace korvex::lifecycle {

namespace {

// Wraps a failure as a start failure at the state-reconcile stage. Of the cause, Error::Startup
// keeps only its OS error number, not its text.
lifecycle::Error Reconcile(protocol::ErrorCode code, std::string message, const korvex::Error& cause = {}) {
  return lifecycle::Error::Startup(kStageStateReconcile, std::move(code), std::move(message), cause);
}

// What the child's output sink writes into: the session log first, then
// both buffers. A failed log write never stops the copying (the pipe would
// fill up and block the router).
struct OutputTarget {
  // Serializes the sink's writes, which come from the launch's output copying, with CloseLog
  // called by the waiter task. The recent buffer is published with setLatestLog; inherited goes to
  // the DesktopRun.
  std::mutex mu;
  platform::File log;
  std::shared_ptr<BoundedOutput> recent;
  std::shared_ptr<BoundedOutput> inherited;

  // A closed log is skipped rather than written, so chunks that arrive after CloseLog still reach
  // both buffers.
  void Write(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    if (log.is_open()) (void)log.WriteAll(chunk);
    recent->Write(chunk);
    inherited->Write(chunk);
  }
  void CloseLog() {
    std::lock_guard<std::mutex> lock(mu);
    (void)log.Close();
  }
};

}  // namespace

// Requires complete manager and parent identities and a session ID. The ownership lock is held
// across the whole start and kept only when the locked path reports a router this manager now
// owns.
StartOutcome Manager::startDesktop(const ContextPtr& ctx, bool allow_migration) {
  if (!config_.ManagerIdentity.Complete() || !config_.ParentIdentity.Complete() || config_.SessionID.empty()) {
    return {{}, lifecycle::Error::New(kCodeInvalidParams, "complete session, manager, and parent identity are required")};
  }
  if (auto err = acquireLock()) return {{}, Reconcile(kCodeRouterAlreadyRunning, "desktop ownership is locked", err->Err)};
  bool keep_lock = false;
  StartOutcome out = startDesktopLocked(ctx, allow_migration, keep_lock);
  // Errors and a returned external router leave keep_lock false, so the lock is dropped for them.
  if (!keep_lock) releaseLock();
  return out;
}

// Works in three passes: the recorded desktop state, then the address classification, then a
// launch. Any pass may answer early; only a start that falls through both checks launches.
StartOutcome Manager::startDesktopLocked(const ContextPtr& ctx, bool allow_migration, bool& keep_lock) {
  // Reconcile the recorded desktop router.
  auto recorded = deps_.ReadState(config_.DesktopStatePath);
  // A missing or unreadable record, or one of another owner, goes straight to classification.
  if (recorded.ok() && recorded->Owner == protocol::kOwnerDesktop) {
    const state::RouterState& r = *recorded;
    const process::Identity id{r.PID, r.ProcessStartedAt, r.ProcessExecutable};
    process::Validation v = deps_.Validate(id, r.BinaryPath);
    if (v.status == process::Status::kGenuine && !v.error) {
      // This manager already owns the router, so its identity is re-added and its log becomes the
      // latest, with a null output buffer.
      if (currentOwned(r)) {
        owned_->Add(id);
        setLatestLog(r.LogPath, nullptr);
        recordLatest(config_.DesktopLogPath, r.LogPath);
        keep_lock = true;
        return {r, std::nullopt};
      }
      ReclaimOutcome reclaimed = reclaimLocked(r);
      if (reclaimed.ok()) {
        keep_lock = true;
        return {reclaimed.State, std::nullopt};
      }
      // A live router that cannot be reclaimed is stopped only when it is migratable and the
      // caller allowed migration. After stopVerified the start continues to classification.
      if (!migratable(r)) return {{}, Reconcile(kCodeRouterAlreadyRunning, "a desktop router is already owned")};
      if (!allow_migration) {
        return {{}, Reconcile(kCodeRouterLegacyManaged, "legacy desktop router requires explicit migration")};
      }
      if (auto err = stopVerified(ctx, config_.DesktopStatePath, r)) return {{}, std::move(err)};
    } else {
      // The record is dropped only when the process is absent, or stale with a positive PID that
      // Inspect reports as not found. Any other Inspect failure counts as not gone.
      bool gone = v.status == process::Status::kAbsent;
      if (!gone && v.status == process::Status::kStale && r.PID >= 1) {
        auto live = deps_.Inspect(r.PID);
        gone = !live.ok() && live.error().Is(process::ErrProcessNotFound);
      }
      // A PID that now names another process keeps its record.
      if (gone) {
        korvex::Error err = deps_.RemoveState(config_.DesktopStatePath);
        if (err && !platform::IsNotExist(err)) {
          return {{}, Reconcile(kCodeRouterStateStale, "obsolete desktop state could not be removed", err)};
        }
      }
    }
  }

  // Classify the address.
  if (deps_.Discover) {
    // Without a Discover dependency the address is not checked, and the start goes straight to
    // launch.
    discovery::Result d = deps_.Discover(ctx, protocol::kOwnerDesktop);
    const std::string& c = d.Classification;
    if (c == discovery::kStale) return {{}, Reconcile(kCodeRouterStateStale, "router state is stale")};
    // A degraded command-line router is handed back with its state plus a degraded error. A
    // degraded router of any other owner refuses the start.
    if (c == discovery::kDegraded && d.Owner == protocol::kOwnerCLI) {
      return {d.State, lifecycle::Error::New(kCodeRouterDegraded, "external router has unavailable endpoint or upstream")};
    }
    if (c == discovery::kDegraded) {
      return {{}, Reconcile(kCodeRouterAlreadyRunning, "a desktop router is already running but degraded")};
    }
    if (c == discovery::kDesktopOwned) {
      return {{}, Reconcile(kCodeRouterAlreadyRunning, "a desktop router is already running")};
    }
    if (c == discovery::kLegacyManaged) {
      // Same order as for a recorded router: reclaim; otherwise require migratable and allowed
      // migration, stop it, then launch.
      ReclaimOutcome reclaimed = reclaimLocked(d.State);
      if (reclaimed.ok()) {
        keep_lock = true;
        return {reclaimed.State, std::nullopt};
      }
      if (!migratable(d.State)) {
        return {{}, Reconcile(kCodeRouterAlreadyRunning, "a legacy desktop router is still owned")};
      }
      if (!allow_migration) {
        return {{}, Reconcile(kCodeRouterLegacyManaged, "legacy desktop router requires explicit migration")};
      }
      if (auto err = stopVerified(ctx, config_.DesktopStatePath, d.State)) return {{}, std::move(err)};
    } else if (c == discovery::kUnknownOccupant) {
      return {{}, lifecycle::Error::New(kCodePortOccupied, "router port is occupied")};
    } else if (c == discovery::kExternalCompatible) {
      return {d.State, std::nullopt};
    }
  }
  // Reached when classification gave none of the answering kinds, or after a legacy router was
  // stopped.
  return launchDesktop(ctx, keep_lock);
}

// Creates the log directory and session log, then launches the router with its output copied into
// them. It waits for readiness and persists the state; each failure names its stage.
StartOutcome Manager::launchDesktop(const ContextPtr& ctx, bool& keep_lock) {
  auto staged = [](const char* stage, const char* message, const korvex::Error& cause) {
    return StartOutcome{{}, lifecycle::Error::Startup(stage, kCodeRouterStartFailed, message, cause)};
  };
  // The log.
  const std::string dir = path::native::Dir(config_.DesktopLogPath);
  if (korvex::Error err = platform::CreateDirectories(dir, 0700)) {
    return staged(kStageLogDirectory, "cannot create desktop log directory", err);
  }
  // Chmod follows creation so that a directory that already existed is also restricted to 0700.
  if (korvex::Error err = platform::Chmod(dir, 0700)) {
    return staged(kStageLogDirectory, "cannot restrict desktop log directory", err);
  }
  auto session = PrepareSessionLogPath(config_.DesktopLogPath, deps_.Now());
  if (!session.ok()) return staged(kStageLogDirectory, "cannot create desktop log session", session.error());
  const std::string log_path = *session;
  auto log = deps_.OpenLog(log_path);
  if (!log.ok()) return staged(kStageLogOpen, "cannot open desktop log", log.error());
  // Stat is taken before launch. On failure the log is closed here, since no OutputTarget owns it
  // yet.
  auto baseline = log->Stat();
  if (!baseline.ok()) {
    (void)log->Close();
    return staged(kStageLogOpen, "cannot inspect desktop log", baseline.error());
  }

  // The output sink and the launch.
  auto target = std::make_shared<OutputTarget>();
  // From here the log belongs to the target, so the failure paths close it through CloseLog.
  target->log = std::move(log).value();
  target->recent = newBoundedOutput(config_.RecentOutputBytes);
  target->inherited = newBoundedOutput(config_.RecentOutputBytes);
  // The sink holds the target by shared pointer, so the buffers and log outlive this call while
  // output is still being copied.
  auto launched = deps_.LaunchDesktop(config_.RouterPath, DesktopRouterArgs(config_.ListenAddr, log_path),
                                      DesktopChildEnv(deps_.Environ()),
                                      [target](std::string_view chunk) { target->Write(chunk); });
  if (!launched.ok()) {
    target->CloseLog();
    removeEmptyLog(log_path);
    return staged(kStageProcessLaunch, "router launch failed", launched.error());
  }
  // The new log is published as latest right after launch, before readiness, with the recent
  // buffer as its output.
  setLatestLog(log_path, target->recent);
  recordLatest(config_.DesktopLogPath, log_path);

  // The run and its waiter.
  auto run = std::make_shared<DesktopRun>();
  run->logBaseline = *baseline;
  run->logPath = log_path;
  run->inherited = target->inherited;
  run->process = std::shared_ptr<ForegroundProcess>(std::move(launched).value());
  {
    // The run is registered under mu_ before its waiter task is spawned.
    std::lock_guard<std::mutex> lock(mu_);
    runs_.push_back(run);
  }
  // The waiter records err, closes the log and fills recentOutput before closing done, so whoever
  // waits on done sees both set.
  spawnTask([this, run, target] {
    korvex::Error err = run->process->Wait();
    run->err = err;
    target->CloseLog();
    run->recentOutput = recentOutputForRun(*run);
    run->done.Close();
    forgetRun(run);
  });
  // Kills the router, then waits on done so that RecentOutput is read only after the waiter has
  // filled it; the error is marked Launched.
  auto fail = [&run](lifecycle::Error err) {
    (void)run->process->Kill();
    run->done.Wait();
    err.Launched = true;
    err.RecentOutput = run->recentOutput;
    return StartOutcome{{}, std::move(err)};
  };

  // done lets the readiness wait notice a router that exits early.
  Readiness ready = waitUntilReady(ctx, run->process->PID(), &run->done);
  if (ready.err) return fail(std::move(*ready.err));
  state::RouterState record = routerState(protocol::kOwnerDesktop, ready.identity, ready.version, log_path);
  if (korvex::Error err = deps_.WriteState(config_.DesktopStatePath, record)) {
    return fail(lifecycle::Error::Startup(kStageStatePersist, kCodeRouterStartFailed,
                                          "cannot persist verified router state", err));
  }
  bool exited = false;
  {
    // The done test and the publishing of the run happen under one lock, so
    // a run is either recorded and watched or answered as exited.
    std::lock_guard<std::mutex> lock(mu_);
    run->identity = ready.identity;
    exited = run->done.Closed();
    if (!exited) desktopRun_ = run;
  }
  // The router ended between readiness and publishing. The state just written is removed, ignoring
  // failures, and the start fails.
  if (exited) {
    (void)deps_.RemoveState(config_.DesktopStatePath);
    return fail(lifecycle::Error::Startup(kStageProcessExit, kCodeRouterStartFailed,
                                          "router exited before startup completed"));
  }
  // Only a published run gets its identity owned and an exit watcher; the lock stays held for the
  // running router.
  owned_->Add(ready.identity);
  spawnTask([this, run] { reportUnexpectedExit(run); });
  keep_lock = true;
  // A router whose health is not "ok" still counts as started: its record is returned with a
  // degraded error, and the lock is kept.
  if (ready.health.Status != "ok") {
    return {record, lifecycle::Error::New(kCodeRouterDegraded, "router started with unavailable upstream")};
  }
  return {record, std::nullopt};
}

}  // namespace korvex::lifecycle
