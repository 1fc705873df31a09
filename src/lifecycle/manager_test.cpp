// The lifecycle manager's decision logic with fake operations: processes,
// state files, launches and endpoints are all tables in memory.
#include "lifecycle/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "base/path.h"
#include "lifecycle/launch.h"
#include "platform/file.h"
#include "protocol/records.h"

namespace korvex::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::Identity;
using process::Status;

// Drives Manager's decisions through a Dependencies table whose operations FakeWorld backs with
// in-memory maps. Each case scripts process statuses, state files, signal outcomes and sleep
// results, then checks what the manager returned, wrote, removed, signalled or ended.
// DesktopConfig and DesktopRecord build a config and record that agree on the router identity,
// installation and generation, and cases change single fields from there. DesktopFixture and
// FakeChild add a foreground child whose output and exit the case triggers, with a real 1ms sleep
// so the manager's background threads get to run. Many checks depend on call order: each Validate
// consumes one scripted status, and counted sleeps end the waits instead of a clock.
const Identity kManager{100, "2026-03-01T10:00:00Z", "/opt/m/manager"};
const Identity kParent{101, "2026-03-01T09:00:00Z", "/opt/app/desktop"};
// The default Inspect resolves only this PID, and its Executable equals DesktopConfig's
// RouterPath, so a launched router validates as the configured binary.
const Identity kRouter{200, "2026-03-01T10:00:01Z", "/opt/m/korvex-router"};
// Both ReadState and RemoveState return this for a path that has no entry, shaped like a real OS
// open failure with an OS number.
const korvex::Error kNotExist = korvex::Error::Os("open state: no such file", 2);

// Processes by PID. Each Validate of a PID takes the next scripted status
// (the last one repeats), so a router can "exit" after some checks.
struct FakeWorld {
  // Guards every table below; each Deps lambda locks it, and code that changes the world from
  // another thread must lock it as well.
  std::mutex mu;
  // Scripted statuses per PID, read by Next in order; a PID with no entry validates as absent.
  std::map<std::int64_t, std::vector<Status>> status;
  // Number of statuses already consumed per PID; Set resets it so a new script starts from its
  // first entry.
  std::map<std::int64_t, size_t> checks;
  // State files by path; writes and removes log each path in call order, so cases can assert that
  // nothing was persisted.
  std::map<std::string, state::RouterState> files;
  std::vector<std::string> writes, removes;
  // Every Signal call in order, including ones that then fail, so a refused break still counts as
  // an interrupt sent.
  std::vector<std::pair<std::int64_t, process::ProcessSignal>> signals;
  std::vector<std::int64_t> ended;  // PIDs ended by EndLaunched
  // A set interrupt_error makes each interrupt fail with it; a set write_error makes each
  // WriteState fail before anything is logged or stored.
  korvex::Error interrupt_error, write_error;
  // After an interrupt (kill) the PID becomes absent, unless ignored.
  bool exit_on_interrupt = true, exit_on_kill = true;
  // Validations after a signal that answer "stale" with an error (a
  // process in the middle of exiting), before the scripted status.
  int unexaminable_after_signal = 0;
  // Counts calls to the default Sleep; cases that need a deadline install their own Sleep instead.
  int sleeps = 0;

  // Clamps the index to the last entry, so with script {kGenuine, kStale} the first check is
  // genuine and the second and every later one stale.
  Status Next(std::int64_t pid) {
    auto it = status.find(pid);
    if (it == status.end() || it->second.empty()) return Status::kAbsent;
    size_t n = checks[pid]++;
    return it->second[std::min(n, it->second.size() - 1)];
  }
  // Replaces the whole script with one status and restarts the count, so the very next validation
  // sees it.
  void Set(std::int64_t pid, Status s) {
    status[pid] = {s};
    checks[pid] = 0;
  }

  // Every lambda captures this, so the FakeWorld must outlive the Manager built from these
  // dependencies.
  Dependencies Deps() {
    Dependencies d;
    // Answers only for the router's PID and only when a script exists for it, even one that says
    // absent; every other PID is reported as not found.
    d.Inspect = [this](std::int64_t pid) -> Result<Identity> {
      std::lock_guard<std::mutex> l(mu);
      if (pid == kRouter.PID && status.count(pid)) return kRouter;
      return process::ErrProcessNotFound;
    };
    // Once any signal was sent, the next unexaminable_after_signal validations return stale with
    // an OS error without consuming a scripted status; an incomplete identity is always stale.
    d.Validate = [this](const Identity& id, std::string_view) {
      std::lock_guard<std::mutex> l(mu);
      if (!signals.empty() && unexaminable_after_signal > 0) {
        --unexaminable_after_signal;
        return process::Validation{Status::kStale, korvex::Error::Os("readlink exe", 2)};
      }
      return process::Validation{id.Complete() ? Next(id.PID) : Status::kStale, {}};
    };
    // A failing interrupt marks the PID absent only when its error is not-found, as if the router
    // vanished just before the break; otherwise an interrupt removes it when exit_on_interrupt is
    // set and any other signal when exit_on_kill is set.
    d.Signal = [this](const Identity& id, std::string_view, process::ProcessSignal s) -> korvex::Error {
      std::lock_guard<std::mutex> l(mu);
      signals.emplace_back(id.PID, s);
      if (s == process::ProcessSignal::kInterrupt) {
        if (interrupt_error) {
          if (interrupt_error.Is(process::ErrProcessNotFound)) Set(id.PID, Status::kAbsent);
          return interrupt_error;
        }
        if (exit_on_interrupt) Set(id.PID, Status::kAbsent);
      } else if (exit_on_kill) {
        Set(id.PID, Status::kAbsent);
      }
      return {};
    };
    // Records the PID and marks it absent; it never fails, so cases can compare ended exactly.
    d.EndLaunched = [this](std::int64_t pid) -> korvex::Error {
      std::lock_guard<std::mutex> l(mu);
      ended.push_back(pid);
      Set(pid, Status::kAbsent);
      return {};
    };
    // Returns a copy of the stored record, so later changes to files do not reach a state the
    // manager already read.
    d.ReadState = [this](const std::string& p) -> Result<state::RouterState> {
      std::lock_guard<std::mutex> l(mu);
      auto it = files.find(p);
      if (it == files.end()) return kNotExist;
      return it->second;
    };
    // The error check comes first, so writes lists only successful writes.
    d.WriteState = [this](const std::string& p, const state::RouterState& r) -> korvex::Error {
      std::lock_guard<std::mutex> l(mu);
      if (write_error) return write_error;
      writes.push_back(p);
      files[p] = r;
      return {};
    };
    // The path is logged even when no file existed; then kNotExist is returned.
    d.RemoveState = [this](const std::string& p) -> korvex::Error {
      std::lock_guard<std::mutex> l(mu);
      removes.push_back(p);
      return files.erase(p) ? korvex::Error() : kNotExist;
    };
    // Always grants a lock whose Close does nothing; LockBox swaps this out where contention
    // matters.
    d.AcquireLock = [](const std::string&) -> Result<std::unique_ptr<OwnershipLock>> {
      struct NoLock : OwnershipLock {
        korvex::Error Close() override { return {}; }
      };
      return std::unique_ptr<OwnershipLock>(std::make_unique<NoLock>());
    };
    // Never waits: it returns the context's error, so a cancelled context ends a loop, while a
    // live one loops on without end.
    d.Sleep = [this](const ContextPtr& ctx, Clock::duration) -> korvex::Error {
      std::lock_guard<std::mutex> l(mu);
      ++sleeps;
      return ctx->Err();
    };
    // The desktop launch in DesktopFixture expects only the PATH entry, so the router log variable
    // given here must not reach the launched child.
    d.Environ = [] { return std::vector<std::string>{"PATH=/bin", "KORVEX_ROUTER_LOG_PATH=x"}; };
    return d;
  }
};

