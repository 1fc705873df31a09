// The seven router methods end to end, in process: the real discovery,
// lifecycle manager, state files and session logs, driven through the
// protocol server against the stand-in router (testtools/test-router).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "app/app_sandbox_for_tests.h"
#include "app/ask_patiently_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "app/router_wiring.h"
#include "lifecycle/router_sandbox_for_tests.h"
#include "httpclient/test_server.h"
#include "base/fault_point.h"
#include "base/path.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/free_port_for_tests.h"
#include "platform/socket.h"
#include "platform/target.h"
#include "process/process.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

class RouterE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override { OpenSandbox("korvex-router-e2e-"); }
  void TearDown() override {
    if (wiring_.router) (void)Call("router.stop");
    server_ = protocol::Server();
    wiring_ = RouterWiring();
    CloseSandbox();
  }

  void Make(bool desktop) {
    Config c = SandboxConfig();
    if (desktop) {
      c.DesktopSession = "session-1";
      c.InstallationID = "install-1";
      c.PackageGeneration = 1;
      c.ParentIdentity = Self();
    }
    auto listener = trustedrouter::NormalizeListener(listen_);
    ASSERT_TRUE(listener.ok());
    wiring_ = NewRouterWiring(c, *listener);
    protocol::HandlerTable table;
    RouterHandlers::Register(wiring_.router, table);
    server_ = protocol::NewServer(std::move(table));
  }

  // The response line without its line feed.
  std::string Call(const std::string& method, const std::string& params = "{}") {
    return AskPatiently(method, [&] {
      std::string line =
          server_.HandleLine(Background(), R"({"id":"1","method":")" + method + R"(","params":)" + params + "}");
      if (!line.empty() && line.back() == '\n') line.pop_back();
      return line;
    });
  }
  static std::string Result(const std::string& json) { return R"({"id":"1","result":)" + json + "}"; }
  static std::string Fail(const std::string& code, const std::string& message) {
    return R"({"id":"1","error":{"code":")" + code + R"(","message":")" + message + R"("}})";
  }
  std::string Base() const { return "http://" + listen_; }

  RouterWiring wiring_;
  protocol::Server server_;
};

TEST_F(RouterE2ETest, CommandLineLifecycle) {
  Make(false);
  EXPECT_EQ(Call("router.status"), Result(R"({"state":"absent","listen_addr":")" + Base() + R"("})"));
  EXPECT_EQ(Call("router.stop"), Fail("ROUTER_NOT_FOUND", "router was not found"));
  EXPECT_EQ(Call("router.health"), Fail("ROUTER_NOT_FOUND", "router was not found"));
  EXPECT_EQ(Call("router.version"), Fail("ROUTER_NOT_FOUND", "router was not found"));
  EXPECT_EQ(Call("router.logs", R"({"limit":0})"), Result(R"({"lines":[]})"));

  Script("stdout=Authorization: Bearer s3cr3t\nstderr=api_key=abc123 sk-abcdefghijkl\n");
  std::string started = Call("router.start", R"({"owner":"cli"})");
  EXPECT_NE(started.find(R"("state":"external_compatible","owner":"cli","listen_addr":")" + Base() + R"(","pid":)"),
            std::string::npos)
      << started;

  std::string status = Call("router.status");
  EXPECT_NE(status.find(R"("state":"external_compatible","owner":"cli")"), std::string::npos) << status;
  std::string health = Call("router.health");
  EXPECT_NE(health.find(R"({"status":"ok","checked_at":")"), std::string::npos) << health;
  EXPECT_EQ(Call("router.version"),
            Result(R"({"version":"1.2.3-test","deployment_id":"velmorant-production","management_protocol_version":"4"})"));

  // The CLI router's own log file, redacted; no secret reaches the client.
  std::string logs = Call("router.logs");
  EXPECT_NE(logs.find("Authorization: [REDACTED]"), std::string::npos) << logs;
  EXPECT_NE(logs.find("api_key=[REDACTED] [REDACTED KEY]"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logs.find("abc123"), std::string::npos);

  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), Fail("INVALID_PARAMS", "invalid router lifecycle parameters"));
  EXPECT_EQ(Call("router.stop"), Result(R"({"state":"absent"})"));
  EXPECT_EQ(Call("router.status"), Result(R"({"state":"absent","listen_addr":")" + Base() + R"("})"));
}

