// The lifecycle manager end to end against the stand-in router
// (testtools/test-router): real processes, state files, session logs,
// discovery and HTTP. Under Wine the console break cannot be delivered, so
// every stop there takes the forced path; the tests hold either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/path.h"
#include "discovery/discovery.h"
#include "lifecycle/launch.h"
#include "lifecycle/manager.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/process.h"
#include "lifecycle/router_sandbox_for_tests.h"
#include "platform/socket.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"
#include "state/router_state.h"

namespace korvex::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20ms for up to 20s, then checks once more, so a condition that becomes true right at
// the deadline still counts.
template <class F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool Gone(std::int64_t pid) {
  // Only ErrProcessNotFound counts as gone; any other inspection error is treated as still
  // running.
  auto id = process::Inspect(pid);
  return !id.ok() && id.error().Is(process::ErrProcessNotFound);
}

std::string Slurp(const std::string& p) {
  // Reads at most 1 << 22 = 4,194,304 bytes; a failed read yields "", so a later find returns
  // npos.
  auto r = platform::ReadFile(p, 1 << 22);
  return r.ok() ? *r : std::string();
}

class LifecycleE2ETest : public RouterSandboxTest {
 protected:
  void SetUp() override { OpenSandbox("korvex-lcm-e2e-"); }
  void TearDown() override {
    // Managers are destroyed first, so their destructors kill the desktop runs and wait for their
    // tasks before the leftover PIDs are handled.
    for (auto& m : managers_) m.reset();
    for (std::int64_t pid : pids_) {
      auto id = process::Inspect(pid);
      // Only a PID that still runs the router executable is killed, so a PID reused by another
      // program is left alone.
      if (id.ok() && process::sameExecutable(id->Executable, router_)) {
        (void)process::Signal(*id, id->Executable, process::ProcessSignal::kKill);
      }
    }
    for (auto& child : hand_) {
      (void)child->Kill();
      (void)child->Wait();
    }
    CloseSandbox();
  }

  Config BaseConfig(bool desktop) {
    Config c;
    // Every path lies inside the sandbox through P, so tests cannot touch each other's state or
    // logs.
    c.RouterPath = router_;
    c.ListenAddr = listen_;
    c.DesktopStatePath = P("data/desktop-state.json");
    c.CLIStatePath = P("state/setup-state.json");
    c.DesktopLockPath = P("data/desktop-owner.lock");
    c.DesktopLogPath = P("data/korvex-router.log");
    c.CLILogPath = P("cli/korvex-router.log");
    // Long enough for a loaded machine and a sanitizer build; the tests
    // that expect the check to run out shorten it.
    c.StartupTimeout = 10s;
    // Each timeout and the poll interval are set explicitly, so the manager's defaults of 5s, 2s
    // and 100ms do not apply.
    c.StopTimeout = 1s;
    c.ForceTimeout = 5s;
    c.PollInterval = 50ms;
    // 262,144 bytes (256 KiB) of recent output is kept.
    c.RecentOutputBytes = 262144;
    if (desktop) {
      c.SessionID = "s1";
      c.InstallationID = "i1";
      c.PackageGeneration = 1;
      // Both identities are this test process, so the parent stays alive for the whole test unless
      // a test replaces ParentIdentity, as the parent-loss test does.
      c.ManagerIdentity = Self();
      c.ParentIdentity = Self();
    }
    return c;
  }

  Manager& Make(const Config& c) {
    // The discoverer gets the same URL, state paths and desktop session fields as the manager, so
    // its classification matches what the manager records.
    discovery::Config dc;
    dc.BaseURL = "http://" + c.ListenAddr;
    dc.DesktopStatePath = c.DesktopStatePath;
    dc.CLIStatePath = c.CLIStatePath;
    dc.SessionID = c.SessionID;
    dc.InstallationID = c.InstallationID;
    dc.PackageGeneration = c.PackageGeneration;
    // Held in a shared_ptr captured by the lambda, so it lives as long as the manager's
    // Dependencies.
    auto disc = std::make_shared<discovery::Discoverer>(discovery::Discoverer::New(dc));
    Dependencies d;
    d.Discover = [disc](const ContextPtr& ctx, std::string_view owner) {
      return disc->DiscoverStartupStatus(ctx, owner);
    };
    // The real detached launch; the PID is kept for tests whose start fails.
    d.LaunchDetached = [this](const std::string& path, const std::vector<std::string>& args, const std::string& log) {
      // The launch is retried through the platform helper. The PID is kept even when the start
      // later fails, because a failed start returns an empty State.
      Result<std::int64_t> pid = platform::RetryWineLaunchFault([&] { return lifecycle::Start(path, args, log); });
      if (pid.ok()) launched_.push_back(*pid);
      return pid;
    };
    // Every other dependency keeps its default. The manager lives in managers_, so the returned
    // reference stays valid until TearDown.
    managers_.push_back(Manager::New(c, d));
    return *managers_.back();
  }