// A fresh folder under the system temp directory with a random suffix; the destructor deletes it
// and everything in it, ignoring errors.
class TempDir {
 public:
  TempDir() {
    root_ = (fs::temp_directory_path() / ("korvex-lcm-" + std::to_string(std::random_device{}()))).string();
    fs::create_directories(root_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // P("") names the root folder itself, which the tail test uses as a path that is a directory.
  std::string P(std::string_view rel) const { return path::native::Join({root_, rel}); }

 private:
  std::string root_;
};

// A non-empty SessionID puts the manager in desktop mode; stop cases clear it for command-line
// mode. All state, lock and log paths live inside the temp folder.
Config DesktopConfig(const TempDir& t) {
  Config c;
  c.RouterPath = "/opt/m/korvex-router";
  c.ListenAddr = "127.0.0.1:19099";
  c.DesktopStatePath = t.P("desktop-state.json");
  c.CLIStatePath = t.P("setup-state.json");
  c.DesktopLockPath = t.P("desktop-owner.lock");
  c.DesktopLogPath = t.P("desktop/korvex-router.log");
  c.CLILogPath = t.P("cli/korvex-router.log");
  c.SessionID = "s1";
  c.ManagerIdentity = kManager;
  c.ParentIdentity = kParent;
  c.InstallationID = "i1";
  c.PackageGeneration = 1;
  c.DeploymentID = "velmorant-production";
  c.StopTimeout = 10s;  // bounded by the fake sleeps, never reached
  return c;
}

// A complete desktop record of this build and installation.
state::RouterState DesktopRecord() {
  // Every router field matches kRouter, so a scripted genuine status for its PID makes the
  // record's router live.
  state::RouterState r;
  r.PID = kRouter.PID;
  r.ListenAddr = "http://127.0.0.1:19099";
  r.BinaryPath = kRouter.Executable;
  r.LogPath = "/logs/a.log";
  r.StartedAt = "2026-03-01T10:00:02Z";
  r.ProcessStartedAt = kRouter.StartedAt;
  r.ProcessExecutable = kRouter.Executable;
  r.Owner = "desktop";
  // Session "old" and manager PID 300 name a previous manager, so the record is not this manager's
  // own; cases script PID 300 to make that manager alive, stale or absent.
  r.DesktopSessionID = "old";
  r.InstallationID = "i1";
  r.PackageGeneration = 1;
  r.ManagerPID = 300;
  r.ManagerProcessStartedAt = "2026-03-01T08:00:00Z";
  r.ManagerProcessExecutable = "/opt/m/manager";
  r.ManagerVersion = "0.3.6";
  r.RouterVersion = "fr-1";
  r.DeploymentID = "velmorant-production";
  r.ManagementProtocolVersion = "4";
  return r;
}

// Drops installation and generation and sets the protocol; the ownership table expects "1" and "3"
// to be migratable and "2" to be neither migratable nor stoppable.
state::RouterState Legacy(std::string protocol) {
  state::RouterState r = DesktopRecord();
  r.InstallationID.clear();
  r.PackageGeneration = 0;
  r.ManagementProtocolVersion = std::move(protocol);
  return r;
}

// The OS number is found by unwrapping: outer wraps "open log", which wraps the OS error 5, and
// Startup still yields 5; New without a cause gives 0.
TEST(LifecycleErrorTest, StagedFailureKeepsItsMessageAndTheFirstOsNumber) {
  korvex::Error cause = korvex::Error::Wrap("open log", korvex::Error::Os("access denied", 5));
  lifecycle::Error e = lifecycle::Error::Startup(kStageLogOpen, kCodeRouterStartFailed, "cannot open desktop log",
                                                 korvex::Error::Wrap("outer", cause));
  EXPECT_EQ(e.Message(), "cannot open desktop log");
  EXPECT_EQ(e.Text(), "ROUTER_START_FAILED: cannot open desktop log");
  EXPECT_EQ(e.Stage, "log_open");
  EXPECT_EQ(e.OSErrorCode, 5u);
  EXPECT_FALSE(e.Launched);
  EXPECT_EQ(lifecycle::Error::New(kCodeRouterNotReady, "x").OSErrorCode, 0u);
}

TEST(ManagerConfigTest, NewAppliesEveryDefault) {
  // An empty Config and empty Dependencies must still build a manager; every zero or empty field
  // gets the default checked below.
  auto m = Manager::New(Config{}, Dependencies{});
  const Config& c = m->config();
  EXPECT_EQ(c.ListenAddr, "127.0.0.1:19099");
  EXPECT_EQ(c.ManagementProtocolVersion, "4");
  EXPECT_FALSE(c.DeploymentID.empty());
  EXPECT_FALSE(c.ManagerVersion.empty());
  EXPECT_EQ(c.PackageGeneration, 1);
  EXPECT_EQ(c.StartupTimeout, Clock::duration(10s));
  EXPECT_EQ(c.StopTimeout, Clock::duration(5s));
  EXPECT_EQ(c.ForceTimeout, Clock::duration(2s));
  EXPECT_EQ(c.PollInterval, Clock::duration(100ms));
  EXPECT_EQ(m->LogPath(), "");
  EXPECT_EQ(m->RecentOutput(), "");
  // The factory turns a zero limit into the default capacity, while the constructor used below
  // keeps a zero limit and stores nothing.
  EXPECT_EQ(newBoundedOutput(0)->limit(), 65536u);
}

TEST(RecentOutputTest, BufferAndTailReads) {
  // Keeps only the newest limit bytes: "ab" then "cdef" gives "abcdef", cut to "cdef"; one more
  // "g" gives "defg".
  BoundedOutput b(4);
  b.Write("ab");
  b.Write("cdef");
  EXPECT_EQ(b.Bytes(), "cdef");
  b.Write("g");
  EXPECT_EQ(b.Bytes(), "defg");
  BoundedOutput none(0);
  none.Write("x");
  EXPECT_EQ(none.Bytes(), "");

  TempDir t;
  const std::string log = t.P("a.log");
  std::string content;
  // Tens of thousands of bytes of numbered lines: larger than the 1000-byte tail, smaller than the
  // 1 MiB limit that returns the whole file.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + "\n";
  ASSERT_FALSE(platform::File::Open(log, platform::Access::kWrite, platform::Disposition::kCreateNew)->WriteAll(content));
  auto tail = ReadFileTail(log, 1000);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, content.substr(content.size() - 1000));
  EXPECT_EQ(*ReadFileTail(log, 1 << 20), content);
  EXPECT_FALSE(ReadFileTail(t.P(""), 10).ok());  // a directory

  // Appended output: only after the baseline, bounded, same file only.
  auto baseline = platform::Stat(log);
  // The baseline is the log's size and file identity before anything more is written.
  ASSERT_TRUE(baseline.ok());
  // A file that has not grown past the baseline yields no value, not an empty string.
  EXPECT_FALSE(ReadAppendedOutput(log, *baseline, 100).has_value());  // nothing appended
  {
    // OpenLogFile must append rather than truncate, or the expected text would not follow the
    // baseline.
    auto f = OpenLogFile(log);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->WriteAll("boom\nmore output\n"));
  }
  EXPECT_EQ(ReadAppendedOutput(log, *baseline, 100).value_or("-"), "boom\nmore output\n");
  // A limit of 7 keeps the last seven appended bytes, "output\n", of "boom\nmore output\n".
  EXPECT_EQ(ReadAppendedOutput(log, *baseline, 7).value_or("-"), "output\n");
  // Without a baseline nothing counts as appended.
  EXPECT_FALSE(ReadAppendedOutput(log, std::nullopt, 100).has_value());
  platform::FileInfo other = *baseline;
  // A changed file index makes the file look replaced, and output from another file is never
  // returned.
  other.id.index += 1;
  EXPECT_FALSE(ReadAppendedOutput(log, other, 100).has_value());
}

// --- Readiness ---

struct ReadinessCase {
  // One readiness scenario; fields after verify keep their defaults unless a row sets them.
  const char* name;
  // Errors Verify returns per attempt; an empty error means the endpoint answered.
  std::vector<korvex::Error> verify;  // per attempt; the last repeats
  const char* health = "ok";
  bool inspect_fails = false;
  bool exited = false;
  Status validate = Status::kGenuine;
  // Sleeps that succeed before Sleep returns the deadline error.
  int sleep_budget = 3;  // sleeps before the deadline "passes"
  // An empty code means the case expects success; otherwise the code and stage the failure must
  // carry.
  const char* code = "";
  const char* stage = "";
};

