/*
 * Exercises the router handlers through the handler table, the way the server calls them, using a
 * fake lifecycle and two discovery results the tests can set. Each test gets a fresh temporary
 * directory with a sidecar file, its own table with the seven methods registered, and a fixed
 * clock. Call turns a reply into either its encoded result or an "error:code:message" string, so
 * each expectation compares one whole text. Tests set the failure latch through router.start or
 * directly through latch(), then check how router.status and router.logs report it.
 */
#include "app/router_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

// Counts each call and returns whatever outcome the test last stored in its public fields;
// start_owner and pending_at_start record what the handler passed and whether the exit-report
// queue still held a report when Start ran.
class FakeRouterLifecycle : public RouterLifecycle {
 public:
  std::string LogPath() override { return log_path; }
  lifecycle::StartOutcome MigrateLegacy(const ContextPtr&) override {
    ++migrate_calls;
    return migrate;
  }
  std::string RecentOutput() override { return recent; }
  lifecycle::ReclaimOutcome Reclaim() override {
    ++reclaim_calls;
    return reclaim;
  }
  lifecycle::StartOutcome Start(const ContextPtr&, std::string_view owner) override {
    ++start_calls;
    start_owner = owner;
    // Lets a test show that the handler drained pending exit reports before starting: true here
    // means a queued report was still waiting.
    pending_at_start = reports->HasPending();
    return start;
  }
  std::optional<lifecycle::Error> Stop(const ContextPtr&) override { return stop; }
  std::shared_ptr<lifecycle::ExitReports> UnexpectedExit() override { return reports; }

  std::string log_path, recent, start_owner;
  lifecycle::StartOutcome start, migrate;
  lifecycle::ReclaimOutcome reclaim;
  std::optional<lifecycle::Error> stop;
  int start_calls = 0, reclaim_calls = 0, migrate_calls = 0;
  bool pending_at_start = false;
  // Shared with the handlers through UnexpectedExit, so TryOffer in a test queues a report that
  // the handler will see.
  std::shared_ptr<lifecycle::ExitReports> reports = std::make_shared<lifecycle::ExitReports>();
};

// A minimal state record with the given owner and pid; its listen address is the same as
// Classified's, so expected texts need only one address.
state::RouterState Record(const char* owner, std::int64_t pid) {
  state::RouterState r;
  r.PID = pid;
  r.Owner = owner;
  r.ListenAddr = "http://127.0.0.1:19099";
  r.ProcessStartedAt = "2026-01-01T00:00:00Z";
  r.ProcessExecutable = "/bin/router";
  return r;
}

// A discovery result with the given classification, owner and record; the listen address is always
// set, so a test clears it to see the answer fall back to the record's address.
discovery::Result Classified(const char* c, const char* owner = "", state::RouterState s = {}) {
  discovery::Result r;
  r.Classification = c;
  r.Owner = owner;
  r.ListenAddr = "http://127.0.0.1:19099";
  r.State = std::move(s);
  return r;
}

// A lifecycle error whose message is always "m"; a non-empty stage makes it a startup error, and
// the stage and launched flag are what the handlers look at when deciding whether to latch.
lifecycle::Error Fail(const char* code, const char* stage = "", bool launched = false) {
  lifecycle::Error e = *stage ? lifecycle::Error::Startup(stage, code, "m") : lifecycle::Error::New(code, "m");
  e.Launched = launched;
  return e;
}

class RouterHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test so that no two tests share a directory; remove_all first clears
    // anything left by an earlier aborted run.
    dir_ = fs::temp_directory_path() / ("router-handlers-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sidecar_ = (dir_ / "korvex-router").string();
    // The sidecar must exist as a regular file, or router.start and router.migrate_legacy would
    // fail the sidecar check before reaching the fake.
    std::ofstream(sidecar_) << "x";
    fake_ = std::make_shared<FakeRouterLifecycle>();
    RouterDependencies d;
    // Discovery reads the fixture fields at each call, so a test can change status_ or health_
    // between calls without rebuilding the handlers.
    d.discoverStatus = [this](const ContextPtr&) { return status_; };
    d.discoverHealth = [this](const ContextPtr&) { return health_; };
    d.lifecycle = fake_;
    // A fixed instant 120 ms past a whole second, which router.health formats as a checked_at
    // ending in .12Z.
    d.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600) + std::chrono::milliseconds(120)); };
    d.routerPath = sidecar_;
    // The desktop log file is where router.logs reads when neither a running router's record nor
    // the lifecycle gives a log path.
    d.paths.DesktopLogFile = (dir_ / "korvex-router.log").string();
    handlers_ = std::make_shared<RouterHandlers>(std::move(d));
    // Register binds the shared handlers into table_, so Call reaches the same object whose latch
    // the tests inspect.
    RouterHandlers::Register(handlers_, table_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // {"result"} or {"error"} as text, as the server would encode them.
  std::string Call(const char* method, std::string_view params = "{}") {
    // Background never ends; EndedContextAnswersTimeout passes a cancelled context directly
    // instead.
    protocol::Reply r = table_.at(method)(Background(), params);
    // Failures are reduced to code and message, which shows that the fake's "m" message never
    // reaches a client.
    if (r.failed()) return "error:" + r.error().code + ":" + r.error().message;
    auto text = r.Encode();
    return text.ok() ? *text : "encode failed";
  }

  fs::path dir_;
  std::string sidecar_;
  std::shared_ptr<FakeRouterLifecycle> fake_;
  std::shared_ptr<RouterHandlers> handlers_;
  protocol::HandlerTable table_;
  discovery::Result status_ = Classified(discovery::kAbsent);
  discovery::Result health_ = Classified(discovery::kAbsent);
};

TEST_F(RouterHandlersTest, StatusForEachClassification) {
  // Absent with no owner still answers the discovery listen address; an unknown parameter key is
  // refused as INVALID_PARAMS.
  EXPECT_EQ(Call("router.status"), R"({"state":"absent","listen_addr":"http://127.0.0.1:19099"})");
  EXPECT_EQ(Call("router.status", R"({"x":1})"), "error:INVALID_PARAMS:invalid method parameters");
  status_ = Classified(discovery::kDegraded, "cli", Record("cli", 42));
  // With discovery's address cleared, the record's address is answered, and a degraded router gets
  // the fixed last_error text.
  status_.ListenAddr.clear();
  EXPECT_EQ(Call("router.status"),
            R"({"state":"degraded","owner":"cli","listen_addr":"http://127.0.0.1:19099","pid":42,"last_error":"router health is degraded"})");
  status_ = Classified(discovery::kUnknownOccupant, "", Record("cli", 42));
  // An unknown occupant shows neither owner nor pid, even though a record is present.
  EXPECT_EQ(Call("router.status"), R"({"state":"unknown_occupant","listen_addr":"http://127.0.0.1:19099"})");
}

TEST_F(RouterHandlersTest, StartChecksOwnerBeforeSidecarThenSidecar) {
  // The sidecar is removed first to show that the owner check runs before the sidecar check: a bad
  // owner still gets the owner message. "CLI", a missing owner and a null owner are all refused.
  fs::remove(sidecar_);
  for (const char* p : {R"({"owner":"CLI"})", "{}", R"({"owner":null})"}) {
    EXPECT_EQ(Call("router.start", p), "error:INVALID_PARAMS:owner must be desktop or cli") << p;
  }
  EXPECT_EQ(Call("router.start", R"({"owner":1})"), "error:INVALID_PARAMS:invalid method parameters");
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), "error:SIDECAR_MISSING:router sidecar is missing");
  // A directory at the sidecar path exists but is not a regular file, so both start and migrate
  // answer SIDECAR_INVALID and neither reaches the lifecycle.
  fs::create_directories(sidecar_);
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), "error:SIDECAR_INVALID:router sidecar is invalid");
  EXPECT_EQ(Call("router.migrate_legacy"), "error:SIDECAR_INVALID:router sidecar is invalid");
  EXPECT_EQ(fake_->start_calls + fake_->migrate_calls, 0);
}