TEST_F(RouterE2ETest, DesktopLifecycleAndDegraded) {
  Make(true);
  Script("health=degraded\n");
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), Fail("ROUTER_DEGRADED", "router upstream is unavailable"));
  // The router stays running and recorded; only the health check sees the
  // unavailable upstream.
  std::string status = Call("router.status");
  EXPECT_NE(status.find(R"("state":"desktop_owned","owner":"desktop")"), std::string::npos) << status;
  std::string health = Call("router.health");
  EXPECT_NE(health.find(R"({"status":"degraded")"), std::string::npos) << health;
  EXPECT_EQ(Call("router.stop"), Result(R"({"state":"absent"})"));

  Script("");
  std::string started = Call("router.start", R"({"owner":"desktop"})");
  EXPECT_NE(started.find(R"("state":"desktop_owned","owner":"desktop")"), std::string::npos) << started;
  // A second start finds it running and adopts it again.
  std::string again = Call("router.start", R"({"owner":"desktop"})");
  EXPECT_NE(again.find(R"("state":"desktop_owned")"), std::string::npos) << again;
  std::string logs = Call("router.logs");
  EXPECT_NE(logs.find(R"({"lines":[)"), std::string::npos) << logs;
  EXPECT_EQ(Call("router.stop"), Result(R"({"state":"absent"})"));
}

TEST_F(RouterE2ETest, DesktopStartFailureIsLatched) {
  Make(true);
  // The router exits at once: the start fails at a start-up stage.
  Script("stdout=password=hunter2 booting\nexit_code=3\n");
  std::string failed = Call("router.start", R"({"owner":"desktop"})");
  EXPECT_NE(failed.find(R"("error":{"code":")"), std::string::npos) << failed;
  std::string status = Call("router.status");
  EXPECT_NE(status.find(R"({"state":"start_failed","owner":"desktop","last_error":"stage=)"), std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("recent_logs":["stage=)"), std::string::npos) << status;
  EXPECT_EQ(status.find("hunter2"), std::string::npos) << status;
  std::string logs = Call("router.logs", R"({"limit":1})");
  EXPECT_NE(logs.find(R"({"lines":["stage=)"), std::string::npos) << logs;

  // A successful start clears the latch.
  Script("");
  std::string started = Call("router.start", R"({"owner":"desktop"})");
  EXPECT_NE(started.find(R"("state":"desktop_owned")"), std::string::npos) << started;
  EXPECT_NE(Call("router.status").find(R"("state":"desktop_owned")"), std::string::npos);
}

TEST_F(RouterE2ETest, CommandLineDegraded) {
  Make(false);
  Script("health=degraded\n");
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), Fail("ROUTER_DEGRADED", "router upstream is unavailable"));
  // Recorded and running; only the health check sees the upstream.
  std::string status = Call("router.status");
  EXPECT_NE(status.find(R"("state":"external_compatible","owner":"cli")"), std::string::npos) << status;
  std::string health = Call("router.health");
  EXPECT_NE(health.find(R"({"status":"degraded","checked_at":")"), std::string::npos) << health;
  EXPECT_EQ(Call("router.version"),
            Result(R"({"version":"1.2.3-test","deployment_id":"velmorant-production","management_protocol_version":"4"})"));
  EXPECT_EQ(Call("router.stop"), Result(R"({"state":"absent"})"));
}

TEST_F(RouterE2ETest, DesktopStartNeverReady) {
  Make(true);
  // "/version" never answers success: the readiness check runs out. The
  // latch keeps the last lines only, and a line for each of the polls that
  // fit in the start-up limit would push the early output out of them. Quiet
  // also leaves the manager the log's one writer.
  Script("version_status=500\nquiet=1\nstdout=waiting token=abc\n");
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), Fail("ROUTER_NOT_READY", "router did not become ready"));
  std::string status = Call("router.status");
  EXPECT_EQ(status.find(R"({"id":"1","result":{"state":"start_failed","owner":"desktop","last_error":"stage=readiness code=ROUTER_NOT_READY","recent_logs":["stage=readiness code=ROUTER_NOT_READY",)"),
            0u)
      << status;
  EXPECT_NE(status.find("waiting token=[REDACTED]"), std::string::npos) << status;
  EXPECT_FALSE(wiring_.router->absentStartOK());
}

