// The lifecycle manager supervises the router process for its owner: it
// starts it (the command-line owner's detached, the desktop owner's in a
// kill-on-close job), waits until it is ready, records it, stops, reclaims
// and migrates it, watches the desktop parent and reports a desktop router
// that exited on its own. One Manager exists per manager process.
//
// Locks: operationMu serialises Start, MigrateLegacy, Stop, Reclaim and the
// parent-loss stop; mu guards the shared fields briefly and is held while
// the ownership lock is acquired. Order: operationMu before mu; nothing
// waits for operationMu while holding mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "discovery/discovery.h"
#include "lifecycle/lifecycle_error.h"
#include "lifecycle/owned_routers.h"
#include "lifecycle/recent_output.h"
#include "platform/file.h"
#include "platform/router_launch.h"
#include "process/process.h"
#include "state/router_state.h"

namespace korvex::lifecycle {

// Field order and defaults as New applies them to empty or zero fields.
struct Config {
  std::string RouterPath;
  std::string ListenAddr;  // normalised authority; default "127.0.0.1:19099"
  std::string DesktopStatePath;
  std::string CLIStatePath;
  std::string DesktopLockPath;
  std::string DesktopLogPath;
  std::string CLILogPath;
  std::string SessionID;  // non-empty: this manager serves a desktop session
  process::Identity ManagerIdentity;
  process::Identity ParentIdentity;
  std::string ManagerVersion;             // default: the build's manager version
  std::string DeploymentID;               // default: the build's deployment identifier
  std::string ManagementProtocolVersion;  // default "4"
  std::string InstallationID;
  std::int64_t PackageGeneration = 0;  // 1 when below 1
  Clock::duration StartupTimeout{};    // 10 s when not positive
  Clock::duration StopTimeout{};       // 5 s when not positive
  Clock::duration ForceTimeout{};      // 2 s when not positive
  Clock::duration PollInterval{};      // 100 ms when not positive
  std::int64_t RecentOutputBytes = 0;  // 65,536 when below 1 (where a buffer is made)
};

// The launched desktop child as the manager sees it.
class ForegroundProcess {
 public:
  virtual ~ForegroundProcess() = default;
  // Ends the child and everything in its job; may run while Wait blocks.
  virtual korvex::Error Kill() = 0;
  virtual std::int64_t PID() const = 0;
  // Blocks until the child exited and its output was copied; its exit error.
  virtual korvex::Error Wait() = 0;
};

// The held desktop ownership lock, as something that can be closed.
class OwnershipLock {
 public:
  virtual ~OwnershipLock() = default;
  virtual korvex::Error Close() = 0;
};

// What endpoint verification read and whether it passed.
struct Verification {
  discovery::VersionInfo Version;
  discovery::HealthInfo Health;
  korvex::Error Err;
};

// The replaceable operations; New puts the default in place of each unset
// one (Discover has none: unset, a command-line start treats the address as
// absent and a desktop start skips classification).
struct Dependencies {
  std::function<discovery::Result(const ContextPtr& ctx, std::string_view owner)> Discover;
  std::function<Result<process::Identity>(std::int64_t pid)> Inspect;
  std::function<process::Validation(const process::Identity& recorded, std::string_view expected)> Validate;
  std::function<korvex::Error(const process::Identity& recorded, std::string_view expected,
                              process::ProcessSignal signal)>
      Signal;
  std::function<Result<std::unique_ptr<ForegroundProcess>>(const std::string& path, const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            platform::OutputSink sink)>
      LaunchDesktop;
  std::function<Result<std::int64_t>(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& session_log_path)>
      LaunchDetached;
  // Ends a detached router this manager launched, by its PID alone (with
  // its process group where there is one).
  std::function<korvex::Error(std::int64_t pid)> EndLaunched;
  std::function<Result<state::RouterState>(const std::string& path)> ReadState;
  std::function<korvex::Error(const std::string& path, const state::RouterState& record)> WriteState;
  std::function<korvex::Error(const std::string& path)> RemoveState;
  std::function<Result<std::unique_ptr<OwnershipLock>>(const std::string& path)> AcquireLock;
  std::function<std::vector<std::string>()> Environ;
  std::function<Result<platform::File>(const std::string& path)> OpenLog;
  std::function<Verification(const ContextPtr& ctx, const std::string& base_url, std::int64_t pid,
                             const std::string& deployment_id, const std::string& protocol_version)>
      Verify;
  std::function<korvex::Error(const ContextPtr& ctx, Clock::duration d)> Sleep;
  std::function<std::chrono::system_clock::time_point()> Now;
};

// A desktop router that exited without a stop requested by this manager.
struct UnexpectedExit {
  process::Identity Identity;
  std::string RecentOutput;
  korvex::Error Err;  // the wait error
};

// The capacity-1 channel of exit reports; never closed.
class ExitReports {
 public:
  // Offers without blocking; false (dropped) when a report is waiting.
  bool TryOffer(lifecycle::UnexpectedExit report);
  // The waiting report, without blocking.
  std::optional<lifecycle::UnexpectedExit> TryReceive();
  // Waits until a report arrives or ctx ends.
  std::optional<lifecycle::UnexpectedExit> Receive(const ContextPtr& ctx);
  // Whether a report is waiting (it stays there).
  bool HasPending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<lifecycle::UnexpectedExit> pending_;
};

// The answer of Start and MigrateLegacy: a record, a failure, or both (a
// running but degraded router comes with ROUTER_DEGRADED).
struct StartOutcome {
  state::RouterState State;
  std::optional<lifecycle::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

struct ReclaimOutcome {
  state::RouterState State;
  std::optional<lifecycle::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// A closed-once signal.
class DoneSignal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // True once closed, waiting at most d.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// One launched desktop router.
struct DesktopRun {
  process::Identity identity;  // set once the child passed readiness
  DoneSignal done;
  korvex::Error err;         // the wait error, set by the waiter before done
  std::string recentOutput;  // the output tail, set by the waiter before done
  std::optional<platform::FileInfo> logBaseline;
  std::string logPath;
  std::shared_ptr<BoundedOutput> inherited;
  bool intentional = false;  // guarded by the manager's mu
  std::shared_ptr<ForegroundProcess> process;
};

class Manager {
 public:
  // Applies the defaults and finds the latest session log of this mode
  // (errors leave it empty).
  static std::shared_ptr<Manager> New(Config config, Dependencies deps = {});
  // Ends every desktop router still running (as its job would) and waits
  // for the waiter and reporter tasks to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The session log of the latest launched, adopted or reclaimed run.
  std::string LogPath() const;
  // Stops a legacy desktop router, verified, and starts a new one.
  StartOutcome MigrateLegacy(const ContextPtr& ctx);
  // Watches the parent until ctx ends (no error) or it is lost; then stops
  // the desktop router and returns the stop's failure, if any.
  std::optional<lifecycle::Error> MonitorParent(const ContextPtr& ctx);
  // The last RecentOutputBytes of the latest session log, or the captured
  // output when that is empty or unreadable. Raw bytes.
  std::string RecentOutput() const;
  // Takes over the desktop router of an exited manager of this installation.
  ReclaimOutcome Reclaim();
  // owner "cli" or "desktop" (legacy migration not allowed).
  StartOutcome Start(const ContextPtr& ctx, std::string_view owner);
  // Stops the router this manager's owner may stop, verified.
  std::optional<lifecycle::Error> Stop(const ContextPtr& ctx);
  // The receiving end of the exit reports (it outlives the manager).
  std::shared_ptr<ExitReports> UnexpectedExit() const { return exitCh_; }
  // The routers this process launched or took over, whatever the state
  // files say by now (it outlives the manager).
  std::shared_ptr<const OwnedRouters> Owned() const { return owned_; }