TEST(ReadinessTest, Table) {
  const korvex::Error refused = korvex::Error::New("connection refused");
  const ReadinessCase cases[] = {
      {"ready at once", {korvex::Error()}},
      {"ready after two misses", {refused, refused, korvex::Error()}},
      {"degraded passes", {korvex::Error()}, "degraded"},
      {"never ready", {refused}, "ok", false, false, Status::kGenuine, 3, kCodeRouterNotReady, kStageReadiness},
      {"inspect fails", {korvex::Error()}, "ok", true, false, Status::kGenuine, 3, kCodeRouterStartFailed,
       kStageProcessInspect},
      {"exited", {korvex::Error()}, "ok", false, true, Status::kGenuine, 3, kCodeRouterStartFailed, kStageProcessExit},
      {"replaced", {korvex::Error()}, "ok", false, false, Status::kStale, 3, kCodeRouterStateStale,
       kStageIdentityValidate},
  };
  // Each case builds a fresh world and temp folder, so no state leaks between rows.
  for (const ReadinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    // Scripting the router also makes the default Inspect find it; the status decides whether the
    // identity still validates.
    w.Set(kRouter.PID, c.validate);
    Dependencies d = w.Deps();
    size_t attempt = 0;
    std::vector<std::int64_t> pids;
    d.Verify = [&](const ContextPtr&, const std::string& url, std::int64_t pid, const std::string& dep,
                   const std::string& proto) {
      EXPECT_EQ(url, "http://127.0.0.1:19099");
      EXPECT_EQ(dep, "velmorant-production");
      EXPECT_EQ(proto, "4");
      pids.push_back(pid);
      Verification v;
      // The attempt index clamps like FakeWorld::Next, so the last listed error repeats for every
      // later attempt.
      v.Err = c.verify[std::min(attempt++, c.verify.size() - 1)];
      // The version echoes the PID, deployment and protocol the manager asked for, so a match
      // depends only on the manager's own arguments.
      v.Version = {"fr-1", pid, dep, proto};
      v.Health.Status = c.health;
      return v;
    };
    int budget = c.sleep_budget;
    d.Sleep = [&](const ContextPtr&, Clock::duration) {
      // With a budget of 3, sleeps one to three succeed and the fourth returns the deadline, which
      // gives four Verify calls: one at once and one after each sleep.
      return --budget < 0 ? ErrDeadlineExceeded : korvex::Error();
    };
    if (c.inspect_fails) {
      d.Inspect = [](std::int64_t) -> Result<Identity> { return korvex::Error::Os("access denied", 5); };
    }
    auto m = Manager::New(DesktopConfig(t), d);
    DoneSignal done;
    // A closed done signal means the foreground child has already exited; the expected stage is
    // process exit.
    if (c.exited) done.Close();
    Manager::Readiness r = m->waitUntilReady(Background(), kRouter.PID, &done);
    // Success rows check the inspected identity, health and version that readiness hands back.
    if (*c.code == '\0') {
      ASSERT_FALSE(r.err.has_value()) << r.err->Text();
      EXPECT_EQ(r.identity, kRouter);
      EXPECT_EQ(r.health.Status, c.health);
      EXPECT_EQ(r.version.Version, "fr-1");
      continue;
    }
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->Code, c.code);
    EXPECT_EQ(r.err->Stage, c.stage);
    // A failed inspection keeps the launched PID but no complete identity, and passes on OS number
    // 5.
    if (c.inspect_fails) {
      EXPECT_EQ(r.err->OSErrorCode, 5u);
      EXPECT_EQ(r.identity.PID, kRouter.PID);
      EXPECT_FALSE(r.identity.Complete());
    }
    if (std::string(c.stage) == kStageReadiness) {
      EXPECT_EQ(r.err->Text(), "ROUTER_NOT_READY: router did not become ready before timeout");
      EXPECT_EQ(pids.size(), 4u);  // at once, then after each of three sleeps
    }
  }
}

// A detached child is not waited for: its exit shows as its PID no longer
// naming the inspected process, and gives the same failure whenever it is
// seen, never a run-out start-up limit.
TEST(ReadinessTest, DetachedChildThatExits) {
  // Same PID and executable as the router but a later start time, so it names a different process.
  Identity reused = kRouter;
  reused.StartedAt = "2026-03-01T10:09:00.000000000Z";
  struct Case {
    const char* name;
    int live_inspections;  // inspections that still find the child
    bool pid_reused;       // afterwards another process holds the PID
  };
  const Case cases[] = {
      {"gone before its identity was read", 0, false},
      {"gone after its identity was read", 1, false},
      {"gone after a failed verification", 3, false},
      {"its PID names another process", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    Dependencies d = w.Deps();
    int inspections = 0;
    // Finds the router for the first live_inspections calls, then either the reused identity or no
    // process at all.
    d.Inspect = [&](std::int64_t) -> Result<Identity> {
      if (inspections++ < c.live_inspections) return kRouter;
      if (c.pid_reused) return reused;
      return process::ErrProcessNotFound;
    };
    // Every verification is refused, so only the exit check can end the wait early.
    d.Verify = [](const ContextPtr&, const std::string&, std::int64_t, const std::string&, const std::string&) {
      Verification v;
      v.Err = korvex::Error::New("connection refused");
      return v;
    };
    // A large budget: more than 90 sleeps must remain, so the exit is found within a few polls
    // rather than when the budget runs out.
    int budget = 100;
    d.Sleep = [&](const ContextPtr&, Clock::duration) {
      return --budget < 0 ? ErrDeadlineExceeded : korvex::Error();
    };
    auto m = Manager::New(DesktopConfig(t), d);
    // A detached child has no done signal, so its exit can only be seen through Inspect.
    Manager::Readiness r = m->waitUntilReady(Background(), kRouter.PID, nullptr);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->Text(), "ROUTER_START_FAILED: router exited during startup");
    EXPECT_EQ(r.err->Stage, kStageProcessExit);
    EXPECT_GT(budget, 90);  // seen at its next check, not at the limit
  }
}

TEST(ReadinessTest, StateRecordPerOwner) {
  TempDir t;
  FakeWorld w;
  Dependencies d = w.Deps();
  // A fixed clock makes StartedAt predictable; the expected text carries no fractional seconds.
  d.Now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1772359530987)); };
  auto m = Manager::New(DesktopConfig(t), d);
  discovery::VersionInfo v{"fr-1", kRouter.PID, "velmorant-production", "4"};
  // A cli record leaves the session, manager PID and package generation empty or zero even though
  // the config sets them.
  state::RouterState cli = m->routerState("cli", kRouter, v, "/l.log");
  EXPECT_EQ(cli.StartedAt, "2026-03-01T10:05:30Z");
  EXPECT_EQ(cli.ListenAddr, "http://127.0.0.1:19099");
  EXPECT_EQ(cli.BinaryPath, kRouter.Executable);
  EXPECT_EQ(cli.ProcessExecutable, kRouter.Executable);
  EXPECT_EQ(cli.RouterVersion, "fr-1");
  EXPECT_EQ(cli.DesktopSessionID, "");
  EXPECT_EQ(cli.ManagerPID, 0);
  EXPECT_EQ(cli.PackageGeneration, 0);
  // A desktop record takes session, installation, generation and manager identity from the config.
  state::RouterState desk = m->routerState("desktop", kRouter, v, "/l.log");
  EXPECT_EQ(desk.DesktopSessionID, "s1");
  EXPECT_EQ(desk.InstallationID, "i1");
  EXPECT_EQ(desk.PackageGeneration, 1);
  EXPECT_EQ(desk.ManagerPID, kManager.PID);
  EXPECT_EQ(desk.ManagerProcessStartedAt, kManager.StartedAt);
  EXPECT_EQ(desk.ManagerProcessExecutable, kManager.Executable);
}

// --- Command-line start ---

TEST(CLIStartTest, RefusalsAndCleanup) {
  // One command-line start that ends in a refusal or failure, and whether the launched router must
  // be ended.
  struct Case {
    const char* name;
    const char* classification;
    bool launch_fails;
    bool never_ready;
    bool write_fails;
    const char* code;
    const char* message;
    bool killed;
  };
  const Case cases[] = {
      {"occupied", "external_compatible", false, false, false, kCodeRouterAlreadyRunning,
       "router endpoint is already in use", false},
      {"launch fails", "absent", true, false, false, kCodeRouterStartFailed, "detached router launch failed", false},
      {"never ready", "absent", false, true, false, kCodeRouterNotReady, "router did not become ready before timeout",
       true},
      {"not persisted", "absent", false, false, true, kCodeRouterStartFailed, "cannot persist verified router state",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    // The router validates as genuine throughout, so no case fails for lack of a live process.
    w.Set(kRouter.PID, Status::kGenuine);
    if (c.write_fails) w.write_error = korvex::Error::New("disk full");
    Dependencies d = w.Deps();
    // Discover is asked for the cli owner; its classification decides whether a launch happens.
    d.Discover = [&](const ContextPtr&, std::string_view owner) {
      EXPECT_EQ(owner, "cli");
      discovery::Result r;
      r.Classification = c.classification;
      return r;
    };
    d.LaunchDetached = [&](const std::string&, const std::vector<std::string>& args,
                           const std::string& log) -> Result<std::int64_t> {
      // The launch must use exactly the arguments CLIRouterArgs builds from the listen address and
      // the log path the manager chose.
      EXPECT_EQ(args, CLIRouterArgs("127.0.0.1:19099", log));
      if (c.launch_fails) return korvex::Error::New("no such program");
      return kRouter.PID;
    };
    d.Verify = [&](const ContextPtr&, const std::string&, std::int64_t pid, const std::string& dep,
                   const std::string& proto) {
      Verification v{{"fr-1", pid, dep, proto}, {"ok", "ok"}, {}};
      if (c.never_ready) v.Err = korvex::Error::New("refused");
      return v;
    };
    // Sleep always returns the deadline, so readiness gets one attempt at once and then gives up.
    d.Sleep = [](const ContextPtr&, Clock::duration) { return ErrDeadlineExceeded; };
    auto m = Manager::New(DesktopConfig(t), d);
    StartOutcome out = m->Start(Background(), "cli");
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Code, c.code);
    EXPECT_EQ(out.Err->Message(), c.message);
    // Even when a router was launched and then ended, the CLI error reports Launched as false.
    EXPECT_FALSE(out.Err->Launched);
    // Nothing is recorded in any case; with a failing write the start fails before a record
    // exists.
    EXPECT_TRUE(w.writes.empty());
    // The launched router goes with its group, whatever it validates as.
    EXPECT_TRUE(w.signals.empty());
    // Only routers that were launched and then given up, never ready or not persisted, are ended,
    // by their PID.
    EXPECT_EQ(w.ended, c.killed ? std::vector<std::int64_t>{kRouter.PID} : std::vector<std::int64_t>{});
    // No log for a refusal; an empty log removed after a failed launch; kept otherwise.
    const bool log_kept = std::string(c.classification) == "absent" && !c.launch_fails;
    // A kept log means the logs folder has content and LogPath names a file that exists.
    EXPECT_EQ(fs::exists(t.P("cli/korvex-router-logs")) && !fs::is_empty(t.P("cli/korvex-router-logs")) &&
                  !m->LogPath().empty() && fs::exists(m->LogPath()),
              log_kept);
    // A router that never became this manager's is not protected as its own.
    w.Set(kRouter.PID, Status::kGenuine);
    EXPECT_FALSE(m->Owned()->HoldsPID(kRouter.PID));
  }
}