TEST_F(RouterE2ETest, DesktopStartFindsTheCommandLineRouter) {
  Make(false);
  Script("stdout=cli router up secret=abc\n");
  std::string cli = Call("router.start", R"({"owner":"cli"})");
  ASSERT_NE(cli.find(R"("state":"external_compatible","owner":"cli")"), std::string::npos) << cli;

  // A desktop manager answers with the compatible command-line router and
  // launches none; its log lines are only those of the router's own file.
  Make(true);
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), cli);
  std::string status = Call("router.status");
  EXPECT_NE(status.find(R"("state":"external_compatible","owner":"cli")"), std::string::npos) << status;
  std::string logs = Call("router.logs");
  EXPECT_NE(logs.find("cli router up secret=[REDACTED]"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("abc"), std::string::npos) << logs;
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));

  Make(false);
  EXPECT_EQ(Call("router.stop"), Result(R"({"state":"absent"})"));
}

TEST_F(RouterE2ETest, StaleRecords) {
  // A corrupt command-line record makes the closed address stale.
  fs::create_directories(P("state"));
  std::ofstream(P("state/setup-state.json")) << "{";
  Make(false);
  EXPECT_EQ(Call("router.status"), Result(R"({"state":"stale","listen_addr":")" + Base() + R"("})"));
  EXPECT_EQ(Call("router.health"), Fail("ROUTER_STATE_STALE", "router state is stale"));
  EXPECT_EQ(Call("router.version"), Fail("ROUTER_STATE_STALE", "router state is stale"));
  EXPECT_EQ(Call("router.logs"), Result(R"({"lines":[]})"));
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), Fail("ROUTER_ALREADY_RUNNING", "router is already running"));
  // Not latched for the command-line owner.
  EXPECT_EQ(Call("router.status"), Result(R"({"state":"stale","listen_addr":")" + Base() + R"("})"));
  fs::remove(P("state/setup-state.json"));

  // A corrupt desktop record: the start fails at reconcile, the reclaim
  // cannot help, and the failure is latched without a child.
  fs::create_directories(P("data"));
  std::ofstream(P("data/desktop-state.json")) << "{";
  Make(true);
  EXPECT_EQ(Call("router.start", R"({"owner":"desktop"})"), Fail("ROUTER_STATE_STALE", "router state is stale"));
  EXPECT_EQ(Call("router.status"),
            Result(R"({"state":"start_failed","owner":"desktop","last_error":"stage=state_reconcile code=ROUTER_STATE_STALE","recent_logs":["stage=state_reconcile code=ROUTER_STATE_STALE"]})"));
  EXPECT_TRUE(wiring_.router->absentStartOK());
  EXPECT_EQ(Call("router.logs", R"({"limit":0})"), Result(R"({"lines":["stage=state_reconcile code=ROUTER_STATE_STALE"]})"));
  fs::remove(P("data/desktop-state.json"));
  std::string started = Call("router.start", R"({"owner":"desktop"})");
  EXPECT_NE(started.find(R"("state":"desktop_owned","owner":"desktop")"), std::string::npos) << started;
  EXPECT_NE(Call("router.status").find(R"("state":"desktop_owned")"), std::string::npos);
}

TEST_F(RouterE2ETest, ForeignProgramsOccupyThePort) {
  Make(false);
  {
    // A plain listener that never answers: even the one-second requests
    // see the failed version request through before their deadline.
    auto squatter = platform::ListenTCP(listen_);
    ASSERT_TRUE(squatter.ok());
    EXPECT_EQ(Call("router.health"), Fail("PORT_OCCUPIED", "router port is occupied by an unknown process"));
    EXPECT_EQ(Call("router.status"), Result(R"({"state":"unknown_occupant","listen_addr":")" + Base() + R"("})"));
    EXPECT_EQ(Call("router.version"), Fail("PORT_OCCUPIED", "router port is occupied by an unknown process"));
    EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), Fail("ROUTER_ALREADY_RUNNING", "router is already running"));
  }
  // An HTTP server of another deployment.
  auto foreign = httpclient::TestServer::Start(
      [](const ContextPtr&, const httpclient::ReceivedRequest& req) {
        if (req.target == "/version") {
          return httpclient::TestServer::Respond(
              200, R"({"version":"9.9.9","pid":1,"deployment_id":"other","management_protocol_version":"4"})");
        }
        return httpclient::TestServer::Respond(200, R"({"status":"ok"})");
      },
      listen_);
  ASSERT_TRUE(foreign.ok()) << foreign.error().Message();
  EXPECT_EQ(Call("router.health"), Fail("PORT_OCCUPIED", "router port is occupied by an unknown process"));
  EXPECT_EQ(Call("router.version"), Fail("PORT_OCCUPIED", "router port is occupied by an unknown process"));
  EXPECT_EQ(Call("router.status"), Result(R"({"state":"unknown_occupant","listen_addr":")" + Base() + R"("})"));
  EXPECT_EQ(Call("router.logs", R"({"limit":0})"), Result(R"({"lines":[]})"));
}