  StartOutcome Start(Manager& m, std::string_view owner) {
    StartOutcome out = m.Start(Background(), owner);
    // Only a positive PID is kept for TearDown; failed starts return the default record.
    if (out.State.PID > 0) pids_.push_back(out.State.PID);
    return out;
  }

  // A router started by hand (its own process group), as another manager would have.
  process::Identity StartByHand() {
    platform::SpawnOptions o;
    o.program = router_;
    // The argument list repeats the program as its first element, and the process gets its own
    // group, unlike the detached launch above.
    o.args = {router_, "-listen", listen_, "-log", P("hand.log")};
    o.new_process_group = true;
    auto child = platform::StartForTests(o);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    std::int64_t pid = (*child)->pid();
    hand_.push_back(std::move(child).value());
    discovery::Config dc;
    dc.BaseURL = "http://" + listen_;
    auto base = discovery::Discoverer::New(dc);
    // The helper returns only after /version reports this PID, which proves the router serves on
    // listen_.
    EXPECT_TRUE(Eventually([&] { return base.DiscoverStatus(Background()).Version.PID == pid; }));
    auto id = process::Inspect(pid);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : process::Identity{};
  }

  // An exited process's identity, for a previous manager.
  process::Identity DeadManager() {
    platform::SpawnOptions o;
    o.program = router_;
    // A sleeper is started, inspected, then killed and reaped, so the returned identity names a
    // process that no longer exists.
    o.args = {router_, "-test-router-sleeper", P("sleeper.pid")};
    auto child = platform::StartForTests(o);
    EXPECT_TRUE(child.ok());
    auto id = process::Inspect((*child)->pid());
    EXPECT_TRUE(id.ok());
    (void)(*child)->Kill();
    (void)(*child)->Wait();
    return *id;
  }

  state::RouterState HandRecord(const process::Identity& router, const process::Identity& manager) {
    // The session log gets earlier content, so a reclaim can be seen to reuse this file rather
    // than start a new one.
    std::ofstream(fs::u8path(P("hand-session.log"))) << "older output\n";
    state::RouterState r;
    r.PID = router.PID;
    r.ListenAddr = "http://" + listen_;
    r.BinaryPath = router.Executable;
    r.LogPath = P("hand-session.log");
    r.StartedAt = "2026-03-01T10:00:00Z";
    r.ProcessStartedAt = router.StartedAt;
    r.ProcessExecutable = router.Executable;
    // A record written by a previous desktop manager of installation "i1", session "old", package
    // generation 1 and protocol "4"; tests change single fields to turn it into a legacy record or
    // a record of a dead router.
    r.Owner = "desktop";
    r.DesktopSessionID = "old";
    r.InstallationID = "i1";
    r.PackageGeneration = 1;
    r.ManagerPID = manager.PID;
    r.ManagerProcessStartedAt = manager.StartedAt;
    r.ManagerProcessExecutable = manager.Executable;
    r.ManagerVersion = "0.3.6";
    r.RouterVersion = "1.2.3-test";
    r.DeploymentID = "velmorant-production";
    r.ManagementProtocolVersion = "4";
    return r;
  }

  std::vector<std::shared_ptr<Manager>> managers_;
  std::vector<std::int64_t> pids_;
  // launched_ holds every detached launch, so a test can find the child of a start that returned
  // no record.
  std::vector<std::int64_t> launched_;  // every detached launch, in order
  std::vector<std::unique_ptr<platform::Subprocess>> hand_;
};