TEST(CLIStartTest, RecordsTheRouterAndAnswersDegraded) {
  // Runs the same successful launch twice, once with healthy and once with degraded health.
  for (const char* health : {"ok", "degraded"}) {
    SCOPED_TRACE(health);
    TempDir t;
    FakeWorld w;
    w.Set(kRouter.PID, Status::kGenuine);
    Dependencies d = w.Deps();
    d.LaunchDetached = [](const std::string&, const std::vector<std::string>&, const std::string&) {
      return Result<std::int64_t>(kRouter.PID);
    };
    d.Verify = [&](const ContextPtr&, const std::string&, std::int64_t pid, const std::string& dep,
                   const std::string& proto) { return Verification{{"fr-1", pid, dep, proto}, {health, ""}, {}}; };
    auto m = Manager::New(DesktopConfig(t), d);
    StartOutcome out = m->Start(Background(), "cli");
    EXPECT_EQ(out.State.PID, kRouter.PID);
    EXPECT_EQ(out.State.Owner, "cli");
    EXPECT_EQ(out.State.LogPath, m->LogPath());
    // The state written to the CLI path equals the state the start returned.
    EXPECT_EQ(w.files.at(t.P("setup-state.json")), out.State);
    // Its own, also once the record is gone, while it still runs.
    w.files.clear();
    EXPECT_TRUE(m->Owned()->Holds(kRouter));
    if (std::string(health) == "ok") {
      EXPECT_TRUE(out.ok());
    } else {
      // A degraded start still returns the recorded state, together with an error.
      ASSERT_TRUE(out.Err.has_value());
      EXPECT_EQ(out.Err->Text(), "ROUTER_DEGRADED: router started with unavailable upstream");
    }
    EXPECT_TRUE(w.signals.empty());
  }
  TempDir t;
  FakeWorld w;
  auto m = Manager::New(DesktopConfig(t), w.Deps());
  // Owner names are case-sensitive: "CLI" is refused as an invalid parameter.
  EXPECT_EQ(m->Start(Background(), "CLI").Err->Text(), "INVALID_PARAMS: owner must be desktop or cli");
}

// --- Ownership rules ---

TEST(OwnershipTest, Predicates) {
  // Expected answers of the four ownership predicates for one record, router status and recorded
  // manager status.
  struct Case {
    const char* name;
    state::RouterState record;
    Status router, manager;
    bool current, reclaimable, migratable, legacy_stop;
  };
  // Session and manager fields copied from this manager's config make the record current-owned.
  state::RouterState mine = DesktopRecord();
  mine.DesktopSessionID = "s1";
  mine.ManagerPID = kManager.PID;
  mine.ManagerProcessStartedAt = kManager.StartedAt;
  mine.ManagerProcessExecutable = kManager.Executable;
  state::RouterState other_install = DesktopRecord();
  other_install.InstallationID = "i2";
  state::RouterState other_generation = DesktopRecord();
  other_generation.PackageGeneration = 2;
  state::RouterState no_log = DesktopRecord();
  no_log.LogPath.clear();
  const Case cases[] = {
      {"mine", mine, Status::kGenuine, Status::kGenuine, true, false, false, false},
      {"orphan of this installation", DesktopRecord(), Status::kGenuine, Status::kAbsent, false, true, false, true},
      {"manager alive", DesktopRecord(), Status::kGenuine, Status::kGenuine, false, false, false, false},
      {"manager pid reused", DesktopRecord(), Status::kGenuine, Status::kStale, false, false, false, false},
      {"router gone", DesktopRecord(), Status::kAbsent, Status::kAbsent, false, false, false, false},
      {"incomplete record", no_log, Status::kGenuine, Status::kAbsent, false, false, false, true},
      {"other installation", other_install, Status::kGenuine, Status::kAbsent, false, false, false, false},
      {"older generation", other_generation, Status::kGenuine, Status::kAbsent, false, false, true, true},
      {"legacy 3", Legacy("3"), Status::kGenuine, Status::kAbsent, false, false, true, true},
      {"legacy 1", Legacy("1"), Status::kGenuine, Status::kAbsent, false, false, true, true},
      {"legacy 2", Legacy("2"), Status::kGenuine, Status::kAbsent, false, false, false, false},
  };
  // The table expects an orphan of this installation to be reclaimable, an older generation or
  // legacy "1" or "3" migratable, and a record without a log path neither reclaimable nor
  // migratable, yet stoppable as legacy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    Dependencies d = w.Deps();
    // The record's PID answers with the router status; any other identity, in practice the
    // recorded manager, answers with the manager status.
    d.Validate = [&](const Identity& id, std::string_view) {
      return process::Validation{id.PID == c.record.PID ? c.router : c.manager, {}};
    };
    auto m = Manager::New(DesktopConfig(t), d);
    EXPECT_EQ(m->currentOwned(c.record), c.current);
    EXPECT_EQ(m->reclaimable(c.record), c.reclaimable);
    EXPECT_EQ(m->migratable(c.record), c.migratable);
    EXPECT_EQ(m->legacyStopAllowed(c.record), c.legacy_stop);
  }
}

// --- Stop ---

struct StopCase {
  // Validations after the first signal that come back stale with an error, as set on FakeWorld.
  int unexaminable;
  const char* name;
  std::vector<Status> router;  // statuses of successive validations
  korvex::Error interrupt_error;
  // Whether the router leaves after an interrupt and after a kill.
  bool exit_on_interrupt, exit_on_kill;
  const char* code;  // "" for success
  const char* message;
  // Expected outcomes: whether an interrupt and a kill were sent, and whether the CLI record was
  // removed.
  bool interrupted, killed, removed;
};

TEST(StopTest, VerifiedStopTable) {
  // A break that cannot be delivered, OS number 6; the table expects the stop to go on to a kill.
  const korvex::Error no_console = korvex::Error::Os("GenerateConsoleCtrlEvent: invalid handle", 6);
  // A wrapped identity mismatch on the break; the table expects a stale error, no kill and the
  // record kept.
  const korvex::Error mismatch = korvex::Error::Wrap("x", process::ErrIdentityMismatch);
  const StopCase cases[] = {
      {0, "exits on interrupt", {Status::kGenuine}, {}, true, true, "", "", true, false, true},
      {0, "ignores interrupt", {Status::kGenuine}, {}, false, true, "", "", true, true, true},
      {0, "break undeliverable", {Status::kGenuine}, no_console, false, true, "", "", true, true, true},
      {0, "vanished before break", {Status::kGenuine}, process::ErrProcessNotFound, true, true, "", "", true, false,
       true},
      {0, "break refused by validation", {Status::kGenuine}, mismatch, false, true, kCodeRouterStateStale,
       "graceful stop identity validation failed", true, false, false},
      {0, "pid now another program", {Status::kStale}, {}, true, true, kCodeRouterStateStale,
       "desktop router identity is stale", false, false, false},
      // It crashed or exited on its own: nothing to signal, the record goes.
      {0, "already gone", {Status::kAbsent}, {}, true, true, "", "", false, false, true},
      {0, "replaced while stopping", {Status::kGenuine, Status::kGenuine, Status::kStale}, {}, false, true,
       kCodeRouterStateStale, "router identity changed while stopping", true, false, false},
      {1, "unexaminable while stopping", {Status::kGenuine}, {}, true, true, kCodeRouterStateStale,
       "router identity changed while stopping", true, false, false},
      {0, "break undeliverable, router replaced", {Status::kGenuine, Status::kStale}, no_console, false, true,
       kCodeRouterStateStale, "graceful stop identity validation failed", true, false, false},
      {0, "replaced before the kill", {Status::kGenuine, Status::kGenuine, Status::kGenuine, Status::kGenuine,
       Status::kStale}, {}, false, true, kCodeRouterStateStale, "router identity changed before force stop", true,
       false, false},
      {0, "replaced after the kill", {Status::kGenuine, Status::kGenuine, Status::kGenuine, Status::kGenuine,
       Status::kGenuine, Status::kStale}, {}, false, false, kCodeRouterStateStale,
       "router identity changed after force stop", true, true, false},
      {0, "survives the kill", {Status::kGenuine}, {}, false, false, kCodeOperationTimeout,
       "router did not exit after force stop", true, true, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    // The script is assigned directly, so each validation during the stop takes the next listed
    // status.
    w.status[kRouter.PID] = c.router;
    w.interrupt_error = c.interrupt_error;
    w.exit_on_interrupt = c.exit_on_interrupt;
    w.exit_on_kill = c.exit_on_kill;
    w.unexaminable_after_signal = c.unexaminable;
    Config cfg = DesktopConfig(t);
    cfg.SessionID.clear();  // command-line mode
    // Long timeouts: the waits end only through the counted sleeps below, never by a clock.
    cfg.StopTimeout = 1h;
    cfg.ForceTimeout = 1h;
    state::RouterState r = DesktopRecord();
    r.Owner = "cli";
    w.files[cfg.CLIStatePath] = r;
    Dependencies d = w.Deps();
    int sleeps = 0;
    // The graceful wait "runs out" after 3 sleeps, the forced one after 3 more.
    d.Sleep = [&](const ContextPtr&, Clock::duration) {
      // Sleeps 1 and 2 succeed and 3 ends the graceful wait; 4 and 5 succeed and 6 ends the forced
      // wait.
      return ++sleeps % 3 == 0 ? ErrDeadlineExceeded : korvex::Error();
    };
    auto m = Manager::New(cfg, d);
    std::optional<lifecycle::Error> err = m->Stop(Background());
    if (*c.code == '\0') {
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Code, c.code);
      EXPECT_EQ(err->Message(), c.message);
    }
    bool interrupted = false, killed = false;
    // Sorts each recorded signal into interrupted or killed.
    for (auto& [pid, s] : w.signals) (s == process::ProcessSignal::kInterrupt ? interrupted : killed) = true;
    EXPECT_EQ(interrupted, c.interrupted);
    EXPECT_EQ(killed, c.killed);
    // A removed record means the CLI state file has no entry afterwards.
    EXPECT_EQ(w.files.count(cfg.CLIStatePath) == 0, c.removed);
  }
}