TEST_F(RouterE2ETest, SidecarChecks) {
  Make(false);
  router_ = P("missing-router");
  Config c;
  (void)c;
  fs::create_directories(P("a-directory"));
  // The handlers check the configured path, so rebuild with other paths.
  auto remake = [&](const std::string& path) {
    RouterDependencies d;
    d.discoverStatus = [](const ContextPtr&) { return discovery::Result{}; };
    d.routerPath = path;
    auto h = std::make_shared<RouterHandlers>(std::move(d));
    protocol::HandlerTable t;
    RouterHandlers::Register(h, t);
    server_ = protocol::NewServer(std::move(t));
  };
  remake(P("missing-router"));
  EXPECT_EQ(Call("router.start", R"({"owner":"CLI"})"), Fail("INVALID_PARAMS", "owner must be desktop or cli"));
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), Fail("SIDECAR_MISSING", "router sidecar is missing"));
  remake(P("a-directory"));
  EXPECT_EQ(Call("router.start", R"({"owner":"cli"})"), Fail("SIDECAR_INVALID", "router sidecar is invalid"));
  wiring_ = RouterWiring();
}

// The same methods through the manager binary on its pipes, with its paths
// taken from the environment as a user's shell would give them.
class ManagerRouterTest : public RouterE2ETest {
 protected:
  std::unique_ptr<Child> StartManager(std::vector<std::string> extra = {}, std::vector<std::string> more_env = {}) {
    std::vector<std::string> env = ManagerEnv();
    env.insert(env.end(), more_env.begin(), more_env.end());
    std::vector<std::string> args = {"serve", "-listen", listen_, "-router-sidecar", router_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child::Start(ManagerPath(), args, env);
  }
  std::string Ask(Child& c, const std::string& method, const std::string& params = "{}") {
    return c.Ask(method, params);
  }
  // Asks router.status until the answer holds `want` (bounded, so a run
  // that never gets there fails instead of blocking the suite).
  bool StatusBecomes(Child& c, const std::string& want) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string status;
    while (std::chrono::steady_clock::now() < give_up) {
      status = Ask(c, "router.status");
      if (status.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "router.status never held " << want << ", last: " << status;
    return false;
  }
  // Wine may release a killed router's port a moment after the process is
  // reported gone; on Linux it is free at once.
  void WaitTillThePortIsFree() const {
    if (!platform::kWindows) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!platform::ListenTCP(listen_).ok() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A manager whose router was started and then crashed (it exits once a
  // file exists, as far as the manager knows on its own), once router.status
  // shows it gone as `gone`.
  std::unique_ptr<Child> StartThenCrash(bool desktop, const std::string& gone,
                                        const process::Identity& parent = Self()) {
    Script("exit_when=" + P("crash") + "\nexit_code=3\n");
    auto c = StartManager(desktop ? DesktopSession(parent) : std::vector<std::string>{});
    if (!c) return nullptr;
    const std::string owner = desktop ? "desktop" : "cli";
    std::string started = Ask(*c, "router.start", R"({"owner":")" + owner + "\"}");
    EXPECT_NE(started.find(R"("owner":")" + owner + "\""), std::string::npos) << started;
    std::ofstream(std::filesystem::u8path(P("crash"))) << "now";
    EXPECT_TRUE(StatusBecomes(*c, gone));
    return c;
  }
};

TEST_F(ManagerRouterTest, CommandLineRouterThroughTheProtocol) {
  auto c = StartManager();
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c, "router.status"), Result(R"({"state":"absent","listen_addr":")" + Base() + R"("})"));
  EXPECT_EQ(Ask(*c, "router.stop"), Fail("ROUTER_NOT_FOUND", "router was not found"));
  EXPECT_EQ(Ask(*c, "router.start", R"({})"), Fail("INVALID_PARAMS", "owner must be desktop or cli"));
  EXPECT_EQ(Ask(*c, "router.logs", R"({"limit":1001})"), Fail("INVALID_PARAMS", "limit must be between 1 and 1000"));