TEST_F(LifecycleE2ETest, CommandLineStartRecordsAndStops) {
  Manager& m = Make(BaseConfig(false));
  StartOutcome out = Start(m, "cli");
  // The record on disk must equal the returned one field by field.
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  auto recorded = state::Read(P("state/setup-state.json"));
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(*recorded, out.State);
  EXPECT_EQ(out.State.Owner, "cli");
  EXPECT_EQ(out.State.ListenAddr, "http://" + listen_);
  EXPECT_EQ(out.State.RouterVersion, "1.2.3-test");
  EXPECT_EQ(out.State.DeploymentID, "velmorant-production");
  EXPECT_EQ(out.State.ManagementProtocolVersion, "4");
  // The cli owner leaves the desktop-only manager fields empty.
  EXPECT_EQ(out.State.ManagerPID, 0);
  EXPECT_EQ(m.LogPath(), out.State.LogPath);
  EXPECT_NE(Slurp(out.State.LogPath).find("test-router: started"), std::string::npos);
  // The detached router writes only to its log, so RecentOutput is expected to read this line from
  // the session log file.
  EXPECT_NE(m.RecentOutput().find("listening on " + listen_), std::string::npos);

  // Running already: refused, and no new session log.
  const auto logs_before = std::distance(fs::directory_iterator(fs::path(out.State.LogPath).parent_path()),
                                         fs::directory_iterator());
  // Discovery finds the endpoint in use and refuses before a session log is prepared, so the log
  // directory's file count stays the same.
  StartOutcome again = Start(m, "cli");
  ASSERT_TRUE(again.Err.has_value());
  EXPECT_EQ(again.Err->Text(), "ROUTER_ALREADY_RUNNING: router endpoint is already in use");
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(out.State.LogPath).parent_path()), fs::directory_iterator()),
            logs_before);

  EXPECT_FALSE(m.Stop(Background()).has_value());
  EXPECT_TRUE(Gone(out.State.PID));
  // Stopped means its port is free again, at once.
  EXPECT_TRUE(platform::ListenTCP(listen_).ok());
  EXPECT_FALSE(fs::exists(P("state/setup-state.json")));
  // Only POSIX checks for the graceful-exit line, since elsewhere the stop may take the forced
  // path.
  if (platform::kPosix) {
    EXPECT_NE(Slurp(out.State.LogPath).find("exiting on signal"), std::string::npos);
  }
  // With the state file removed, a second Stop finds no router.
  EXPECT_EQ(m.Stop(Background())->Text(), "ROUTER_NOT_FOUND: router state was not found");
}

TEST_F(LifecycleE2ETest, CommandLineStartThatNeverBecomesReady) {
  const char* scripts[] = {"pid_offset=1\n", "deployment=other\n", "health=error\n", "version_status=503\n"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    Script(script);
    Config c = BaseConfig(false);
    c.StartupTimeout = 1500ms;
    Manager& m = Make(c);
    StartOutcome out = Start(m, "cli");
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(), "ROUTER_NOT_READY: router did not become ready before timeout")
;
    EXPECT_EQ(out.Err->Stage, "readiness");
    EXPECT_FALSE(fs::exists(P("state/setup-state.json")));
    // The launch itself succeeded, so the session log is kept, while no state file is written.
    EXPECT_TRUE(fs::exists(m.LogPath()));  // the session log stays
    // Killed, even when the limit ran out before it had started to serve.
    ASSERT_FALSE(launched_.empty());
    // This iteration's child is the last detached launch, since the failed start returned no
    // record.
    std::int64_t pid = launched_.back();
    // The child is expected to be ended by the failed start even though it was never recorded.
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
    // A process on its way out may hold its port a little longer.
    EXPECT_TRUE(Eventually([&] { return platform::ListenTCP(listen_).ok(); }));
  }
}

TEST_F(LifecycleE2ETest, DegradedStartStaysRecorded) {
  Script("health=degraded\n");
  Manager& m = Make(BaseConfig(false));
  StartOutcome out = Start(m, "cli");
  // A degraded router yields both an error and a record; it keeps running, its state file stays,
  // and Stop later ends it.
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "ROUTER_DEGRADED: router started with unavailable upstream");
  EXPECT_GT(out.State.PID, 0);
  EXPECT_FALSE(Gone(out.State.PID));
  EXPECT_TRUE(fs::exists(P("state/setup-state.json")));
  EXPECT_FALSE(m.Stop(Background()).has_value());
}