  const Config& config() const { return config_; }

  // --- Internals, public for the tests of their decision logic ---
  struct Readiness {
    process::Identity identity;
    discovery::VersionInfo version;
    discovery::HealthInfo health;
    std::optional<lifecycle::Error> err;
  };
  Readiness waitUntilReady(const ContextPtr& ctx, std::int64_t pid, const DoneSignal* exited);
  state::RouterState routerState(std::string_view owner, const process::Identity& identity,
                                 const discovery::VersionInfo& version, const std::string& log_path) const;

  // Ownership predicates of a record for this manager.
  bool currentOwned(const state::RouterState& r) const;
  bool reclaimable(const state::RouterState& r) const;
  bool migratable(const state::RouterState& r) const;
  bool legacyStopAllowed(const state::RouterState& r) const;
  bool previousManagerAbsent(const state::RouterState& r) const;
  bool correlatedInstallation(const state::RouterState& r) const;
  bool supportedLegacySource(const state::RouterState& r) const;

  // Callers hold operationMu.
  std::optional<lifecycle::Error> stopVerified(const ContextPtr& ctx, const std::string& state_path,
                                               const state::RouterState& r);
  ReclaimOutcome reclaimLocked(const state::RouterState& r);

 private:
  Manager(Config config, Dependencies deps);