  Script("stdout=token: abc123 ready\n");
  std::string started = Ask(*c, "router.start", R"({"owner":"cli"})");
  EXPECT_NE(started.find(R"({"state":"external_compatible","owner":"cli","listen_addr":")" + Base()), std::string::npos)
      << started;
  EXPECT_TRUE(fs::exists(P("state/setup-state.json")));
  EXPECT_NE(Ask(*c, "router.health").find(R"({"status":"ok","checked_at":")"), std::string::npos);
  std::string logs = Ask(*c, "router.logs");
  EXPECT_NE(logs.find("token: [REDACTED] ready"), std::string::npos) << logs;
  EXPECT_EQ(Ask(*c, "router.stop"), Result(R"({"state":"absent"})"));
  EXPECT_EQ(Ask(*c, "router.status"), Result(R"({"state":"absent","listen_addr":")" + Base() + R"("})"));
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(ManagerRouterTest, DesktopRouterEndsWithTheSession) {
  auto c = StartManager(DesktopSession());
  ASSERT_TRUE(c);
  std::string started = Ask(*c, "router.start", R"({"owner":"desktop"})");
  EXPECT_NE(started.find(R"({"state":"desktop_owned","owner":"desktop")"), std::string::npos) << started;
  EXPECT_NE(Ask(*c, "router.status").find(R"("state":"desktop_owned")"), std::string::npos);
  EXPECT_TRUE(fs::exists(P("data/desktop-state.json")));
  // End of input closes the session, and the session's router goes with it.
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
  EXPECT_FALSE(platform::DialTCP(Background(), listen_, std::chrono::seconds(1)).ok()) << "the router still listens";
}

TEST_F(ManagerRouterTest, SessionCloseAfterTheDesktopRouterCrashed) {
  // The exit is reported and latched; the record of the gone router stays
  // until the session ends.
  auto c = StartThenCrash(true, R"("state":"start_failed")");
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::exists(P("data/desktop-state.json")));
  // Nothing is left to stop: a quiet end.
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
}

TEST_F(ManagerRouterTest, ParentLossAfterTheDesktopRouterCrashed) {
  // A parent of its own that the test can end: the stand-in's sleeper.
  platform::SpawnOptions o;
  o.program = router_;
  o.args = {router_, "-test-router-sleeper", P("parent.pid")};
  auto parent = platform::StartForTests(o);
  ASSERT_TRUE(parent.ok()) << parent.error().Message();
  auto parent_id = process::Inspect((*parent)->pid());
  ASSERT_TRUE(parent_id.ok()) << parent_id.error().Message();

  auto c = StartThenCrash(true, R"("state":"start_failed")", *parent_id);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*parent)->Kill());
  (void)(*parent)->Wait();
  // Input stays open: the parent watch ends the session, and finds nothing
  // left to stop.
  Finished f = c->Finish(false);
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_FALSE(fs::exists(P("data/desktop-state.json")));
}