TEST_F(LifecycleE2ETest, StopKillsARouterThatIgnoresTheInterrupt) {
  // The router ignores the graceful request, so Stop must still end it and remove the state file.
  Script("ignore_interrupt=1\n");
  Manager& m = Make(BaseConfig(false));
  StartOutcome out = Start(m, "cli");
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  auto err = m.Stop(Background());
  EXPECT_FALSE(err.has_value()) << err->Text();
  EXPECT_TRUE(Gone(out.State.PID));
  EXPECT_FALSE(fs::exists(P("state/setup-state.json")));
  // With the interrupt ignored, the router never logs a graceful exit.
  EXPECT_EQ(Slurp(out.State.LogPath).find("exiting on signal"), std::string::npos);
}

TEST_F(LifecycleE2ETest, StopRefusesARecordThatNamesAnotherProcess) {
  Manager& m = Make(BaseConfig(false));
  StartOutcome out = Start(m, "cli");
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  state::RouterState changed = out.State;
  // Changing the recorded process start time makes the record name another process.
  changed.ProcessStartedAt = "2020-01-01T00:00:00Z";
  ASSERT_FALSE(state::Write(P("state/setup-state.json"), changed));
  const std::string before = Slurp(P("state/setup-state.json"));
  auto err = m.Stop(Background());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "ROUTER_STATE_STALE: desktop router identity is stale");
  // Stop must refuse the mismatching record without signalling the process, and must leave the
  // file byte for byte as it was.
  EXPECT_FALSE(Gone(out.State.PID));
  EXPECT_EQ(Slurp(P("state/setup-state.json")), before);
  EXPECT_EQ(Slurp(out.State.LogPath).find("signal"), std::string::npos);
}

TEST_F(LifecycleE2ETest, DesktopStartAdoptsReportsAnExitAndStops) {
  Manager& m = Make(BaseConfig(true));
  StartOutcome first = Start(m, "desktop");
  ASSERT_TRUE(first.ok()) << first.Err->Text();
  EXPECT_EQ(first.State.DesktopSessionID, "s1");
  EXPECT_EQ(first.State.ManagerPID, Self().PID);
  StartOutcome second = Start(m, "desktop");
  ASSERT_TRUE(second.ok());
  // The second start adopts the running router, so the PID is the same and there is still only one
  // session log.
  EXPECT_EQ(second.State.PID, first.State.PID);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(first.State.LogPath).parent_path()), fs::directory_iterator()),
            1);
  // The desktop router echoes the extra desktop arguments into its output.
  EXPECT_NE(m.RecentOutput().find("tls-min=tls1.2 timeout=10s debug=false"), std::string::npos);

  // Killed from outside: exactly one report.
  auto reports = m.UnexpectedExit();
  // SignalProcess returns an error value, so false means the kill was sent.
  ASSERT_FALSE(platform::SignalProcess(first.State.PID, platform::ProcessSignal::kKill));
  // A 20s deadline keeps Receive from hanging if no report ever arrives.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto report = reports->Receive(ctx);
  cancel();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Identity.PID, first.State.PID);
  // A killed router comes with a wait error, along with the output captured before it died.
  EXPECT_TRUE(report->Err);
  EXPECT_NE(report->RecentOutput.find("test-router: started"), std::string::npos);

  // The exited router is forgotten and a new one launched; its stop is not reported.
  StartOutcome third = Start(m, "desktop");
  ASSERT_TRUE(third.ok()) << third.Err->Text();
  EXPECT_NE(third.State.PID, first.State.PID);
  // This stop is intentional, so it must not produce a report.
  EXPECT_FALSE(m.Stop(Background()).has_value());
  EXPECT_TRUE(Eventually([&] { return Gone(third.State.PID); }));
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
  // Destroying the manager waits for its tasks, so any report would have been offered by now; an
  // empty channel proves none was sent.
  managers_.clear();  // joins the reporters
  EXPECT_FALSE(reports->TryReceive().has_value());
}