// Stop must refuse before any signal when the record is missing, unreadable or not this mode's.
TEST(StopTest, OwnerChecks) {
  struct Case {
    const char* name;
    bool desktop_mode;
    std::optional<state::RouterState> record;
    bool corrupt;
    const char* text;
  };
  state::RouterState cli = DesktopRecord();
  cli.Owner = "cli";
  state::RouterState foreign = DesktopRecord();  // manager alive below
  const Case cases[] = {
      {"nothing recorded", false, std::nullopt, false, "ROUTER_NOT_FOUND: router state was not found"},
      {"corrupt", false, std::nullopt, true, "ROUTER_STATE_STALE: router state is unreadable"},
      {"desktop record in cli mode", false, DesktopRecord(), false, "ROUTER_NOT_OWNED: router is not CLI-owned"},
      {"cli record in desktop mode", true, cli, false, "ROUTER_NOT_OWNED: router is not desktop-owned"},
      {"another live session", true, foreign, false,
       "ROUTER_NOT_OWNED: desktop router belongs to another manager session"},
      {"legacy 2", true, Legacy("2"), false,
       "ROUTER_NOT_OWNED: desktop router belongs to another manager session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    w.Set(kRouter.PID, Status::kGenuine);
    // PID 300 is the manager named in DesktopRecord, so that manager is alive here.
    w.Set(300, Status::kGenuine);
    Config cfg = DesktopConfig(t);
    // Clearing the session puts the manager in command-line mode, which reads the CLI state path.
    if (!c.desktop_mode) cfg.SessionID.clear();
    const std::string path = c.desktop_mode ? cfg.DesktopStatePath : cfg.CLIStatePath;
    if (c.record) w.files[path] = *c.record;
    Dependencies d = w.Deps();
    if (c.corrupt) {
      // A corrupt state must read as stale, unlike a missing one.
      d.ReadState = [](const std::string&) -> Result<state::RouterState> { return state::ErrStateCorrupt; };
    }
    auto m = Manager::New(cfg, d);
    std::optional<lifecycle::Error> err = m->Stop(Background());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.text);
    // Every refusal happens before any signal is sent.
    EXPECT_TRUE(w.signals.empty());
  }
  // A legacy record ("3") whose manager exited may be stopped by a desktop manager.
  TempDir t;
  FakeWorld w;
  w.Set(kRouter.PID, Status::kGenuine);
  Config cfg = DesktopConfig(t);
  w.files[cfg.DesktopStatePath] = Legacy("3");
  // PID 300 has no script, so the recorded manager is absent and the legacy "3" router may be
  // stopped.
  auto m = Manager::New(cfg, w.Deps());
  EXPECT_FALSE(m->Stop(Background()).has_value());
  // A successful stop removes the desktop record.
  EXPECT_EQ(w.files.count(cfg.DesktopStatePath), 0u);
}

// --- Reclaim ---

TEST(ReclaimTest, RewritesOnlyTheManagerFields) {
  TempDir t;
  FakeWorld w;
  w.Set(kRouter.PID, Status::kGenuine);  // the manager (300) is absent
  Config cfg = DesktopConfig(t);
  // A new session, so reclaiming must replace the record's session "old" with "s2".
  cfg.SessionID = "s2";
  w.files[cfg.DesktopStatePath] = DesktopRecord();
  auto m = Manager::New(cfg, w.Deps());
  ReclaimOutcome out = m->Reclaim();
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  state::RouterState want = DesktopRecord();
  want.DesktopSessionID = "s2";
  want.ManagerPID = kManager.PID;
  want.ManagerProcessStartedAt = kManager.StartedAt;
  want.ManagerProcessExecutable = kManager.Executable;
  // Manager::New fills an empty ManagerVersion, so the expected value comes from the built
  // manager's config.
  want.ManagerVersion = cfg.ManagerVersion.empty() ? m->config().ManagerVersion : cfg.ManagerVersion;
  EXPECT_EQ(out.State, want);
  EXPECT_EQ(w.files.at(cfg.DesktopStatePath), want);
  // Reclaim takes over the recorded log path as the manager's own.
  EXPECT_EQ(m->LogPath(), "/logs/a.log");
  // After reclaim the new record counts as current-owned by this manager.
  EXPECT_TRUE(m->currentOwned(out.State));
}

TEST(ReclaimTest, Refusals) {
  struct Case {
    const char* name;
    const char* installation;
    Status manager;
    bool incomplete_identity;
    const char* text;
  };
  const Case cases[] = {
      {"other installation", "i2", Status::kAbsent, false, "ROUTER_STATE_STALE: desktop state cannot be reclaimed"},
      {"previous manager alive", "i1", Status::kGenuine, false,
       "ROUTER_ALREADY_RUNNING: previous manager identity is not absent"},
      {"no identity", "i1", Status::kAbsent, true,
       "INVALID_PARAMS: complete replacement manager identity is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    w.Set(kRouter.PID, Status::kGenuine);
    w.Set(300, c.manager);
    Config cfg = DesktopConfig(t);
    cfg.InstallationID = c.installation;
    // An empty manager identity is incomplete, so the replacement identity cannot be recorded.
    if (c.incomplete_identity) cfg.ManagerIdentity = {};
    w.files[cfg.DesktopStatePath] = DesktopRecord();
    auto m = Manager::New(cfg, w.Deps());
    ReclaimOutcome out = m->Reclaim();
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(), c.text);
    // No refusal writes anything.
    EXPECT_TRUE(w.writes.empty());
  }
}

// --- Desktop start, reports, parent watch ---

// A desktop child whose exit the test controls.
class FakeChild final : public ForegroundProcess {
 public:
  // Kill exits the child with a "signal: 9" error, as if the process had been killed.
  FakeChild(std::int64_t pid, platform::OutputSink sink) : pid_(pid), sink_(std::move(sink)) {}
  korvex::Error Kill() override {
    Exit(korvex::Error::New("signal: 9"));
    return {};
  }
  std::int64_t PID() const override { return pid_; }
  // Blocks until Exit is called, then returns the exit error.
  korvex::Error Wait() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return exited_; });
    return err_;
  }
  // Only the first exit counts; later calls, including Kill, keep the first error.
  void Exit(korvex::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    if (exited_) return;
    exited_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // Feeds text to the sink the manager passed at launch, as if the router had printed it.
  void Say(std::string_view s) { sink_(s); }

 private:
  std::int64_t pid_;
  platform::OutputSink sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  korvex::Error err_;
};

// A desktop-mode world with a foreground launcher; children and launches record each launch in
// order.
struct DesktopFixture {
  TempDir t;
  FakeWorld w;
  Config cfg = DesktopConfig(t);
  // Raw pointers to the children; the unique_ptrs go to the manager, so cases exit the children
  // before m.reset.
  std::vector<FakeChild*> children;
  std::vector<std::vector<std::string>> launches;
  std::function<void(FakeChild&)> on_launch;
  const char* health = "ok";
  bool verify_fails = false;