TEST_F(ManagerRouterTest, StopAfterTheCommandLineRouterCrashed) {
  auto c = StartThenCrash(false, R"("state":"absent")");
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::exists(P("state/setup-state.json")));
  EXPECT_EQ(Ask(*c, "router.stop"), Result(R"({"state":"absent"})"));
  EXPECT_FALSE(fs::exists(P("state/setup-state.json")));
  EXPECT_EQ(Ask(*c, "router.stop"), Fail("ROUTER_NOT_FOUND", "router was not found"));
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(ManagerRouterTest, FailedDesktopStartShowsEachOutputLineOnce) {
  Script("stdout=first line of output\nstderr=second line of output\nexit_code=3\n");
  auto c = StartManager(DesktopSession());
  ASSERT_TRUE(c);
  std::string failed = Ask(*c, "router.start", R"({"owner":"desktop"})");
  ASSERT_NE(failed.find(R"("error":{"code":")"), std::string::npos) << failed;
  std::string logs = Ask(*c, "router.logs");
  auto count = [&logs](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  };
  // The router and the manager append to one session log. Under Wine two
  // processes' appends can land at the same offset on a loaded machine, so
  // there a line may be missing; it must never be repeated.
  const std::size_t at_least = platform::kPosix ? 1u : 0u;
  for (const char* line : {"first line of output", "second line of output", "test-router: started pid="}) {
    EXPECT_LE(count(line), 1u) << line << ": " << logs;
    EXPECT_GE(count(line), at_least) << line << ": " << logs;
  }
  EXPECT_EQ(count(R"("stage=)"), 1u) << logs;
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

// A recorded router that takes its time over "/version" keeps its name in
// the one-second methods, and a listener that never answers is still named
// an unknown occupant before their deadline. The stand-in's delay is what is
// under test: an answer that a starved machine pushed past the request's
// limit is asked for again. Under Wine on two busy cores an 800 ms answer
// missed about one ask in two; with the old budget every ask misses.
TEST_F(ManagerRouterTest, SlowVersionAnswersInTheOneSecondMethods) {
  const std::string version =
      Result(R"({"version":"1.2.3-test","deployment_id":"velmorant-production","management_protocol_version":"4"})");
  const std::string unknown = Result(R"({"state":"unknown_occupant","listen_addr":")" + Base() + R"("})");
  const std::string occupied = Fail("PORT_OCCUPIED", "router port is occupied by an unknown process");
  auto ask_for = [&](Child& c, const std::string& method, const std::string& want) {
    std::string answer;
    for (int i = 0; i < 12 && answer.find(want) == std::string::npos; ++i) answer = Ask(c, method);
    return answer;
  };

  {
    SCOPED_TRACE("a plain listener that never answers");
    auto squatter = platform::ListenTCP(listen_);
    ASSERT_TRUE(squatter.ok()) << squatter.error().Message();
    auto c = StartManager();
    ASSERT_TRUE(c);
    EXPECT_EQ(ask_for(*c, "router.status", unknown), unknown);
    EXPECT_EQ(ask_for(*c, "router.version", occupied), occupied);
    EXPECT_EQ(c->Finish().code, 0);
  }

  struct Row {
    const char* behaviour;  // the stand-in's script line
    bool matched;
  };
  const Row rows[] = {
      {"version_delay_ms=0", true},
      {"version_delay_ms=500", true},
      {"version_delay_ms=800", true},
      {"silent=1", false},
  };
  for (const std::string owner : {"cli", "desktop"}) {
    SCOPED_TRACE(owner);
    const bool desktop = owner == "desktop";
    WaitTillThePortIsFree();
    Script("reload=1\n");
    auto c = StartManager(desktop ? DesktopSession() : std::vector<std::string>{});
    ASSERT_TRUE(c);
    const std::string started = Ask(*c, "router.start", R"({"owner":")" + owner + "\"}");
    const std::string running =
        std::string(R"({"state":")") + (desktop ? "desktop_owned" : "external_compatible") + R"(","owner":")" + owner;
    ASSERT_NE(started.find(running), std::string::npos) << started;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.behaviour);
      Script(std::string("reload=1\n") + row.behaviour + "\n");
      if (row.matched) {
        const std::string status = ask_for(*c, "router.status", running);
        EXPECT_NE(status.find(running), std::string::npos) << status;
        EXPECT_EQ(ask_for(*c, "router.version", version), version);
      } else {
        EXPECT_EQ(ask_for(*c, "router.status", unknown), unknown);
        EXPECT_EQ(ask_for(*c, "router.version", occupied), occupied);
      }
    }
    Script("reload=1\n");
    EXPECT_EQ(Ask(*c, "router.stop"), Result(R"({"state":"absent"})"));
    Finished f = c->Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
  }
}

// The manager killed outright while its desktop router runs a child in the
// router's own process group: the router and the child end with it.
bool Gone(std::int64_t pid) {
  auto q = platform::ProcessQuery::Open(pid);
  return !q.ok() && q.error().Is(platform::ErrProcessNotFound);
}
// Whether cond holds within a bound that a loaded machine keeps.
bool Eventually(const std::function<bool()>& cond) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}
// The first number in the file, once the file holds it; 0 if it never does.
std::int64_t NumberIn(const std::string& path, const std::string& after = "") {
  std::int64_t n = 0;
  Eventually([&] {
    std::ifstream in(fs::u8path(path));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find(after);
    if (at == std::string::npos) return false;
    const std::size_t digits = text.find_first_of("0123456789", at + after.size());
    if (digits == std::string::npos) return false;
    n = std::stoll(text.substr(digits));
    return n > 0;
  });
  return n;
}