TEST_F(RouterHandlersTest, StartSuccessDrainsAndClearsLatch) {
  // A failure is latched and an exit report queued first, so a successful start must both drain
  // the queue before Start runs and clear the latch.
  handlers_->latch().latchStartupFailure(Fail("ROUTER_NOT_READY", "readiness", true));
  ASSERT_TRUE(fake_->reports->TryOffer({{9, "t", "/x"}, "", korvex::Error()}));
  fake_->start.State = Record("desktop", 77);
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"),
            R"({"state":"desktop_owned","owner":"desktop","listen_addr":"http://127.0.0.1:19099","pid":77})");
  EXPECT_FALSE(fake_->pending_at_start);
  EXPECT_FALSE(handlers_->latch().latched());
  // After success the latch holds the started router's pid as the active one.
  EXPECT_EQ(handlers_->latch().active().PID, 77);
}

TEST_F(RouterHandlersTest, DesktopAlreadyRunningIsReclaimed) {
  // ROUTER_ALREADY_RUNNING on a desktop start leads to Reclaim, and reclaim's record is answered
  // as if the start had succeeded.
  fake_->start.Err = Fail("ROUTER_ALREADY_RUNNING", "state_reconcile", false);
  fake_->reclaim.State = Record("desktop", 5);
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"),
            R"({"state":"desktop_owned","owner":"desktop","listen_addr":"http://127.0.0.1:19099","pid":5})");
  EXPECT_EQ(fake_->reclaim_calls, 1);
  EXPECT_FALSE(handlers_->latch().latched());

  // A failed reclaim answers its own code and latches the start failure.
  fake_->start.Err = Fail("ROUTER_STATE_STALE", "state_reconcile", false);
  // Reclaim is also tried after a ROUTER_STATE_STALE start failure; the reply carries reclaim's
  // code, while the latch records the start error's stage and code.
  fake_->reclaim.Err = Fail("ROUTER_NOT_OWNED");
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"),
            "error:ROUTER_NOT_OWNED:router is not owned by this desktop session");
  ASSERT_TRUE(handlers_->latch().latched());
  EXPECT_EQ(handlers_->latch().latched()->lastError, "stage=state_reconcile code=ROUTER_STATE_STALE");

  // The command-line owner never reclaims and never latches.
  handlers_->latch().clearFailureAfterStart(Record("desktop", 5));
  // With the latch cleared just above, a cli start that fails with ROUTER_ALREADY_RUNNING is
  // answered with that code's fixed message.
  fake_->start.Err = Fail("ROUTER_ALREADY_RUNNING", "readiness", true);
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), "error:ROUTER_ALREADY_RUNNING:router is already running");
  // Still two: both came from the desktop starts above, none from this cli call.
  EXPECT_EQ(fake_->reclaim_calls, 2);
  EXPECT_FALSE(handlers_->latch().latched());
}

TEST_F(RouterHandlersTest, DesktopStartFailureLatchesAndStatusReportsIt) {
  fake_->start.Err = Fail("ROUTER_NOT_READY", "readiness", true);
  // The recent output holds a credential header, to check that status redacts it when it lists the
  // latched lines.
  fake_->start.Err->RecentOutput = "booting\nAuthorization: Bearer zz\n";
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), "error:ROUTER_NOT_READY:router did not become ready");
  EXPECT_EQ(fake_->reclaim_calls, 0);
  // The latch is reported as start_failed: the diagnostic line comes first, then the redacted
  // recent output, and there is no listen address or pid.
  EXPECT_EQ(Call("router.status"),
            R"({"state":"start_failed","owner":"desktop","last_error":"stage=readiness code=ROUTER_NOT_READY","recent_logs":["stage=readiness code=ROUTER_NOT_READY","booting","Authorization: [REDACTED]"]})");
  // A running router hides the latch.
  status_ = Classified(discovery::kDesktopOwned, "desktop", Record("desktop", 3));
  // A running classification hides the latch, even though it is still set.
  EXPECT_EQ(Call("router.status"),
            R"({"state":"desktop_owned","owner":"desktop","listen_addr":"http://127.0.0.1:19099","pid":3})");

  // Neither launched nor staged: answered, not latched. Unknown codes map to the default.
  handlers_->latch().clearFailureAfterStart(Record("desktop", 3));
  // An unknown code with no stage and no launched flag maps to the default error and leaves the
  // latch unset.
  fake_->start.Err = Fail("SOMETHING_ELSE");
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), "error:ROUTER_START_FAILED:router operation failed");
  EXPECT_FALSE(handlers_->latch().latched());
}