  std::shared_ptr<Manager> Make() {
    Dependencies d = w.Deps();
    // The router status is set under the world's lock because the manager's background threads may
    // validate at the same time.
    d.LaunchDesktop = [this](const std::string&, const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             platform::OutputSink sink) -> Result<std::unique_ptr<ForegroundProcess>> {
      launches.push_back(args);
      // Only the PATH entry of Environ may reach the child.
      EXPECT_EQ(env, std::vector<std::string>{"PATH=/bin"});
      auto child = std::make_unique<FakeChild>(kRouter.PID, std::move(sink));
      children.push_back(child.get());
      {
        std::lock_guard<std::mutex> l(w.mu);
        w.Set(kRouter.PID, Status::kGenuine);
      }
      // on_launch runs before the child is handed over, so a child can print and exit before the
      // manager ever sees it.
      if (on_launch) on_launch(*child);
      return std::unique_ptr<ForegroundProcess>(std::move(child));
    };
    d.Verify = [this](const ContextPtr&, const std::string&, std::int64_t pid, const std::string& dep,
                      const std::string& proto) {
      Verification v{{"fr-1", pid, dep, proto}, {health, ""}, {}};
      if (verify_fails) v.Err = korvex::Error::New("connection refused");
      return v;
    };
    // A real short pause, so waits take wall time and background threads can progress; a cancelled
    // context ends them.
    d.Sleep = [](const ContextPtr& ctx, Clock::duration) {
      std::this_thread::sleep_for(1ms);
      return ctx->Err();
    };
    return Manager::New(cfg, d);
  }
};