TEST_F(LifecycleE2ETest, DesktopRouterThatExitsAtOnce) {
  // Quiet: the manager's copy of the output is the log's one writer (Wine
  // loses lines that two processes append to one file).
  Script("stderr=boom\nexit_code=3\nquiet=1\n");
  Manager& m = Make(BaseConfig(true));
  StartOutcome out = Start(m, "desktop");
  ASSERT_TRUE(out.Err.has_value());
  // The child exits at once: the error is at the process-exit stage, Launched is set, and the
  // captured "boom" shows up in both the error and RecentOutput.
  EXPECT_EQ(out.Err->Code, "ROUTER_START_FAILED");
  EXPECT_EQ(out.Err->Stage, "process_exit");
  EXPECT_TRUE(out.Err->Launched);
  EXPECT_NE(out.Err->RecentOutput.find("boom"), std::string::npos);
  EXPECT_NE(m.RecentOutput().find("boom"), std::string::npos);
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
  // The lock was released: another manager may take it.
  Config other = BaseConfig(true);
  // A second manager with another session and an empty script must win the lock, which proves the
  // failed start released it.
  other.SessionID = "s2";
  Script("");
  StartOutcome next = Start(Make(other), "desktop");
  EXPECT_TRUE(next.ok()) << next.Err->Text() << " (" << next.Err->Err.Message() << ")";
}

TEST_F(LifecycleE2ETest, ReplacementManagerReclaimsTheRouter) {
  process::Identity router = StartByHand();
  // A hand-started router recorded under a dead manager of installation "i1".
  state::RouterState record = HandRecord(router, DeadManager());
  ASSERT_FALSE(state::Write(P("data/desktop-state.json"), record));

  Config other_install = BaseConfig(true);
  other_install.InstallationID = "i2";
  // A manager of another installation may not take the router, and must leave the record
  // untouched.
  StartOutcome refused = Start(Make(other_install), "desktop");
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(refused.Err->Text(), "ROUTER_ALREADY_RUNNING: a desktop router is already owned");
  EXPECT_EQ(*state::Read(P("data/desktop-state.json")), record);

  Config c = BaseConfig(true);
  c.SessionID = "s2";
  Manager& m = Make(c);
  StartOutcome out = Start(m, "desktop");
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  // The same installation reclaims the router: the PID is kept, the session and manager fields
  // become this manager's, and StartedAt and LogPath keep the record's values.
  EXPECT_EQ(out.State.PID, router.PID);
  EXPECT_EQ(out.State.DesktopSessionID, "s2");
  EXPECT_EQ(out.State.ManagerPID, Self().PID);
  EXPECT_EQ(out.State.StartedAt, record.StartedAt);
  EXPECT_EQ(out.State.LogPath, record.LogPath);
  EXPECT_EQ(*state::Read(P("data/desktop-state.json")), out.State);
  EXPECT_EQ(m.LogPath(), record.LogPath);
  // Stop ends even a router this manager did not launch.
  EXPECT_FALSE(m.Stop(Background()).has_value());
  EXPECT_TRUE(Eventually([&] { return Gone(router.PID); }));
}

TEST_F(LifecycleE2ETest, LegacyRouterIsMigrated) {
  process::Identity router = StartByHand();
  state::RouterState record = HandRecord(router, DeadManager());
  // With no installation, generation 0 and protocol "3", the record is treated as legacy.
  record.InstallationID.clear();
  record.PackageGeneration = 0;
  record.ManagementProtocolVersion = "3";
  ASSERT_FALSE(state::Write(P("data/desktop-state.json"), record));
  Manager& m = Make(BaseConfig(true));
  StartOutcome refused = Start(m, "desktop");
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(refused.Err->Text(), "ROUTER_LEGACY_MANAGED: legacy desktop router requires explicit migration");
  // A plain start refuses a legacy router and leaves it running.
  EXPECT_FALSE(Gone(router.PID));

  // Migration stops the old router and launches a new one, recorded at protocol "4".
  StartOutcome migrated = m.MigrateLegacy(Background());
  ASSERT_TRUE(migrated.ok()) << migrated.Err->Text();
  EXPECT_NE(migrated.State.PID, router.PID);
  EXPECT_EQ(migrated.State.ManagementProtocolVersion, "4");
  EXPECT_TRUE(Eventually([&] { return Gone(router.PID); }));
  EXPECT_FALSE(m.Stop(Background()).has_value());
}