  std::optional<lifecycle::Error> acquireLock();
  void releaseLock();
  void setLatestLog(const std::string& path, std::shared_ptr<BoundedOutput> buffer);
  void removeEmptyLog(const std::string& path);
  void recordLatest(const std::string& configured_log, const std::string& session_log);

  StartOutcome startCLI(const ContextPtr& ctx);
  StartOutcome startDesktop(const ContextPtr& ctx, bool allow_migration);
  StartOutcome startDesktopLocked(const ContextPtr& ctx, bool allow_migration, bool& keep_lock);
  StartOutcome launchDesktop(const ContextPtr& ctx, bool& keep_lock);
  void endFailedChild(const Readiness& ready);
  std::optional<lifecycle::Error> stopLocked(const ContextPtr& ctx);
  // gone: absent and its state file removed; err: a failure; neither: ctx ended.
  struct ExitWait {
    bool gone = false;
    std::optional<lifecycle::Error> err;
  };
  ExitWait waitForExit(const ContextPtr& ctx, const std::string& state_path, const state::RouterState& r,
                       const char* stale_message);

  std::shared_ptr<DesktopRun> markIntentionalStop(const process::Identity& identity);
  void cancelIntentionalStop(const std::shared_ptr<DesktopRun>& run);
  void reportUnexpectedExit(const std::shared_ptr<DesktopRun>& run);
  std::string recentOutputForRun(const DesktopRun& run) const;
  // Runs fn on a task of its own; fn and what it holds are destroyed before
  // the task counts as ended.
  void spawnTask(std::function<void()> fn);
  void forgetRun(const std::shared_ptr<DesktopRun>& run);

  bool routerGenuine(const state::RouterState& r) const;

  const Config config_;
  const Dependencies deps_;

  mutable std::mutex mu_;
  std::mutex operationMu_;
  std::unique_ptr<OwnershipLock> lock_;          // mu_
  std::shared_ptr<DesktopRun> desktopRun_;       // mu_
  std::shared_ptr<BoundedOutput> recent_;        // mu_
  std::string latestLog_;                        // mu_
  std::shared_ptr<ExitReports> exitCh_;
  std::shared_ptr<OwnedRouters> owned_;
  // mu_: every run whose waiter has not finished, for the destructor.
  std::vector<std::shared_ptr<DesktopRun>> runs_;
  // The waiter and reporter tasks run detached, so each frees its thread
  // the moment it ends; the destructor waits until none is left.
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // mu
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

// The defaults of Verify and Sleep.
Verification verifyEndpoints(const ContextPtr& ctx, const std::string& base_url, std::int64_t pid,
                             const std::string& deployment_id, const std::string& protocol_version);
korvex::Error sleepContext(const ContextPtr& ctx, Clock::duration d);

// The nine arguments of the desktop router and the four of the detached one.
std::vector<std::string> DesktopRouterArgs(const std::string& listen_addr, const std::string& session_log);
std::vector<std::string> CLIRouterArgs(const std::string& listen_addr, const std::string& session_log);

}  // namespace korvex::lifecycle
