/*
 * Implements the lifecycle manager's construction and teardown, its shared-field helpers, the
 * command-line start path, and the exit-report channel and done signal that desktop runs use. The
 * WithDefaults overloads fill empty Config fields and unset Dependencies, so later code can call
 * most deps_ members without checking them first. Start and MigrateLegacy take operationMu_ and
 * then dispatch by owner. startCLI checks discovery, prepares a session log, launches detached,
 * waits for readiness, persists the record and only then adds the identity to owned_. Tasks are
 * counted in a shared Tasks block, and the destructor waits for that count to reach zero after
 * killing runs that are still alive and before it releases the ownership lock.
 */
#include "lifecycle/manager.h"

#include <utility>

#include "base/rfc3339.h"
#include "lifecycle/child_env.h"
#include "lifecycle/launch.h"
#include "lifecycle/session_log.h"
#include "metadata/metadata.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "protocol/records.h"
#include "state/lock.h"

namespace korvex::lifecycle {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultListenAddr = "127.0.0.1:19099";

// The default desktop child: a router in a kill-on-close job.
class JobForegroundProcess final : public ForegroundProcess {
 public:
  // Takes sole ownership of the job and forwards Kill, PID and Wait to it, so destroying the
  // wrapper destroys the job.
  explicit JobForegroundProcess(std::unique_ptr<platform::JobProcess> job) : job_(std::move(job)) {}
  korvex::Error Kill() override { return job_->Kill(); }
  std::int64_t PID() const override { return job_->PID(); }
  korvex::Error Wait() override { return job_->Wait(); }

 private:
  std::unique_ptr<platform::JobProcess> job_;
};

class StateOwnershipLock final : public OwnershipLock {
 public:
  // Adapts state::Lock to the OwnershipLock interface; Close forwards to the lock it owns.
  explicit StateOwnershipLock(state::Lock lock) : lock_(std::move(lock)) {}
  korvex::Error Close() override { return lock_.Close(); }

 private:
  state::Lock lock_;
};

// Works on a copy and replaces only empty or non-positive fields, so explicit caller values win;
// e.g. a StartupTimeout of zero or -1s becomes 10s, and a PackageGeneration of -3 becomes 1.
// RecentOutputBytes is passed through unchanged here.
Config WithDefaults(Config c) {
  if (c.ListenAddr.empty()) c.ListenAddr = kDefaultListenAddr;
  if (c.ManagerVersion.empty()) c.ManagerVersion = std::string(metadata::Version());
  if (c.DeploymentID.empty()) c.DeploymentID = std::string(metadata::DeploymentID());
  if (c.ManagementProtocolVersion.empty()) c.ManagementProtocolVersion = std::string(metadata::kManagementProtocolVersion);
  if (c.PackageGeneration < 1) c.PackageGeneration = 1;
  if (c.StartupTimeout <= Clock::duration::zero()) c.StartupTimeout = 10s;
  if (c.StopTimeout <= Clock::duration::zero()) c.StopTimeout = 5s;
  if (c.ForceTimeout <= Clock::duration::zero()) c.ForceTimeout = 2s;
  if (c.PollInterval <= Clock::duration::zero()) c.PollInterval = 100ms;
  return c;
}

// Each unset operation gets the platform-backed default. Discover is never filled in, so it stays
// the one member callers must test before calling, as startCLI does.
Dependencies WithDefaults(Dependencies d) {
  if (!d.Inspect) d.Inspect = [](std::int64_t pid) { return process::Inspect(pid); };
  if (!d.Validate) d.Validate = [](const process::Identity& id, std::string_view exe) { return process::Validate(id, exe); };
  if (!d.Signal) {
    d.Signal = [](const process::Identity& id, std::string_view exe, process::ProcessSignal s) {
      return process::Signal(id, exe, s);
    };
  }
  if (!d.LaunchDesktop) {
    d.LaunchDesktop = [](const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         platform::OutputSink sink) -> Result<std::unique_ptr<ForegroundProcess>> {
      auto job = LaunchForeground(path, args, env, std::move(sink));
      // A launch failure is returned as the error; on success the job is wrapped and upcast to the
      // ForegroundProcess interface.
      if (!job.ok()) return job.error();
      return std::unique_ptr<ForegroundProcess>(std::make_unique<JobForegroundProcess>(std::move(job).value()));
    };
  }
  if (!d.LaunchDetached) {
    d.LaunchDetached = [](const std::string& path, const std::vector<std::string>& args, const std::string& log) {
      // Yields the detached child's PID. The session log path goes both into the argument list
      // and, separately, to the launcher.
      return lifecycle::Start(path, args, log);
    };
  }
  if (!d.EndLaunched) d.EndLaunched = [](std::int64_t pid) { return platform::KillLaunchedGroup(pid); };
  if (!d.ReadState) d.ReadState = [](const std::string& path) { return state::Read(path); };
  if (!d.WriteState) d.WriteState = [](const std::string& path, const state::RouterState& r) { return state::Write(path, r); };
  if (!d.RemoveState) d.RemoveState = [](const std::string& path) { return platform::Remove(path); };
  if (!d.AcquireLock) {
    d.AcquireLock = [](const std::string& path) -> Result<std::unique_ptr<OwnershipLock>> {
      auto lock = state::AcquireLock(path);
      if (!lock.ok()) return lock.error();
      return std::unique_ptr<OwnershipLock>(std::make_unique<StateOwnershipLock>(std::move(lock).value()));
    };
  }
  if (!d.Environ) d.Environ = [] { return platform::Environ(); };
  if (!d.OpenLog) d.OpenLog = [](const std::string& path) { return OpenLogFile(path); };
  // The header declares these two free functions as the defaults for Verify and Sleep.
  if (!d.Verify) d.Verify = verifyEndpoints;
  if (!d.Sleep) d.Sleep = sleepContext;
  if (!d.Now) d.Now = [] { return std::chrono::system_clock::now(); };
  return d;
}

}  // namespace

