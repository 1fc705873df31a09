// diagnostics.collect through the manager binary for an absent, a running,
// a degraded and a failed router, with secrets planted in the router's
// version text and its output: the summary's lines as a support report
// shows them, and none of the planted secrets in any answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "json/decode.h"
#include "protocol/records.h"
#include "platform/subprocess_for_tests.h"
#include "process/process.h"
#include "state/router_state.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

// What the planted texts hold; none of it may leave the manager.
const std::vector<std::string> kPlanted = {"version-secret-1", "sk-plantedversion2", "log-secret-3",
                                           "sk-plantedlogline4", "hunter2-planted"};

// Maps only id and result from a diagnostics.collect answer line; Collect reads summary and
// router_state from result.
struct DiagnosticsLine {
  std::string id;
  protocol::DiagnosticsResult result;
  static json::Fields JsonFields() {
    return {json::Field<&DiagnosticsLine::id>("id"), json::Field<&DiagnosticsLine::result>("result")};
  }
};

// Decodes the manager.info answer, so the expected manager line uses the running binary's own
// version, commit, build date and target.
struct InfoLine {
  std::string id;
  protocol::ManagerInfoResult result;
  static json::Fields JsonFields() {
    return {json::Field<&InfoLine::id>("id"), json::Field<&InfoLine::result>("result")};
  }
};

struct Diagnostics {
  std::string line;  // the whole answer
  std::string summary, router_state;
  // The same manager's own identity: the test need not be built with it.
  protocol::ManagerInfoResult info;
};

class DiagnosticsE2ETest : public AppSandboxTest {
 protected:
  // Each test gets a fresh sandbox, and the three agent config locations are pointed at paths
  // inside it through the environment.
  void SetUp() override {
    OpenSandbox("korvex-diagnostics-e2e-");
    env_ = ManagerEnv();
    env_.push_back("CLAUDE_CONFIG_DIR=" + P("claude"));
    env_.push_back("CODEX_HOME=" + P("codex"));
    env_.push_back("OPENCODE_CONFIG=" + P("oc/opencode.json"));
  }
  void TearDown() override { CloseSandbox(); }

  // Starts the manager with the sandbox's listen address and router sidecar; any extra flags go
  // after these.
  std::unique_ptr<Child> StartManager(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "-listen", listen_, "-router-sidecar", router_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child::Start(ManagerPath(), args, env_);
  }
  static std::string Ask(Child& c, const std::string& method, const std::string& params = "{}") {
    return c.Ask(method, params);
  }
  // Asks manager.info and then diagnostics.collect on the same child. Fails if either answer does
  // not decode, or if the raw diagnostics answer holds any planted secret, so every collecting
  // test also checks redaction.
  static Diagnostics Collect(Child& c) {
    Diagnostics d;
    InfoLine info;
    std::string info_line = Ask(c, "manager.info");
    EXPECT_FALSE(json::DecodeLenient(info_line, &info)) << info_line;
    d.info = info.result;
    d.line = Ask(c, "diagnostics.collect");
    DiagnosticsLine decoded;
    EXPECT_FALSE(json::DecodeLenient(d.line, &decoded)) << d.line;
    d.summary = decoded.result.summary;
    d.router_state = decoded.result.router_state;
    for (const std::string& secret : kPlanted) EXPECT_EQ(d.line.find(secret), std::string::npos) << d.line;
    return d;
  }

  // The manager line, the router line and the three agent lines.
  void ExpectSummary(const Diagnostics& d, const std::string& router_line) {
    const protocol::ManagerInfoResult& i = d.info;
    // Deployment id and protocol 4 are literals here; the other manager fields come from
    // manager.info.
    const std::string head = "manager version=" + i.version + " commit=" + i.commit + " build_date=" +
                             i.build_date + " target=" + i.target + " deployment_id=velmorant-production protocol=4\n" +
                             router_line + "\n";
    // The head is compared exactly. The agent lines after it depend on what detection finds, so
    // they are checked only for their shape.
    ASSERT_EQ(d.summary.substr(0, head.size()), head) << d.summary;
    std::string rest = d.summary.substr(head.size());
    // Expects exactly three agent lines in this order, each ending in a newline.
    for (const char* agent : {"claude", "opencode", "codex"}) {
      const std::size_t eol = rest.find('\n');
      ASSERT_NE(eol, std::string::npos) << d.summary;
      std::string line = rest.substr(0, eol);
      rest.erase(0, eol + 1);
      const std::string prefix = std::string("agent name=") + agent;
      ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
      line.erase(0, prefix.size());
      // Each flag must come in this order with either value; anything after the last flag fails
      // the empty-line check.
      for (const char* flag : {"detected", "exists", "writable", "configured", "invalid"}) {
        const std::string t = std::string(" ") + flag + "=true", f = std::string(" ") + flag + "=false";
        if (line.rfind(t, 0) == 0) {
          line.erase(0, t.size());
        } else {
          ASSERT_EQ(line.rfind(f, 0), 0u) << flag << " in " << d.summary;
          line.erase(0, f.size());
        }
      }
      EXPECT_EQ(line, "") << d.summary;
    }
    // Nothing may follow the third agent line.
    EXPECT_EQ(rest, "") << d.summary;
  }
  // The listen address as the router line prints it, with the http scheme.
  std::string Base() const { return "http://" + listen_; }

  std::vector<std::string> env_;
};