TEST_F(ManagerRouterTest, KilledManagerTakesItsDesktopRouterAndTheRoutersChild) {
  Script("grandchild=" + P("grandchild.pid") + "\n");
  auto c = StartManager(DesktopSession());
  ASSERT_TRUE(c);
  std::string started = Ask(*c, "router.start", R"({"owner":"desktop"})");
  ASSERT_NE(started.find(R"({"state":"desktop_owned","owner":"desktop")"), std::string::npos) << started;
  const std::size_t at = started.find(R"("pid":)");
  ASSERT_NE(at, std::string::npos) << started;
  const std::int64_t router = std::stoll(started.substr(at + 6));
  const std::int64_t child = NumberIn(P("grandchild.pid"));
  ASSERT_GT(child, 0) << "the router started no child";
  ASSERT_FALSE(Gone(router));
  ASSERT_FALSE(Gone(child));

  ASSERT_FALSE(c->proc->Kill());
  (void)c->proc->Wait(std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] { return Gone(router); })) << "the router outlived its manager";
  EXPECT_TRUE(Eventually([&] { return Gone(child); })) << "the router's child outlived the manager";
  if (!Gone(child)) (void)platform::SignalProcess(child, platform::ProcessSignal::kKill);
}

// A start that fails once its router runs (here the record cannot be
// written) ends that router, and its child where the router's group or job
// holds it, for either owner: nothing runs on without a record.
TEST_F(ManagerRouterTest, StartFailingAfterTheLaunchLeavesNoRouter) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  for (const std::string owner : {"cli", "desktop"}) {
    SCOPED_TRACE(owner);
    const bool desktop = owner == "desktop";
    const std::vector<std::string> session = desktop ? DesktopSession() : std::vector<std::string>{};
    const std::string request = R"({"owner":")" + owner + "\"}";
    const std::string record = desktop ? "desktop-state.json" : "setup-state.json";
    // Which file step of a start writes its record.
    const std::string trace = P("trace-" + owner + ".txt");
    auto c = StartManager(session, {"KORVEX_FAULT_TRACE=" + trace});
    ASSERT_TRUE(c);
    ASSERT_NE(Ask(*c, "router.start", request).find(R"("result")"), std::string::npos);
    ASSERT_EQ(Ask(*c, "router.stop"), Result(R"({"state":"absent"})"));
    EXPECT_EQ(c->Finish().code, 0);
    long step = 0;
    {
      std::ifstream in(fs::u8path(trace));
      for (std::string line; std::getline(in, line) && step == 0;) {
        if (line.find(" write " + record) != std::string::npos) step = std::stol(line);
      }
    }
    ASSERT_GT(step, 0) << "no step writes " << record;

    fs::remove(fs::u8path(P("router.json")));
    fs::remove_all(fs::u8path(P("state/korvex-router-logs")));
    fs::remove_all(fs::u8path(P("data/korvex-router-logs")));
    Script("record=" + P("router.json") + "\ngrandchild=" + P("grandchild.pid") + "\n");
    c = StartManager(session, {"KORVEX_FAULT_AT=" + std::to_string(step), "KORVEX_FAULT_ACTION=fail"});
    ASSERT_TRUE(c);
    EXPECT_EQ(Ask(*c, "router.start", request), Fail("ROUTER_START_FAILED", "router could not be started"));
    const std::int64_t router = NumberIn(P("router.json"), "\"pid\"");
    ASSERT_GT(router, 0) << "no router was launched";
    EXPECT_TRUE(Eventually([&] { return Gone(router); })) << "the router of the failed start still runs";
    // The router logs its child's PID before it listens; the child may be
    // ended before it writes its own file.
    std::int64_t child = 0;
    for (const char* logs : {"state/korvex-router-logs", "data/korvex-router-logs"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(fs::u8path(P(logs)), ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (child > 0 || it->path().extension() != ".log") continue;
        child = NumberIn(it->path().string(), "grandchild pid=");
      }
    }
    // A console process group cannot be ended whole on Windows: its child
    // goes only where a job holds it, and the test ends it itself (a child
    // left running would hold the suite's output open).
    if (desktop || platform::kPosix) {
      ASSERT_GT(child, 0) << "the router started no child";
      EXPECT_TRUE(Eventually([&] { return Gone(child); })) << "the router's child still runs";
    }
    if (child > 0 && !Gone(child)) (void)platform::SignalProcess(child, platform::ProcessSignal::kKill);
    if (!Gone(router)) (void)platform::SignalProcess(router, platform::ProcessSignal::kKill);
    // The desktop session keeps the failure for its application to show.
    const std::string status = Ask(*c, "router.status");
    EXPECT_NE(status.find(desktop ? R"({"state":"start_failed","owner":"desktop","last_error":"stage=state_persist)"
                                  : R"({"state":"absent")"),
              std::string::npos)
        << status;
    EXPECT_FALSE(fs::exists(fs::u8path(P("data/" + record))) || fs::exists(fs::u8path(P("state/" + record))));
    EXPECT_EQ(c->Finish().code, 0);
  }
}