TEST(DesktopStartTest, LaunchesRecordsAdoptsAndStops) {
  DesktopFixture f;
  auto m = f.Make();
  StartOutcome first = m->Start(Background(), "desktop");
  ASSERT_TRUE(first.ok()) << first.Err->Text();
  // The first start launches exactly once, with the desktop arguments and the log path recorded in
  // its state.
  ASSERT_EQ(f.launches.size(), 1u);
  EXPECT_EQ(f.launches[0], DesktopRouterArgs("127.0.0.1:19099", first.State.LogPath));
  EXPECT_EQ(first.State.DesktopSessionID, "s1");
  EXPECT_EQ(m->LogPath(), first.State.LogPath);
  // Output reaches the session log through the sink, and RecentOutput reads it back from there.
  f.children[0]->Say("hello from the router\n");
  EXPECT_EQ(m->RecentOutput(), "hello from the router\n");  // from the session log

  // Adopted: same record, nothing launched.
  StartOutcome second = m->Start(Background(), "desktop");
  ASSERT_TRUE(second.ok());
  // The second start adopts the same record instead of launching.
  EXPECT_EQ(second.State, first.State);
  EXPECT_EQ(f.launches.size(), 1u);

  // An intentional stop sends no report.
  f.w.exit_on_interrupt = false;
  // Waits for the first signal, marks the router absent under the lock so the stop's validation
  // sees it gone, then lets the child exit.
  std::thread exiter([&] {
    // The fake process ends when its break arrives.
    for (;;) {
      {
        std::lock_guard<std::mutex> l(f.w.mu);
        if (!f.w.signals.empty()) {
          f.w.Set(kRouter.PID, Status::kAbsent);
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    f.children[0]->Exit(korvex::Error());
  });
  // The stop waits on the router's exit, which this thread provides.
  EXPECT_FALSE(m->Stop(Background()).has_value());
  exiter.join();
  // A finished stop removes the desktop record.
  EXPECT_EQ(f.w.files.count(f.cfg.DesktopStatePath), 0u);
  m.reset();  // joins the reporter
}

TEST(DesktopStartTest, ExitDuringReadinessCarriesTheOutputTail) {
  DesktopFixture f;
  f.verify_fails = true;  // an exited router never answers
  // The child prints and exits inside the launch, before readiness starts.
  f.on_launch = [](FakeChild& c) {
    c.Say("boom\n");
    c.Exit(korvex::Error::New("exit status 3"));
  };
  auto m = f.Make();
  StartOutcome out = m->Start(Background(), "desktop");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "ROUTER_START_FAILED: router exited during startup");
  EXPECT_EQ(out.Err->Stage, kStageProcessExit);
  // A desktop launch that failed reports Launched as true, unlike the CLI cases.
  EXPECT_TRUE(out.Err->Launched);
  // The error carries the child's output so far as its tail.
  EXPECT_EQ(out.Err->RecentOutput, "boom\n");
  EXPECT_EQ(f.w.files.count(f.cfg.DesktopStatePath), 0u);
  EXPECT_EQ(m->RecentOutput(), "boom\n");
  // An exit during start is reported through the error, not as an unexpected exit.
  EXPECT_FALSE(m->UnexpectedExit()->TryReceive().has_value());
}

TEST(DesktopStartTest, UnexpectedExitsAreReportedOnceWithCapacityOne) {
  DesktopFixture f;
  // Degraded health makes Start return an error, but the router is kept and recorded.
  f.health = "degraded";
  auto m = f.Make();
  StartOutcome first = m->Start(Background(), "desktop");
  ASSERT_TRUE(first.Err.has_value());
  EXPECT_EQ(first.Err->Text(), "ROUTER_DEGRADED: router started with unavailable upstream");
  EXPECT_EQ(first.State.PID, kRouter.PID);
  f.children[0]->Say("last words\n");
  f.children[0]->Exit(korvex::Error::New("exit status 1"));
  // Blocks until the reporter sees the exit and queues the report.
  auto report = m->UnexpectedExit()->Receive(Background());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Identity, kRouter);
  EXPECT_EQ(report->RecentOutput, "last words\n");
  EXPECT_EQ(report->Err.Message(), "exit status 1");

  // Two more exits while nobody drains: the first waits, the second is dropped.
  std::shared_ptr<ExitReports> reports = m->UnexpectedExit();
  for (int i = 0; i < 2; ++i) {
    {
      std::lock_guard<std::mutex> l(f.w.mu);
      // Marking the exited router absent lets the next start launch again instead of adopting.
      f.w.Set(kRouter.PID, Status::kAbsent);  // the reconcile forgets the exited router
    }
    StartOutcome again = m->Start(Background(), "desktop");
    ASSERT_EQ(again.State.PID, kRouter.PID);
    // Exits with "exit status 10" in the first round and 11 in the second.
    f.children.back()->Exit(korvex::Error::New("exit status " + std::to_string(10 + i)));
    if (i == 0) {
      // Waits up to about 20 seconds for the first report to be pending, so the second exit finds
      // the queue full.
      for (int spin = 0; spin < 20000 && !reports->HasPending(); ++spin) std::this_thread::sleep_for(1ms);
    }
  }
  m.reset();  // joins every reporter
  auto waiting = reports->TryReceive();
  ASSERT_TRUE(waiting.has_value());
  // The first exit stays queued; the second is dropped, so only one report is left.
  EXPECT_EQ(waiting->Err.Message(), "exit status 10");
  EXPECT_FALSE(reports->TryReceive().has_value());
}

TEST(ParentWatchTest, ParentLossStopsTheDesktopRouter) {
  {
    DesktopFixture f;
    // The parent starts out genuine, so the start succeeds.
    f.w.Set(kParent.PID, Status::kGenuine);
    auto m = f.Make();
    ASSERT_TRUE(m->Start(Background(), "desktop").ok());
    f.w.exit_on_interrupt = true;
    // Marks the parent stale before monitoring begins; joined at once, so the change is in place
    // when MonitorParent starts.
    std::thread loss([&] {
      {
        std::lock_guard<std::mutex> l(f.w.mu);
        f.w.Set(kParent.PID, Status::kStale);  // a reused PID counts as loss
      }
    });
    loss.join();
    // Lets the child exit only after the stop has sent its signal.
    std::thread exiter([&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> l(f.w.mu);
          if (!f.w.signals.empty()) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      f.children[0]->Exit(korvex::Error());
    });
    // Losing the parent stops the router and ends the watch without error.
    EXPECT_FALSE(m->MonitorParent(Background()).has_value());
    exiter.join();
    EXPECT_EQ(f.w.files.count(f.cfg.DesktopStatePath), 0u);
    m.reset();
  }
  {
    DesktopFixture f;  // the parent (101) is absent, nothing recorded
    auto m = f.Make();
    std::optional<lifecycle::Error> err = m->MonitorParent(Background());
    ASSERT_TRUE(err.has_value());
    // With no parent and no record, the watch reports not found.
    EXPECT_EQ(err->Code, kCodeRouterNotFound);
  }
  {
    DesktopFixture f;
    f.w.Set(kParent.PID, Status::kGenuine);
    auto m = f.Make();
    // Cancelled before the watch starts, so it returns at once and nothing is stopped.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_FALSE(m->MonitorParent(ctx).has_value());  // ends with its context, stops nothing
    // A new manager built from a config with an empty parent identity must refuse to watch.
    f.cfg.ParentIdentity = {};
    EXPECT_EQ(f.Make()->MonitorParent(Background())->Text(), "INVALID_PARAMS: complete parent identity is required");
  }
}

// Reconcile outcomes at desktop start: which record and classification lead to launch, adoption,
// reclaim, migration or refusal.
TEST(DesktopStartTest, ReconcileTable) {
  struct Case {
    const char* name;
    std::optional<state::RouterState> record;
    Status router, manager;
    const char* classification;
    const char* owner;
    bool migrate;
    const char* text;  // "" for success
    bool launched;
    // own is asked of Owned() after the start, with the router forced to genuine.
    bool own;  // the router at the end is this manager's own
  };
  state::RouterState cli = DesktopRecord();
  cli.Owner = "cli";
  state::RouterState ours = DesktopRecord();
  ours.DesktopSessionID = "s1";
  ours.ManagerPID = kManager.PID;
  ours.ManagerProcessStartedAt = kManager.StartedAt;
  ours.ManagerProcessExecutable = kManager.Executable;
  const Case cases[] = {
      {"dead pid removed, launched", DesktopRecord(), Status::kAbsent, Status::kAbsent, "absent", "", false, "", true,
       true},
      {"adopted", ours, Status::kGenuine, Status::kAbsent, "absent", "", false, "", false, true},
      {"reclaimed", DesktopRecord(), Status::kGenuine, Status::kAbsent, "absent", "", false, "", false, true},
      {"owned by a live manager", DesktopRecord(), Status::kGenuine, Status::kGenuine, "absent", "", false,
       "ROUTER_ALREADY_RUNNING: a desktop router is already owned", false, false},
      {"legacy refused", Legacy("3"), Status::kGenuine, Status::kAbsent, "absent", "", false,
       "ROUTER_LEGACY_MANAGED: legacy desktop router requires explicit migration", false, false},
      {"legacy migrated", Legacy("3"), Status::kGenuine, Status::kAbsent, "absent", "", true, "", true, true},
      {"stale", std::nullopt, Status::kAbsent, Status::kAbsent, "stale", "", false,
       "ROUTER_STATE_STALE: router state is stale", false, false},
      {"unknown occupant", std::nullopt, Status::kAbsent, Status::kAbsent, "unknown_occupant", "", false,
       "PORT_OCCUPIED: router port is occupied", false, false},
      {"cli router", std::nullopt, Status::kAbsent, Status::kAbsent, "external_compatible", "cli", false, "", false,
       false},
      {"cli degraded", std::nullopt, Status::kAbsent, Status::kAbsent, "degraded", "cli", false,
       "ROUTER_DEGRADED: external router has unavailable endpoint or upstream", false, false},
      {"desktop degraded", std::nullopt, Status::kAbsent, Status::kAbsent, "degraded", "desktop", false,
       "ROUTER_ALREADY_RUNNING: a desktop router is already running but degraded", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f;
    // The record, when present, sits at the desktop state path before the manager is built.
    if (c.record) f.w.files[f.cfg.DesktopStatePath] = *c.record;
    f.w.Set(kRouter.PID, c.router);
    f.w.Set(300, c.manager);
    auto discover = [&](const ContextPtr&, std::string_view owner) {
      EXPECT_EQ(owner, "desktop");
      discovery::Result r;
      r.Classification = c.classification;
      r.Owner = c.owner;
      // Any case that names an owner hands back the cli record as the discovered state.
      if (*c.owner) r.State = cli;
      return r;
    };
    Dependencies d = f.w.Deps();
    d.Discover = discover;
    d.LaunchDesktop = [&](const std::string&, const std::vector<std::string>& args, const std::vector<std::string>&,
                          platform::OutputSink sink) -> Result<std::unique_ptr<ForegroundProcess>> {
      f.launches.push_back(args);
      auto child = std::make_unique<FakeChild>(kRouter.PID, std::move(sink));
      f.children.push_back(child.get());
      std::lock_guard<std::mutex> l(f.w.mu);
      f.w.Set(kRouter.PID, Status::kGenuine);
      return std::unique_ptr<ForegroundProcess>(std::move(child));
    };
    d.Verify = [](const ContextPtr&, const std::string&, std::int64_t pid, const std::string& dep,
                  const std::string& proto) { return Verification{{"fr-1", pid, dep, proto}, {"ok", ""}, {}}; };
    auto m = Manager::New(f.cfg, d);
    // Migration cases call MigrateLegacy instead of Start.
    StartOutcome out = c.migrate ? m->MigrateLegacy(Background()) : m->Start(Background(), "desktop");
    if (*c.text == '\0') {
      EXPECT_FALSE(out.Err.has_value()) << out.Err->Text();
    } else {
      ASSERT_TRUE(out.Err.has_value());
      EXPECT_EQ(out.Err->Text(), c.text);
    }
    EXPECT_EQ(f.launches.size(), c.launched ? 1u : 0u);
    // A launch records this manager's session in the new desktop record.
    if (c.launched) {
      EXPECT_EQ(f.w.files.at(f.cfg.DesktopStatePath).DesktopSessionID, "s1");
    }
    // Asked of the set alone: every router named here runs.
    {
      std::lock_guard<std::mutex> l(f.w.mu);
      // With every named router genuine, Holds depends only on what the manager kept as its own.
      f.w.Set(kRouter.PID, Status::kGenuine);
    }
    EXPECT_EQ(m->Owned()->Holds(kRouter), c.own);
    // Children exit before reset so the manager's reporter threads can end.
    for (FakeChild* child : f.children) child->Exit(korvex::Error());
    m.reset();
  }
}


// --- Ownership lock, intentional stops, output tails ---

// A lock file that one holder at a time may take; `busy` stands for
// another manager holding it.
struct LockBox {
  // Guards held and busy; Close on a held lock locks it too.
  std::mutex mu;
  int held = 0;
  bool busy = false;
  // Grants the lock only when it is not busy and nobody holds it, else fails with OS number 33;
  // each grant raises held and each Close lowers it.
  Dependencies Wrap(Dependencies d) {
    d.AcquireLock = [this](const std::string&) -> Result<std::unique_ptr<OwnershipLock>> {
      struct Held : OwnershipLock {
        LockBox* box;
        explicit Held(LockBox* b) : box(b) {}
        korvex::Error Close() override {
          std::lock_guard<std::mutex> l(box->mu);
          --box->held;
          return {};
        }
      };
      std::lock_guard<std::mutex> l(mu);
      if (busy || held > 0) return korvex::Error::Os("lock held", 33);
      ++held;
      return std::unique_ptr<OwnershipLock>(std::make_unique<Held>(this));
    };
    return d;
  }
  // Read under the lock because Close may run on another thread.
  int Held() {
    std::lock_guard<std::mutex> l(mu);
    return held;
  }
};

// After start, held must be 1 only when the manager adopted, reclaimed or launched, and 0 after
// every refusal or hand-off.
TEST(DesktopStartTest, OwnershipLockIsKeptOnlyByAdoptReclaimOrLaunch) {
  struct Case {
    const char* name;
    std::optional<state::RouterState> record;
    Status router, manager;
    const char* classification;
    const char* owner;
    bool busy;
    const char* text;  // "" for success
    int held;
  };
  state::RouterState mine = DesktopRecord();
  mine.DesktopSessionID = "s1";
  mine.ManagerPID = kManager.PID;
  mine.ManagerProcessStartedAt = kManager.StartedAt;
  mine.ManagerProcessExecutable = kManager.Executable;
  state::RouterState cli = DesktopRecord();
  cli.Owner = "cli";
  const Case cases[] = {
      {"launched", std::nullopt, Status::kAbsent, Status::kAbsent, "absent", "", false, "", 1},
      {"adopted", mine, Status::kGenuine, Status::kGenuine, "desktop_owned", "desktop", false, "", 1},
      {"reclaimed", DesktopRecord(), Status::kGenuine, Status::kAbsent, "absent", "", false, "", 1},
      {"owned by a live manager", DesktopRecord(), Status::kGenuine, Status::kGenuine, "absent", "", false,
       "ROUTER_ALREADY_RUNNING: a desktop router is already owned", 0},
      {"handed to the cli router", std::nullopt, Status::kAbsent, Status::kAbsent, "external_compatible", "cli", false,
       "", 0},
      {"cli degraded", std::nullopt, Status::kAbsent, Status::kAbsent, "degraded", "cli", false,
       "ROUTER_DEGRADED: external router has unavailable endpoint or upstream", 0},
      {"desktop_owned elsewhere", std::nullopt, Status::kAbsent, Status::kAbsent, "desktop_owned", "desktop", false,
       "ROUTER_ALREADY_RUNNING: a desktop router is already running", 0},
      {"occupied", std::nullopt, Status::kAbsent, Status::kAbsent, "unknown_occupant", "", false,
       "PORT_OCCUPIED: router port is occupied", 0},
      {"locked by another manager", DesktopRecord(), Status::kGenuine, Status::kGenuine, "absent", "", true,
       "ROUTER_ALREADY_RUNNING: desktop ownership is locked", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f;
    LockBox box;
    box.busy = c.busy;
    if (c.record) f.w.files[f.cfg.DesktopStatePath] = *c.record;
    f.w.Set(kRouter.PID, c.router);
    f.w.Set(300, c.manager);
    // The lock wrapper goes over the world's dependencies; the other operations stay FakeWorld's.
    Dependencies d = box.Wrap(f.w.Deps());
    int discovered = 0;
    // Counts discoveries so a busy lock can be shown to stop the start before anything is
    // examined.
    d.Discover = [&](const ContextPtr&, std::string_view) {
      ++discovered;
      discovery::Result r;
      r.Classification = c.classification;
      r.Owner = c.owner;
      if (std::string_view(c.owner) == "cli") r.State = cli;
      return r;
    };
    d.LaunchDesktop = [&](const std::string&, const std::vector<std::string>& args, const std::vector<std::string>&,
                          platform::OutputSink sink) -> Result<std::unique_ptr<ForegroundProcess>> {
      f.launches.push_back(args);
      auto child = std::make_unique<FakeChild>(kRouter.PID, std::move(sink));
      f.children.push_back(child.get());
      std::lock_guard<std::mutex> l(f.w.mu);
      f.w.Set(kRouter.PID, Status::kGenuine);
      return std::unique_ptr<ForegroundProcess>(std::move(child));
    };
    d.Verify = [](const ContextPtr&, const std::string&, std::int64_t pid, const std::string& dep,
                  const std::string& proto) { return Verification{{"fr-1", pid, dep, proto}, {"ok", ""}, {}}; };
    auto m = Manager::New(f.cfg, d);
    StartOutcome out = m->Start(Background(), "desktop");
    if (*c.text == '\0') {
      EXPECT_FALSE(out.Err.has_value()) << out.Err->Text();
    } else {
      ASSERT_TRUE(out.Err.has_value());
      EXPECT_EQ(out.Err->Text(), c.text);
      // Only the refusals before classification and the classification's
      // own refusals carry the reconcile stage.
      const bool staged = std::string_view(c.text).find("ROUTER_ALREADY_RUNNING") == 0;
      EXPECT_EQ(out.Err->Stage, staged ? kStageStateReconcile : "");
    }
    EXPECT_EQ(box.Held(), c.held);
    if (c.busy) {
      EXPECT_EQ(discovered, 0);  // nothing is examined without the lock
      EXPECT_TRUE(f.w.writes.empty());
    }
    // A stop of what this manager holds gives the lock back.
    if (c.held == 1) {
      // The router leaves on its break, so the stop succeeds and must release the lock.
      f.w.exit_on_interrupt = true;
      EXPECT_FALSE(m->Stop(Background()).has_value());
      EXPECT_EQ(box.Held(), 0);
    }
    // Children exit before reset so no reporter thread is left waiting.
    for (FakeChild* child : f.children) child->Exit(korvex::Error());
    m.reset();
  }
}

TEST(StopTest, IntentionalMarkIsClearedOnlyByARefusedBreak) {
  // A refused break clears the mark: the router's later exit is reported.
  {
    DesktopFixture f;
    auto m = f.Make();
    ASSERT_TRUE(m->Start(Background(), "desktop").ok());
    // The break fails with an identity mismatch, so the stop is refused and the record stays.
    f.w.interrupt_error = korvex::Error::Wrap("signal", process::ErrIdentityMismatch);
    std::optional<lifecycle::Error> err = m->Stop(Background());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "ROUTER_STATE_STALE: graceful stop identity validation failed");
    EXPECT_EQ(f.w.files.count(f.cfg.DesktopStatePath), 1u);
    f.children[0]->Exit(korvex::Error::New("exit status 2"));
    // Bounds the wait, so a missing report fails the case instead of blocking it.
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto report = m->UnexpectedExit()->Receive(ctx);
    cancel();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->Err.Message(), "exit status 2");
  }
  // A stop that fails later keeps the mark: no report.
  {
    DesktopFixture f;
    // Short real timeouts, since the fixture's sleeps take real time.
    f.cfg.StopTimeout = 20ms;
    f.cfg.ForceTimeout = 20ms;
    auto m = f.Make();
    ASSERT_TRUE(m->Start(Background(), "desktop").ok());
    // The router ignores both break and kill, so the stop times out after the forced wait.
    f.w.exit_on_interrupt = false;
    f.w.exit_on_kill = false;
    std::optional<lifecycle::Error> err = m->Stop(Background());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "OPERATION_TIMEOUT: router did not exit after force stop");
    EXPECT_EQ(f.w.files.count(f.cfg.DesktopStatePath), 1u);
    std::shared_ptr<ExitReports> reports = m->UnexpectedExit();
    // An exit after a stop that was meant but failed is still counted as intentional and not
    // reported.
    f.children[0]->Exit(korvex::Error::New("signal: 9"));
    m.reset();  // joins the reporter
    EXPECT_FALSE(reports->TryReceive().has_value());
  }
}