// --- Small primitives ---

bool ExitReports::TryOffer(lifecycle::UnexpectedExit report) {
  // Capacity is one, so the first unread report wins and any later one is dropped with false until
  // a receiver empties the slot.
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) return false;
  pending_ = std::move(report);
  // Wakes a Receive that is waiting on cv_.
  cv_.notify_all();
  return true;
}

std::optional<lifecycle::UnexpectedExit> ExitReports::TryReceive() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<lifecycle::UnexpectedExit> out = std::move(pending_);
  // Moving out of an optional leaves it engaged, so this reset is what empties the slot; without
  // it HasPending would stay true and TryOffer would keep dropping reports.
  pending_.reset();
  return out;
}

std::optional<lifecycle::UnexpectedExit> ExitReports::Receive(const ContextPtr& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!pending_) {
    // The pending report is checked first, so a report already waiting is returned even when ctx
    // has ended; an ended ctx is noticed within about one 20ms wait.
    if (ctx->Done()) return std::nullopt;
    // Contexts have no waitable handle shared with this lock; poll briefly.
    cv_.wait_for(lock, 20ms);
  }
  std::optional<lifecycle::UnexpectedExit> out = std::move(pending_);
  pending_.reset();
  return out;
}

bool ExitReports::HasPending() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.has_value();
}

void DoneSignal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Repeated Close calls leave closed_ true and only notify again.
  closed_ = true;
  cv_.notify_all();
}

bool DoneSignal::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void DoneSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wakeups and a Close that happened before Wait was entered.
  cv_.wait(lock, [this] { return closed_; });
}

bool DoneSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns the predicate's final value, so a Close that lands at the timeout still yields true.
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

std::vector<std::string> DesktopRouterArgs(const std::string& listen_addr, const std::string& session_log) {
  // Adds TLS minimum, a 10s timeout and debug off to the listen and log pair; the end-to-end test
  // looks for these values echoed in the desktop router's output.
  return {"-listen", listen_addr, "-log", session_log, "-tls-min", "tls1.2", "-timeout", "10s", "-debug=false"};
}

std::vector<std::string> CLIRouterArgs(const std::string& listen_addr, const std::string& session_log) {
  return {"-listen", listen_addr, "-log", session_log};
}

// --- Construction ---

Manager::Manager(Config config, Dependencies deps)
    : config_(WithDefaults(std::move(config))),
      deps_(WithDefaults(std::move(deps))),
      recent_(newBoundedOutput(config_.RecentOutputBytes)),
      exitCh_(std::make_shared<ExitReports>()),
      owned_(std::make_shared<OwnedRouters>(deps_.Validate)) {
  // The initializers rely on config_ and deps_ being declared before recent_ and owned_, so those
  // read the defaulted values. An empty SessionID selects the CLI log; if the lookup fails,
  // latestLog_ stays empty until a run sets it.
  const std::string& configured = config_.SessionID.empty() ? config_.CLILogPath : config_.DesktopLogPath;
  if (!configured.empty()) {
    auto latest = LatestSessionLogPath(configured);
    if (latest.ok()) latestLog_ = *latest;
  }
}