// What the manager process holds, read from /proc (POSIX means Linux here).
struct Footprint {
  std::size_t descriptors = 0;
  long threads = 0;
  long vm_kib = 0;
};

Footprint FootprintOf(int pid) {
  Footprint f;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmSize:", 0) == 0) f.vm_kib = std::atol(line.c_str() + 7);
  }
  return f;
}

// A desktop session that starts and stops its router again and again keeps
// a constant footprint, and so does a command-line session.
TEST_F(ManagerRouterTest, ManyRunsKeepAConstantFootprint) {
  const int warm_up = 5;
  const int cycles = platform::kPosix ? 40 : 20;
  struct Mode {
    const char* owner;
    bool desktop;
  };
  for (const Mode& mode : {Mode{"desktop", true}, Mode{"cli", false}}) {
    SCOPED_TRACE(mode.owner);
    // One allocator arena: a new arena reserves 64 MiB of address space
    // whenever more threads than ever before allocate at once, which says
    // nothing about what a run keeps.
    auto c = StartManager(mode.desktop ? DesktopSession() : std::vector<std::string>{}, {"MALLOC_ARENA_MAX=1"});
    ASSERT_TRUE(c);
    const std::string start = std::string(R"({"owner":")") + mode.owner + "\"}";
    Footprint warm;
    for (int i = 0; i < cycles; ++i) {
      WaitTillThePortIsFree();
      std::string started = Ask(*c, "router.start", start);
      // A failed desktop start's stage and OS error show in the status.
      // A manager that answers nothing shows how it ended.
      ASSERT_NE(started.find(std::string(R"("owner":")") + mode.owner + "\""), std::string::npos)
          << "run " << i << ": " << started << "; then " << Ask(*c, "router.status") << "; " << [&c] {
               const Finished f = c->Finish();
               return "the manager ended with " + std::to_string(f.code) + ": " + f.err;
             }();
      ASSERT_EQ(Ask(*c, "router.stop"), Result(R"({"state":"absent"})")) << "run " << i;
      if (platform::kPosix && i + 1 == warm_up) warm = FootprintOf(c->proc->pid());
    }
    if (platform::kPosix) {
      // A run's tasks end just after its stop answered: wait for them, but
      // a leak (three descriptors and two thread stacks a run) never settles.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      Footprint now = FootprintOf(c->proc->pid());
      while ((now.descriptors > warm.descriptors || now.threads > warm.threads) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = FootprintOf(c->proc->pid());
      }
      RecordProperty(std::string(mode.owner) + "_footprint",
                     "descriptors " + std::to_string(warm.descriptors) + "->" + std::to_string(now.descriptors) +
                         ", threads " + std::to_string(warm.threads) + "->" + std::to_string(now.threads) +
                         ", VmSize KiB " + std::to_string(warm.vm_kib) + "->" + std::to_string(now.vm_kib));
      EXPECT_LE(now.descriptors, warm.descriptors);
      EXPECT_LE(now.threads, warm.threads);
      // Room for the heap to grow a little, far below 35 runs' leaked stacks.
      EXPECT_LE(now.vm_kib, warm.vm_kib + 32 * 1024) << "from " << warm.vm_kib << " KiB";
    }
    Finished f = c->Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
  }
}

}  // namespace
}  // namespace korvex::app