TEST(RecentOutputTest, ShrunkenLogFallsBackAndTheLatestLogIsCutToCapacity) {
  TempDir t;
  const std::string log = t.P("s.log");
  ASSERT_FALSE(platform::File::Open(log, platform::Access::kWrite, platform::Disposition::kCreateNew)
                   ->WriteAll("earlier run output\n"));
  auto baseline = platform::Stat(log);
  ASSERT_TRUE(baseline.ok());
  {
    // Truncating and writing less leaves the file smaller than the baseline, and a shrunken log
    // yields no appended output.
    auto f = platform::File::Open(log, platform::Access::kWrite, platform::Disposition::kCreateOrTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->WriteAll("short\n"));
  }
  EXPECT_FALSE(ReadAppendedOutput(log, *baseline, 100).has_value());

  // RecentOutput: exactly the last capacity bytes of the latest session log.
  DesktopFixture f;
  // A 10-byte capacity: the 21 bytes written keep only the last ten, "bcdefghij\n".
  f.cfg.RecentOutputBytes = 10;
  auto m = f.Make();
  ASSERT_TRUE(m->Start(Background(), "desktop").ok());
  f.children[0]->Say("0123456789abcdefghij\n");
  EXPECT_EQ(m->RecentOutput(), "bcdefghij\n");
  f.children[0]->Exit(korvex::Error());
  m.reset();
}

}  // namespace
}  // namespace korvex::lifecycle

// --- Command-line start: failures before readiness and of the launched identity ---

namespace korvex::lifecycle {
namespace {

// Command-line start failures after the log session or launch, and whether the launched router is
// ended.
TEST(CLIStartTest, LogInspectAndIdentityFailures) {
  struct Case {
    const char* name;
    bool log_blocked;    // the logs folder cannot be made
    bool inspect_fails;  // the launched PID cannot be read
    std::vector<Status> statuses;
    const char* code;
    const char* message;
    const char* stage;
    std::uint64_t os_error;
    bool launched;
    bool ended;
  };
  // Rows for a blocked log folder, an unreadable launched identity and a launched identity that
  // has changed.
  const Case cases[] = {
      {"no session log", true, false, {Status::kGenuine}, kCodeRouterStartFailed,
       "cannot create detached router log session", "", 0, false, false},
      // An identity that cannot be read is no proof of another process: the
      // launched router is ended by its PID.
      {"inspect fails", false, true, {Status::kGenuine}, kCodeRouterStartFailed, "cannot inspect launched router",
       kStageProcessInspect, 5, true, true},
      // Another process behind the PID now: readiness refuses, and the
      // cleanup leaves it alone.
      {"identity changed", false, false, {Status::kStale}, kCodeRouterStateStale, "launched router identity changed",
       kStageIdentityValidate, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeWorld w;
    // The script is assigned directly, so the identity-changed row validates stale from the first
    // check.
    w.status[kRouter.PID] = c.statuses;
    Config cfg = DesktopConfig(t);
    if (c.log_blocked) {
      // A file named "cli" sits where the logs folder must be created, so no session log can be
      // made.
      ASSERT_FALSE(platform::File::Open(t.P("cli"), platform::Access::kWrite, platform::Disposition::kCreateNew)
                       ->WriteAll("a file, not a folder"));
    }
    Dependencies d = w.Deps();
    int launches = 0;
    d.LaunchDetached = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
      ++launches;
      return Result<std::int64_t>(kRouter.PID);
    };
    if (c.inspect_fails) {
      d.Inspect = [](std::int64_t) -> Result<Identity> { return korvex::Error::Os("access denied", 5); };
    }
    d.Verify = [](const ContextPtr&, const std::string&, std::int64_t pid, const std::string& dep,
                  const std::string& proto) { return Verification{{"fr-1", pid, dep, proto}, {"ok", "ok"}, {}}; };
    auto m = Manager::New(cfg, d);
    StartOutcome out = m->Start(Background(), "cli");
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Code, c.code);
    EXPECT_EQ(out.Err->Message(), c.message);
    EXPECT_EQ(out.Err->Stage, c.stage);
    EXPECT_EQ(out.Err->OSErrorCode, c.os_error);
    // Launched stays false here too, even after a launch.
    EXPECT_FALSE(out.Err->Launched);
    EXPECT_EQ(launches, c.launched ? 1 : 0);
    // A failed start returns an empty state.
    EXPECT_EQ(out.State, state::RouterState());
    EXPECT_TRUE(w.writes.empty());
    EXPECT_TRUE(w.signals.empty());
    // Only an unreadable identity leads to ending by PID; a changed identity leaves the process
    // alone.
    EXPECT_EQ(w.ended, c.ended ? std::vector<std::int64_t>{kRouter.PID} : std::vector<std::int64_t>{});
    // After a launch the session log stays and is the latest one.
    EXPECT_EQ(!m->LogPath().empty() && fs::exists(m->LogPath()), c.launched);
  }
}

}  // namespace
}  // namespace korvex::lifecycle