std::shared_ptr<Manager> Manager::New(Config config, Dependencies deps) {
  // Uses new directly because the constructor is private and std::make_shared could not call it.
  return std::shared_ptr<Manager>(new Manager(std::move(config), std::move(deps)));
}

Manager::~Manager() {
  std::vector<std::shared_ptr<DesktopRun>> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // runs_ is copied under mu_ and the kills happen after mu_ is released, so nothing else that
    // takes mu_ is held up while Kill runs.
    runs = runs_;
  }
  for (const auto& run : runs) {
    // Runs whose done signal is closed, or that have no process, are skipped.
    if (!run->done.Closed() && run->process) (void)run->process->Kill();
  }
  // Drops these references before the wait below.
  runs.clear();
  {
    std::unique_lock<std::mutex> lock(tasks_->mu);
    // Blocks until every task started by spawnTask has decremented the shared counter.
    tasks_->cv.wait(lock, [this] { return tasks_->running == 0; });
  }
  // Runs last, so the ownership lock is released only after the kills and after every task has
  // ended.
  releaseLock();
}

void Manager::spawnTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(tasks_->mu);
    // The counter is raised before the thread exists, so the destructor cannot see zero between
    // this call and the task's start.
    ++tasks_->running;
  }
  // Only the shared counter is touched once fn is gone: the manager may be
  // destroyed from then on.
  std::thread([tasks = tasks_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard<std::mutex> lock(tasks->mu);
    --tasks->running;
    // Wakes the destructor's wait, which rechecks running == 0.
    tasks->cv.notify_all();
  }).detach();
}

void Manager::forgetRun(const std::shared_ptr<DesktopRun>& run) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removes every entry equal to this pointer; this is a no-op when the run is already gone.
  std::erase(runs_, run);
}

// --- Shared fields ---

std::optional<lifecycle::Error> Manager::acquireLock() {
  std::lock_guard<std::mutex> lock(mu_);
  // Idempotent: a lock already held counts as success, and AcquireLock is not called again.
  if (lock_) return std::nullopt;
  auto held = deps_.AcquireLock(config_.DesktopLockPath);
  if (!held.ok()) {
    lifecycle::Error e;
    // Only Err is filled from the failed acquisition; the other fields keep their defaults.
    e.Err = held.error();
    return e;
  }
  lock_ = std::move(held).value();
  return std::nullopt;
}

void Manager::releaseLock() {
  std::unique_ptr<OwnershipLock> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock is moved out under mu_ and closed after mu_ is released. A second call finds it
    // null and does nothing.
    held = std::move(lock_);
  }
  if (held) (void)held->Close();
}

void Manager::setLatestLog(const std::string& path, std::shared_ptr<BoundedOutput> buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  latestLog_ = path;
  // A null buffer keeps the current recent_; only the path changes.
  if (buffer) recent_ = std::move(buffer);
}

void Manager::removeEmptyLog(const std::string& path) {
  auto info = platform::Stat(path);
  // Only a zero-byte file is removed; a failed Stat leaves the file in place. After a failed
  // detached launch, this leaves no empty session log behind.
  if (info.ok() && info->size == 0) (void)platform::Remove(path);
}

void Manager::recordLatest(const std::string& configured_log, const std::string& session_log) {
  // Both paths are needed. A failure to record the latest path is ignored, and the in-memory
  // latestLog_ is unaffected.
  if (configured_log.empty() || session_log.empty()) return;
  (void)RecordLatestSessionLogPath(configured_log, session_log);
}

std::string Manager::LogPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latestLog_;
}

// --- Start ---

StartOutcome Manager::Start(const ContextPtr& ctx, std::string_view owner) {
  // Held for the whole operation, so the start, migration and stop paths that take it run one at a
  // time.
  std::lock_guard<std::mutex> op(operationMu_);
  if (owner == protocol::kOwnerCLI) return startCLI(ctx);
  if (owner == protocol::kOwnerDesktop) return startDesktop(ctx, false);
  // Any owner other than the two exact strings is rejected with no record.
  return {{}, lifecycle::Error::New(kCodeInvalidParams, "owner must be desktop or cli")};
}

StartOutcome Manager::MigrateLegacy(const ContextPtr& ctx) {
  std::lock_guard<std::mutex> op(operationMu_);
  // The only entry that passes true, which allows a legacy router to be migrated.
  return startDesktop(ctx, true);
}