TEST_F(LifecycleE2ETest, ParentLossStopsTheDesktopRouter) {
  platform::SpawnOptions o;
  o.program = router_;
  // A sleeper process stands in for the desktop parent, so killing it simulates parent loss.
  o.args = {router_, "-test-router-sleeper", P("parent.pid")};
  auto parent = platform::StartForTests(o);
  ASSERT_TRUE(parent.ok());
  auto parent_id = process::Inspect((*parent)->pid());
  ASSERT_TRUE(parent_id.ok());
  Config c = BaseConfig(true);
  // Only the parent identity differs from BaseConfig; the manager identity is still this process.
  c.ParentIdentity = *parent_id;
  Manager& m = Make(c);
  StartOutcome out = Start(m, "desktop");
  ASSERT_TRUE(out.ok()) << out.Err->Text();

  std::optional<lifecycle::Error> result;
  // MonitorParent blocks until the parent is gone and then stops the router, so it runs on its own
  // thread.
  std::thread watch([&] { result = m.MonitorParent(Background()); });
  (void)(*parent)->Kill();
  (void)(*parent)->Wait();
  watch.join();
  // After join, no value means the stop that followed parent loss succeeded.
  EXPECT_FALSE(result.has_value()) << result->Text();
  EXPECT_TRUE(Eventually([&] { return Gone(out.State.PID); }));
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
  // The ownership lock was released.
  Config next = BaseConfig(true);
  next.SessionID = "s3";
  // A manager with a new session can start, which shows the lock was released.
  EXPECT_TRUE(Start(Make(next), "desktop").ok());
}


TEST_F(LifecycleE2ETest, DesktopOwnershipStaysWithTheRunningManager) {
  Manager& first = Make(BaseConfig(true));
  StartOutcome out = Start(first, "desktop");
  ASSERT_TRUE(out.ok()) << out.Err->Text();

  Config c = BaseConfig(true);
  c.SessionID = "s2";
  Manager& second = Make(c);
  // The lock held by the first manager refuses the second at the state_reconcile stage.
  StartOutcome refused = Start(second, "desktop");
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(refused.Err->Text(), "ROUTER_ALREADY_RUNNING: desktop ownership is locked");
  EXPECT_EQ(refused.Err->Stage, "state_reconcile");
  // Reclaim is refused for the same reason, and the record and router stay as they were.
  ReclaimOutcome reclaim = second.Reclaim();
  ASSERT_TRUE(reclaim.Err.has_value());
  EXPECT_EQ(reclaim.Err->Text(), "ROUTER_ALREADY_RUNNING: previous manager still owns the lock");
  EXPECT_EQ(*state::Read(P("data/desktop-state.json")), out.State);
  EXPECT_FALSE(Gone(out.State.PID));

  // Once the first manager stopped its router, the second may start one.
  EXPECT_FALSE(first.Stop(Background()).has_value());
  // The second start is expected to succeed once the first manager's Stop has released the
  // ownership lock.
  StartOutcome next = Start(second, "desktop");
  ASSERT_TRUE(next.ok()) << next.Err->Text();
  EXPECT_EQ(next.State.DesktopSessionID, "s2");
  EXPECT_FALSE(second.Stop(Background()).has_value());
}

TEST_F(LifecycleE2ETest, DesktopStartHandsTheAddressToACommandLineRouter) {
  Manager& cli = Make(BaseConfig(false));
  StartOutcome started = Start(cli, "cli");
  ASSERT_TRUE(started.ok()) << started.Err->Text();
  for (const char* session : {"s1", "s2"}) {
    SCOPED_TRACE(session);
    Config c = BaseConfig(true);
    c.SessionID = session;
    // A desktop start against a running cli router returns the cli record with the same PID
    // instead of launching a router.
    StartOutcome out = Start(Make(c), "desktop");
    // The second desktop manager is not locked out: the first released the lock.
    ASSERT_TRUE(out.ok()) << out.Err->Text();
    EXPECT_EQ(out.State.Owner, "cli");
    EXPECT_EQ(out.State.PID, started.State.PID);
  }
  // Handing back the cli router writes no desktop state file.
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
  EXPECT_FALSE(cli.Stop(Background()).has_value());
}

TEST_F(LifecycleE2ETest, RecordOfAnExitedRouterIsForgotten) {
  process::Identity dead = DeadManager();
  // The record names an exited process as its router, with a dead manager.
  ASSERT_FALSE(state::Write(P("data/desktop-state.json"), HandRecord(dead, DeadManager())));
  Manager& m = Make(BaseConfig(true));
  StartOutcome out = Start(m, "desktop");
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  // The stale record is dropped and a new router is launched, whose record replaces the old one
  // under session "s1".
  EXPECT_NE(out.State.PID, dead.PID);
  auto recorded = state::Read(P("data/desktop-state.json"));
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(recorded->PID, out.State.PID);
  EXPECT_EQ(recorded->DesktopSessionID, "s1");
  EXPECT_FALSE(m.Stop(Background()).has_value());
}

}  // namespace
}  // namespace korvex::lifecycle