TEST_F(RouterHandlersTest, MigrateLegacy) {
  // A migration failure latches like a desktop start failure, and a later successful migration
  // clears the latch.
  fake_->migrate.Err = Fail("ROUTER_NOT_READY", "readiness", true);
  EXPECT_EQ(Call("router.migrate_legacy"), "error:ROUTER_NOT_READY:router did not become ready");
  EXPECT_TRUE(handlers_->latch().latched());
  fake_->migrate.Err.reset();
  fake_->migrate.State = Record("desktop", 11);
  EXPECT_EQ(Call("router.migrate_legacy"),
            R"({"state":"desktop_owned","owner":"desktop","listen_addr":"http://127.0.0.1:19099","pid":11})");
  EXPECT_FALSE(handlers_->latch().latched());
}

TEST_F(RouterHandlersTest, Stop) {
  // On success stop answers only the fixed absent state; an error code goes through the lifecycle
  // table.
  fake_->stop = Fail("ROUTER_NOT_FOUND");
  EXPECT_EQ(Call("router.stop"), "error:ROUTER_NOT_FOUND:router was not found");
  fake_->stop.reset();
  EXPECT_EQ(Call("router.stop"), R"({"state":"absent"})");
}

TEST_F(RouterHandlersTest, HealthTable) {
  struct Case {
    discovery::Result r;
    std::string want;
  };
  // A degraded router without a health status gives "endpoint is unavailable", and a running one
  // without a status gives "health is unavailable"; once a status is set, it is answered.
  auto with_health = [](discovery::Result r, const char* s) {
    r.Health.Status = s;
    return r;
  };
  const std::vector<Case> cases = {
      {Classified(discovery::kAbsent), "error:ROUTER_NOT_FOUND:router was not found"},
      {Classified(discovery::kStale), "error:ROUTER_STATE_STALE:router state is stale"},
      {Classified(discovery::kDegraded), "error:ROUTER_DEGRADED:router endpoint is unavailable"},
      {with_health(Classified(discovery::kDegraded), "degraded"),
       R"({"status":"degraded","checked_at":"2026-01-01T00:00:00.12Z"})"},
      {Classified(discovery::kDesktopOwned), "error:ROUTER_DEGRADED:router health is unavailable"},
      {with_health(Classified(discovery::kExternalCompatible), "ok"),
       R"({"status":"ok","checked_at":"2026-01-01T00:00:00.12Z"})"},
      {Classified(discovery::kLegacyManaged), "error:ROUTER_LEGACY_MANAGED:a legacy desktop router is still running"},
      {Classified(discovery::kUnknownOccupant), "error:PORT_OCCUPIED:router port is occupied by an unknown process"},
  };
  // Each case replaces only the health discovery result while status discovery stays absent, so
  // router.health reads discoverHealth alone.
  for (const Case& c : cases) {
    health_ = c.r;
    EXPECT_EQ(Call("router.health"), c.want) << c.r.Classification;
  }
}

TEST_F(RouterHandlersTest, VersionTakesOneSource) {
  // The record's three version fields are answered until the live answer has a version; from then
  // on all three come from the live answer, even an empty protocol version, and never a mix of
  // both.
  state::RouterState rec = Record("desktop", 3);
  rec.RouterVersion = "1.0.0";
  rec.DeploymentID = "dep-state";
  rec.ManagementProtocolVersion = "4";
  status_ = Classified(discovery::kDegraded, "desktop", rec);
  EXPECT_EQ(Call("router.version"), R"({"version":"1.0.0","deployment_id":"dep-state","management_protocol_version":"4"})");
  status_.Version.DeploymentID = "dep-live";  // without a version, the answer is not used
  EXPECT_EQ(Call("router.version"), R"({"version":"1.0.0","deployment_id":"dep-state","management_protocol_version":"4"})");
  status_.Version.Version = "2.0.0";
  EXPECT_EQ(Call("router.version"), R"({"version":"2.0.0","deployment_id":"dep-live","management_protocol_version":""})");
  // With no record and no live version, a degraded router gives ROUTER_DEGRADED and an absent one
  // ROUTER_NOT_FOUND.
  status_ = Classified(discovery::kDegraded);
  EXPECT_EQ(Call("router.version"), "error:ROUTER_DEGRADED:router endpoint is unavailable");
  status_ = Classified(discovery::kAbsent);
  EXPECT_EQ(Call("router.version"), "error:ROUTER_NOT_FOUND:router was not found");
}

TEST_F(RouterHandlersTest, EndedContextAnswersTimeout) {
  // A context that has already ended must give OPERATION_TIMEOUT, even though discovery would
  // report a healthy router.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  health_ = Classified(discovery::kDesktopOwned);
  health_.Health.Status = "ok";
  for (const char* m : {"router.health", "router.version"}) {
    protocol::Reply r = table_.at(m)(ctx, "{}");
    ASSERT_TRUE(r.failed()) << m;
    EXPECT_EQ(r.error().code, "OPERATION_TIMEOUT");
    EXPECT_EQ(r.error().message, "operation timed out");
  }
}

TEST_F(RouterHandlersTest, LogsParameters) {
  // Out-of-range integers get the range message; wrong types, fractions and duplicate keys get the
  // generic message.
  for (const char* p : {R"({"limit":1001})", R"({"limit":-1})"}) {
    EXPECT_EQ(Call("router.logs", p), "error:INVALID_PARAMS:limit must be between 1 and 1000") << p;
  }
  for (const char* p : {R"({"limit":"5"})", R"({"limit":1.5})", R"({"limit":1,"limit":2})"}) {
    EXPECT_EQ(Call("router.logs", p), "error:INVALID_PARAMS:invalid method parameters") << p;
  }
  // Zero passes the range check and answers an empty list.
  EXPECT_EQ(Call("router.logs", R"({"limit":0})"), R"({"lines":[]})");
}

TEST_F(RouterHandlersTest, LogsSources) {
  std::string content;
  // 300 numbered lines, so the default 200 must start at line-101 and end at line-300.
  for (int i = 1; i <= 300; ++i) content += "line-" + std::to_string(i) + "\n";
  std::ofstream(dir_ / "korvex-router.log") << content;
  // Absent, nothing latched: the desktop log file, 200 lines by default.
  std::string all = Call("router.logs");
  EXPECT_EQ(all.find(R"({"lines":["line-101",)"), 0u) << all.substr(0, 80);
  EXPECT_NE(all.find(R"("line-300"]})"), std::string::npos);

  // The latch's lines (diagnostic first) are merged after the file's; the
  // output lines the file already holds are not repeated.
  fake_->start.Err = Fail("ROUTER_NOT_READY", "readiness", true);
  // The first two lines repeat the end of the file, so the merge adds only "boom" from this
  // output.
  fake_->start.Err->RecentOutput = "line-299\nline-300\nboom\n";
  Call("router.start", R"({"owner":"desktop"})");
  // The file's lines end line-298, line-299, line-300; the output [line-299, line-300, boom]
  // overlaps them by two, so the merged list ends line-300, the pinned diagnostic, boom, and limit
  // 3 keeps those three.
  EXPECT_EQ(Call("router.logs", R"({"limit":3})"), R"({"lines":["line-300","stage=readiness code=ROUTER_NOT_READY","boom"]})");
  EXPECT_EQ(Call("router.logs", R"({"limit":1})"), R"({"lines":["stage=readiness code=ROUTER_NOT_READY"]})");

  // A running desktop router: its recorded log and the recent output, merged.
  state::RouterState rec = Record("desktop", 3);
  rec.LogPath = (dir_ / "session.log").string();
  std::ofstream(rec.LogPath) << "a\nb\nc\n";
  // The first two output lines repeat the end of the file, so only "d token=1" is added, with its
  // value redacted.
  fake_->recent = "b\nc\nd token=1\n";
  status_ = Classified(discovery::kDesktopOwned, "desktop", rec);
  EXPECT_EQ(Call("router.logs"), R"({"lines":["a","b","c","d token=[REDACTED]"]})");

  // A foreign router: only its recorded file; without one, nothing.
  status_ = Classified(discovery::kExternalCompatible, "cli", rec);
  // A router the desktop does not own gets no in-memory lines, only its record's file; an empty
  // LogPath gives an empty list rather than an error.
  EXPECT_EQ(Call("router.logs"), R"({"lines":["a","b","c"]})");
  rec.LogPath.clear();
  status_ = Classified(discovery::kExternalCompatible, "cli", rec);
  EXPECT_EQ(Call("router.logs"), R"({"lines":[]})");

  // An unreadable log: the memory lines alone, else ROUTER_STATE_STALE.
  rec.LogPath = dir_.string();
  // Reading a directory as the log fails; the recent output is then answered alone, and without
  // any, the failure becomes ROUTER_STATE_STALE.
  status_ = Classified(discovery::kDesktopOwned, "desktop", rec);
  EXPECT_EQ(Call("router.logs"), R"({"lines":["b","c","d token=[REDACTED]"]})");
  fake_->recent.clear();
  EXPECT_EQ(Call("router.logs"), "error:ROUTER_STATE_STALE:router log is unavailable");

  // The lifecycle's log path comes before the desktop log file.
  fake_->log_path = (dir_ / "session.log").string();
  // For a router that is not running, the lifecycle's log path is read instead of the desktop log
  // file.
  status_ = Classified(discovery::kUnknownOccupant);
  EXPECT_EQ(Call("router.logs"), R"({"lines":["a","b","c"]})");
}


TEST_F(RouterHandlersTest, LogsOfAGoneRouterWithoutLatchShowRecentOutput) {
  // No log file: the recent output alone, redacted.
  fake_->recent = "last words password=x\n";
  // No log file exists here, which is not an error: the redacted recent output is answered alone,
  // for absent and stale alike.
  EXPECT_EQ(Call("router.logs"), R"({"lines":["last words password=[REDACTED]"]})");
  status_ = Classified(discovery::kStale);
  EXPECT_EQ(Call("router.logs"), R"({"lines":["last words password=[REDACTED]"]})");

  // A latched failure takes its place.
  fake_->start.Err = Fail("ROUTER_NOT_READY", "readiness", true);
  fake_->start.Err->RecentOutput = "boom\n";
  // Once a failure is latched, its lines are answered instead of the recent output.
  Call("router.start", R"({"owner":"desktop"})");
  EXPECT_EQ(Call("router.logs"), R"({"lines":["stage=readiness code=ROUTER_NOT_READY","boom"]})");

  // A pending exit report of the active router is drained into the latch first.
  handlers_->latch().clearFailureAfterStart(Record("desktop", 5));
  // The report's pid matches the active router set just above, so router.logs first moves the
  // report into the latch and then answers its output.
  ASSERT_TRUE(fake_->reports->TryOffer({{5, "2026-01-01T00:00:00Z", "/bin/router"}, "died\n", korvex::Error()}));
  EXPECT_EQ(Call("router.logs"), R"({"lines":["died"]})");
  // The queue is empty afterwards, so the report is used only once.
  EXPECT_FALSE(fake_->reports->HasPending());
}

}  // namespace
}  // namespace korvex::app