TEST_F(DiagnosticsE2ETest, AbsentRouter) {
  auto c = StartManager();
  ASSERT_TRUE(c);
  Diagnostics d = Collect(*c);
  EXPECT_EQ(d.router_state, "absent");
  ExpectSummary(d, "router state=absent owner= listen=" + Base() + " pid=0 version= health=");
  // A params object with an unknown key gets the INVALID_PARAMS error answer, compared here as the
  // full JSON line.
  EXPECT_EQ(Ask(*c, "diagnostics.collect", R"({"x":1})"),
            R"({"id":"1","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})");
  // The manager must exit with code 0 and write nothing to stderr.
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(DiagnosticsE2ETest, RunningRouterWithSecretsInItsVersionAndOutput) {
  // The script's version text and both of its output streams carry planted secrets.
  Script("version=1.2.3 api_key=version-secret-1 sk-plantedversion2\n"
         "stdout=Authorization: Bearer log-secret-3\nstderr=key sk-plantedlogline4\n");
  auto c = StartManager();
  ASSERT_TRUE(c);
  const std::string started = Ask(*c, "router.start", R"({"owner":"cli"})");
  const std::size_t at = started.find(R"("pid":)");
  ASSERT_NE(at, std::string::npos) << started;
  // Skips the six characters of "pid": and parses the digits that follow, so the router line can
  // be matched exactly.
  const std::string pid = std::to_string(std::stoll(started.substr(at + 6)));
  // The output reached the log, so the summary could have picked it up.
  ASSERT_NE(Ask(*c, "router.logs").find("[REDACTED KEY]"), std::string::npos);

  Diagnostics d = Collect(*c);
  EXPECT_EQ(d.router_state, "external_compatible");
  // The version text reaches the summary redacted, with the api_key value and the key-like token
  // replaced. Health is empty because discoverStatus does no health check.
  ExpectSummary(d, "router state=external_compatible owner=cli listen=" + Base() + " pid=" + pid +
                       " version=1.2.3 api_key=[REDACTED] [REDACTED KEY] health=");
  // router.stop must answer with state absent before the manager is finished.
  EXPECT_EQ(Ask(*c, "router.stop"), R"({"id":"1","result":{"state":"absent"}})");
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

// A recorded command-line router that is alive but no longer listens: the
// version comes from the record, written HTML-safe in the answer.
TEST_F(DiagnosticsE2ETest, DegradedRouterShowsTheRecordedVersion) {
  platform::SpawnOptions o;
  o.program = router_;
  // Launches the router binary with -test-router-sleeper and a pid file path inside the sandbox.
  o.args = {router_, "-test-router-sleeper", P("sleeper.pid")};
  auto sleeper = platform::StartForTests(o);
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().Message();
  // The record takes the live process's pid, start time and executable, so the manager finds a
  // running process that matches it.
  Result<process::Identity> id = process::Inspect((*sleeper)->pid());
  ASSERT_TRUE(id.ok()) << id.error().Message();
  state::RouterState record;
  record.PID = id->PID;
  record.ListenAddr = Base();
  record.BinaryPath = id->Executable;
  record.ProcessStartedAt = id->StartedAt;
  record.ProcessExecutable = id->Executable;
  record.Owner = "cli";
  // The recorded version mixes markup characters with a key-like token, to test both JSON escaping
  // and redaction.
  record.RouterVersion = "v<b> sk-plantedversion2";
  record.DeploymentID = "velmorant-production";
  record.ManagementProtocolVersion = "4";
  // Write must report no error before the manager is started.
  ASSERT_FALSE(state::Write(P("state/setup-state.json"), record));

  auto c = StartManager();
  ASSERT_TRUE(c);
  Diagnostics d = Collect(*c);
  // degraded counts as running, so the pid and the recorded version appear even though nothing
  // answers at the listen address.
  EXPECT_EQ(d.router_state, "degraded");
  ExpectSummary(d, "router state=degraded owner=cli listen=" + Base() + " pid=" + std::to_string(id->PID) +
                       " version=v<b> [REDACTED KEY] health=");
  EXPECT_NE(d.line.find(R"(version=v\u003cb\u003e [REDACTED KEY] health=\n)"), std::string::npos) << d.line;
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  (void)(*sleeper)->Kill();
  (void)(*sleeper)->Wait();
}

// A desktop start whose router exits at once: the failure is latched for
// router.status; the summary classifies what is there now and shows none
// of the router's output.
TEST_F(DiagnosticsE2ETest, LatchedStartFailure) {
  // The test router prints secrets on both streams and exits at once with code 3.
  Script("stdout=password=hunter2-planted booting\nstderr=sk-plantedlogline4\nexit_code=3\n");
  const process::Identity parent = Self();
  // Starts the manager as a desktop session whose parent is this test process.
  auto c = StartManager({"-desktop-session", "s1", "-desktop-installation", "i1", "-package-generation", "1",
                         "-parent-pid", std::to_string(parent.PID), "-parent-start", parent.StartedAt,
                         "-parent-executable", parent.Executable});
  ASSERT_TRUE(c);
  const std::string failed = Ask(*c, "router.start", R"({"owner":"desktop"})");
  // The desktop start must fail with an error object.
  ASSERT_NE(failed.find(R"("error":{"code":")"), std::string::npos) << failed;
  const std::string status = Ask(*c, "router.status");
  // router.status reports the latched start_failed state. Diagnostics still classifies the router
  // as absent, because discovery looks only at what runs now.
  ASSERT_NE(status.find(R"("state":"start_failed")"), std::string::npos) << status;

  Diagnostics d = Collect(*c);
  EXPECT_EQ(d.router_state, "absent");
  ExpectSummary(d, "router state=absent owner= listen=" + Base() + " pid=0 version= health=");
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  // stderr may hold text here, but none of the planted secrets.
  for (const std::string& secret : kPlanted) EXPECT_EQ(f.err.find(secret), std::string::npos) << f.err;
}

}  // namespace
}  // namespace korvex::app