// --- Endpoint verification over real HTTP, and a command-line router that exits at once ---

namespace korvex::lifecycle {
namespace {

// Answers each request with the handler's raw bytes and closes; an empty
// answer leaves the connection open and silent.
class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& target)>;
  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    auto l = platform::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(l).value();
    std::tie(ctx_, cancel_) = WithCancel(Background());
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    // The order matters: cancel, then close the listener to unblock Accept, then join, and only
    // then close the silent connections, which were held open on purpose.
    cancel_();
    listener_->Close();
    thread_.join();
    for (auto& c : silent_) c->Close();
  }
  std::string BaseURL() const { return "http://" + listener_->Address(); }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }

  static std::string Respond(int status, const std::string& body, const std::string& headers = "") {
    // Every answer carries Content-Length and Connection: close; the reason phrase is a fixed
    // placeholder.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  }

 private:
  void Loop() {
    for (;;) {
      auto conn = listener_->Accept(ctx_);
      if (!conn.ok()) return;
      std::string req;
      char buf[4096];
      // Reads only up to the end of the headers, or until a read fails or hits end of stream; any
      // body is ignored.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->Read(ctx_, buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        req.append(buf, *n);
      }
      size_t sp = req.find(' ');
      // The target is the text between the first two spaces; "GET /version HTTP/1.1" gives
      // "/version", and a request with no space gives "".
      std::string target = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard<std::mutex> l(mu_);
        // Targets are recorded before answering, so a request left unanswered still shows up in
        // Targets.
        targets_.push_back(target);
      }
      std::string answer = handler_(target);
      if (answer.empty()) {
        // The connection is kept open and unanswered, so the client must fail by its own time
        // limit.
        silent_.push_back(std::move(conn).value());
        continue;
      }
      (void)(*conn)->WriteAll(ctx_, answer.data(), answer.size());
      (*conn)->Close();
    }
  }

  Handler handler_;
  std::unique_ptr<platform::Listener> listener_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::unique_ptr<platform::Conn>> silent_;
};

std::string VersionJSON(std::int64_t pid, const std::string& deployment = "velmorant-production",
                        const std::string& protocol = "4") {
  // Builds the /version body; VersionJSON(4242) gives pid 4242 with the default deployment and
  // protocol "4".
  return R"({"version":"fr-1","pid":)" + std::to_string(pid) + R"(,"deployment_id":")" + deployment +
         R"(","management_protocol_version":")" + protocol + R"("})";
}