state::RouterState Manager::routerState(std::string_view owner, const process::Identity& identity,
                                        const discovery::VersionInfo& version, const std::string& log_path) const {
  state::RouterState r;
  r.PID = identity.PID;
  // Built from config_.ListenAddr rather than from what the router reported.
  r.ListenAddr = "http://" + config_.ListenAddr;
  r.BinaryPath = identity.Executable;
  r.LogPath = log_path;
  // StartedAt is this manager's clock at record time, formatted to whole seconds, not the process
  // start time.
  r.StartedAt = rfc3339::FormatSeconds(deps_.Now());
  r.ProcessStartedAt = identity.StartedAt;
  // Both BinaryPath and ProcessExecutable come from the inspected identity, not from
  // config_.RouterPath.
  r.ProcessExecutable = identity.Executable;
  r.Owner = std::string(owner);
  // Desktop-only fields keep their defaults for a CLI record, which is why the end-to-end test
  // expects ManagerPID 0 for the cli owner.
  if (owner == protocol::kOwnerDesktop) {
    r.DesktopSessionID = config_.SessionID;
    r.InstallationID = config_.InstallationID;
    r.PackageGeneration = config_.PackageGeneration;
    r.ManagerPID = config_.ManagerIdentity.PID;
    r.ManagerProcessStartedAt = config_.ManagerIdentity.StartedAt;
    r.ManagerProcessExecutable = config_.ManagerIdentity.Executable;
  }
  r.ManagerVersion = config_.ManagerVersion;
  r.RouterVersion = version.Version;
  r.DeploymentID = config_.DeploymentID;
  r.ManagementProtocolVersion = config_.ManagementProtocolVersion;
  return r;
}

// A failed start ends the detached router it launched, so that no router
// runs on without its record, also when its identity cannot be read. Left
// alone: a PID seen gone, or one whose readable identity shows another
// process by now.
void Manager::endFailedChild(const Readiness& ready) {
  const process::Identity& identity = ready.identity;
  // At the process-exit stage the child is already gone, so there is nothing to end.
  if (ready.err && ready.err->Stage == kStageProcessExit) return;
  if (identity.Complete()) {
    process::Validation v = deps_.Validate(identity, identity.Executable);
    // An absent PID, or a stale one whose check raised no error, is left alone. An incomplete
    // identity, a validation error or a still-matching process all fall through to EndLaunched.
    if (v.status == process::Status::kAbsent || (v.status == process::Status::kStale && !v.error)) return;
  }
  (void)deps_.EndLaunched(identity.PID);
}

StartOutcome Manager::startCLI(const ContextPtr& ctx) {
  if (deps_.Discover) {
    discovery::Result d = deps_.Discover(ctx, protocol::kOwnerCLI);
    // Any classification other than absent refuses the start, before any session log is made; the
    // test checks that a refused start adds no log file.
    if (d.Classification != discovery::kAbsent) {
      return {{}, lifecycle::Error::New(kCodeRouterAlreadyRunning, "router endpoint is already in use")};
    }
  }
  auto session = PrepareSessionLogPath(config_.CLILogPath, deps_.Now());
  if (!session.ok()) {
    return {{}, lifecycle::Error::New(kCodeRouterStartFailed, "cannot create detached router log session")};
  }
  const std::string log = *session;
  auto pid = deps_.LaunchDetached(config_.RouterPath, CLIRouterArgs(config_.ListenAddr, log), log);
  if (!pid.ok()) {
    removeEmptyLog(log);
    return {{}, lifecycle::Error::New(kCodeRouterStartFailed, "detached router launch failed")};
  }
  // The detached child writes straight into its file, so this buffer stays empty.
  setLatestLog(log, newBoundedOutput(config_.RecentOutputBytes));
  recordLatest(config_.CLILogPath, log);

  // A detached child has no DoneSignal, so nullptr is passed.
  Readiness ready = waitUntilReady(ctx, *pid, nullptr);
  if (ready.err) {
    endFailedChild(ready);
    return {{}, std::move(ready.err)};
  }
  state::RouterState record = routerState(protocol::kOwnerCLI, ready.identity, ready.version, log);
  // Without a record a later Stop could not find this router, so a write failure ends the child as
  // well.
  if (korvex::Error err = deps_.WriteState(config_.CLIStatePath, record)) {
    endFailedChild(ready);
    return {{}, lifecycle::Error::New(kCodeRouterStartFailed, "cannot persist verified router state")};
  }
  // The identity joins owned_ only once the record is on disk.
  owned_->Add(ready.identity);
  // Only the exact status "ok" counts as healthy. In any other case the router keeps running and
  // stays recorded, and the record is returned together with ROUTER_DEGRADED.
  if (ready.health.Status != "ok") {
    return {record, lifecycle::Error::New(kCodeRouterDegraded, "router started with unavailable upstream")};
  }
  return {record, std::nullopt};
}

}  // namespace korvex::lifecycle