TEST(VerifyEndpointsTest, Table) {
  constexpr std::int64_t kPid = 4242;
  RawServer good([](const std::string&) { return RawServer::Respond(200, VersionJSON(kPid)); });
  // Valid JSON padded past 70,000 bytes, to exceed the size the verifier accepts.
  const std::string big = VersionJSON(kPid) + std::string(70000, ' ');
  struct Case {
    const char* name;
    std::string version;  // raw answer; "" never answers
    std::string health;
    // An empty want must pass, "*" accepts any failure, and any other text must match the error
    // message exactly.
    const char* want;     // "" passes, "*" any failure
    const char* want_health;
    // Marks whether /health was requested; the table expects that only after /version passed.
    bool health_asked;
  };
  const Case cases[] = {
      {"ok", RawServer::Respond(200, VersionJSON(kPid)), RawServer::Respond(200, R"({"status":"ok","upstream":"ok"})"),
       "", "ok", true},
      {"degraded passes", RawServer::Respond(200, VersionJSON(kPid)),
       RawServer::Respond(200, R"({"status":"degraded"})"), "", "degraded", true},
      {"upper-case OK", RawServer::Respond(200, VersionJSON(kPid)), RawServer::Respond(200, R"({"status":"OK"})"),
       "invalid router health response", "OK", true},
      {"health error", RawServer::Respond(200, VersionJSON(kPid)), RawServer::Respond(200, R"({"status":"error"})"),
       "invalid router health response", "error", true},
      {"health 503", RawServer::Respond(200, VersionJSON(kPid)), RawServer::Respond(503, R"({"status":"ok"})"),
       "router endpoint did not return success", "", true},
      {"keys in other case, trailing bytes", RawServer::Respond(200, R"({"PID":4242,"Deployment_ID":"velmorant-production","management_protocol_version":"4"} x)"),
       RawServer::Respond(200, R"({"STATUS":"ok"}{)"), "", "ok", true},
      {"another pid", RawServer::Respond(200, VersionJSON(kPid + 1)), RawServer::Respond(200, R"({"status":"ok"})"),
       "router metadata does not match launched child", "", false},
      {"another deployment", RawServer::Respond(200, VersionJSON(kPid, "other")),
       RawServer::Respond(200, R"({"status":"ok"})"), "router metadata does not match launched child", "", false},
      {"another protocol", RawServer::Respond(200, VersionJSON(kPid, "velmorant-production", "3")),
       RawServer::Respond(200, R"({"status":"ok"})"), "router metadata does not match launched child", "", false},
      {"version 503", RawServer::Respond(503, VersionJSON(kPid)), RawServer::Respond(200, R"({"status":"ok"})"),
       "router endpoint did not return success", "", false},
      // A redirect to a router that would pass is not followed.
      {"redirect", RawServer::Respond(302, "", "Location: " + good.BaseURL() + "/version\r\n"),
       RawServer::Respond(200, R"({"status":"ok"})"), "router endpoint did not return success", "", false},
      {"oversized version", RawServer::Respond(200, big), RawServer::Respond(200, R"({"status":"ok"})"), "*", "",
       false},
      {"pid as text", RawServer::Respond(200, R"({"pid":"4242"})"), RawServer::Respond(200, R"({"status":"ok"})"), "*",
       "", false},
      // Each request has its own one-second limit even without a deadline.
      {"never answers", "", RawServer::Respond(200, R"({"status":"ok"})"), "*", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server that answers by target, so Targets holds only this case's
    // requests.
    RawServer server([&](const std::string& target) { return target == "/version" ? c.version : c.health; });
    // Every case checks against PID 4242, this deployment and protocol "4".
    Verification v = verifyEndpoints(Background(), server.BaseURL(), kPid, "velmorant-production", "4");
    if (*c.want == '\0') {
      EXPECT_FALSE(v.Err) << v.Err.Message();
      EXPECT_EQ(v.Version.PID, kPid);
    } else if (std::string(c.want) == "*") {
      EXPECT_TRUE(v.Err);
    } else {
      ASSERT_TRUE(v.Err);
      EXPECT_EQ(v.Err.Message(), c.want);
    }
    EXPECT_EQ(v.Health.Status, c.want_health);
    std::vector<std::string> want_targets{"/version"};
    if (c.health_asked) want_targets.push_back("/health");
    EXPECT_EQ(server.Targets(), want_targets);
  }
  // The redirect target was never contacted, so redirects are not followed.
  EXPECT_TRUE(good.Targets().empty());
}

TEST_F(LifecycleE2ETest, CommandLineRouterThatExitsAtOnce) {
  // The detached router exits with code 3 right after writing one line.
  Script("exit_code=3\nstdout=early output\n");
  Manager& m = Make(BaseConfig(false));
  StartOutcome out = Start(m, "cli");
  ASSERT_TRUE(out.Err.has_value());
  // Gone before or after its identity was read: the same failed start,
  // never a run-out start-up limit, never a success, never recorded.
  EXPECT_EQ(out.Err->Text(), "ROUTER_START_FAILED: router exited during startup");
  EXPECT_EQ(out.Err->Stage, kStageProcessExit);
  // Unlike the desktop case, the error does not report Launched, and no record comes back.
  EXPECT_FALSE(out.Err->Launched);
  EXPECT_EQ(out.State, state::RouterState());
  EXPECT_FALSE(fs::exists(P("state/setup-state.json")));
  // The detached router wrote its output straight into the session log, which stays.
  EXPECT_TRUE(Eventually([&] { return Slurp(m.LogPath()).find("early output") != std::string::npos; }));
  discovery::Config dc;
  dc.BaseURL = "http://" + listen_;
  dc.CLIStatePath = P("state/setup-state.json");
  // Discovery then finds neither a process nor a state file.
  EXPECT_EQ(discovery::Discoverer::New(dc).DiscoverStatus(Background()).Classification, discovery::kAbsent);
}

}  // namespace
}  // namespace korvex::lifecycle
