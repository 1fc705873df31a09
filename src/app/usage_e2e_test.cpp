// apikey.usage end to end against the stand-in router: the real discovery,
// lifecycle manager and trusted router coordinator in process, and the same
// method through the manager binary on its pipes.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app_sandbox_for_tests.h"
#include "app/ask_patiently_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "app/router_wiring.h"
#include "app/usage_handler.h"
#include "base/path.h"
#include "httpclient/test_server.h"
#include "lifecycle/router_sandbox_for_tests.h"
#include "platform/environment.h"
#include "platform/target.h"
#include "state/router_state.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZeroUsage =
    R"({"period":"7d","summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":0},"by_model":[]})";
constexpr const char* kUsage7d = R"({"owner":"cli","period":" 7d ","api_key":"k"})";

// One request the stand-in router logged.
struct Logged {
  int conn = 0;
  std::string line;  // "GET /v1/usage?period=7d HTTP/1.1"
  std::string headers;
};

class UsageE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override { OpenSandbox("korvex-usage-e2e-"); }
  void TearDown() override {
    if (wiring_.router) (void)Call("router.stop");
    server_ = protocol::Server();
    wiring_ = RouterWiring();
    CloseSandbox();
  }

  void Make() {
    Config c = SandboxConfig();
    auto listener = trustedrouter::NormalizeListener(listen_);
    ASSERT_TRUE(listener.ok());
    wiring_ = NewRouterWiring(c, *listener);
    protocol::HandlerTable table;
    RouterHandlers::Register(wiring_.router, table);
    registerUsage(NewCoordinator(c, *listener, true, wiring_), table);
    server_ = protocol::NewServer(std::move(table));
  }

  std::string Call(const std::string& method, const std::string& params = "{}") {
    return AskPatiently(method, [&] {
      std::string line =
          server_.HandleLine(Background(), R"({"id":"u","method":")" + method + R"(","params":)" + params + "}");
      if (!line.empty() && line.back() == '\n') line.pop_back();
      return line;
    });
  }
  static std::string Ok(const std::string& json) { return R"({"id":"u","result":)" + json + "}"; }
  static std::string Fail(const std::string& code, const std::string& message) {
    return R"({"id":"u","error":{"code":")" + code + R"(","message":")" + message + R"("}})";
  }

  // The requests of the latest router run, in the order logged.
  std::vector<Logged> Requests() {
    std::string dir = P("state/korvex-router-logs");
    std::ifstream marker(fs::u8path(path::native::Join({dir, ".latest-session"})));
    std::string rel;
    std::getline(marker, rel);
    std::ifstream log(fs::u8path(path::native::Join({dir, rel})));
    std::vector<Logged> out;
    std::string line;
    const std::string prefix = "test-router: request conn=";
    const std::string accepted = "test-router: connection ";
    while (std::getline(log, line)) {
      if (line.rfind(accepted, 0) == 0) lastConnection_ = std::atoi(line.c_str() + accepted.size());
      if (line.rfind(prefix, 0) != 0) continue;
      std::istringstream in(line.substr(prefix.size()));
      Logged l;
      std::string method, target, version;
      in >> l.conn >> method >> target >> version >> l.headers;
      l.line = method + " " + target + " " + version;
      out.push_back(l);
    }
    return out;
  }
  static size_t Count(const std::vector<Logged>& reqs, const std::string& needle) {
    size_t n = 0;
    for (const auto& r : reqs) n += r.line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::int64_t RouterPID() {
    auto st = state::Read(P("state/setup-state.json"));
    return st.ok() ? st->PID : 0;
  }

  RouterWiring wiring_;
  protocol::Server server_;
  int lastConnection_ = 0;  // the last connection the router accepted, as of Requests()
};

TEST_F(UsageE2ETest, StartsAnAbsentRouterAndPinsOneConnection) {
  Make();
  Script(std::string("usage_body=") + kZeroUsage + "\n");
  EXPECT_EQ(Call("apikey.usage", kUsage7d), Ok(kZeroUsage));
  EXPECT_TRUE(fs::exists(P("state/setup-state.json")));

  std::vector<Logged> reqs = Requests();
  ASSERT_GE(reqs.size(), 3u);
  // Readiness and discovery first; then one connection that carries the
  // proof and the API request, and nothing else.
  const Logged& api = reqs.back();
  const Logged& proof = reqs[reqs.size() - 2];
  EXPECT_EQ(api.line, "GET /v1/usage?period=7d HTTP/1.1");
  EXPECT_EQ(proof.line, "GET /version HTTP/1.1");
  EXPECT_EQ(proof.conn, api.conn);
  EXPECT_EQ(reqs.front().line, "GET /version HTTP/1.1");
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].headers.find("accept-encoding"), std::string::npos) << reqs[i].line;
    if (i + 2 < reqs.size()) {
      EXPECT_NE(reqs[i].conn, api.conn) << reqs[i].line;
    }
  }
  EXPECT_NE(api.headers.find("authorization"), std::string::npos);
  EXPECT_EQ(Count(reqs, "/v1/"), 1u);

  // Refused before anything is sent.
  EXPECT_EQ(Call("apikey.usage", R"({"owner":"cli","period":"7D","api_key":"k"})"),
            Fail("INVALID_PARAMS", "usage period is invalid"));
  EXPECT_EQ(Call("apikey.usage", R"({"owner":"cli","api_key":"k\r\nX-Evil: 1"})"),
            Fail("INVALID_PARAMS", "bounded api_key is required"));
  EXPECT_EQ(Requests().size(), reqs.size());
}

TEST_F(UsageE2ETest, RouterAnswers) {
  Make();
  // The router re-reads its script before every answer from now on.
  Script("reload=1\n");
  ASSERT_NE(Call("router.start", R"({"owner":"cli"})").find(R"("state":"external_compatible")"), std::string::npos);
  const std::int64_t pid = RouterPID();
  ASSERT_GT(pid, 0);
  auto models = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + (R"({"model":"m)" + std::to_string(i) +
                               R"(","requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0})");
    }
    return out + "]";
  };
  const std::string models64 = models(64), models65 = models(65);
  auto body = [](const std::string& extra, const std::string& by_model = "[]") {
    return std::string(R"(usage_body={"period":"7d",)") + extra +
           R"("summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":1e-3},"by_model":)" + by_model + "}\n";
  };
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  } cases[] = {
      {"405", "usage_status=405\n", Fail("USAGE_UNAVAILABLE", "usage is unavailable")},
      {"429", "usage_status=429\n", Fail("USAGE_REQUEST_FAILED", "usage request failed")},
      {"403", "usage_status=403\n", Fail("USAGE_AUTH_FAILED", "usage authentication failed")},
      {"redirect", "usage_status=302\nlocation=http://127.0.0.1:1/\n", Fail("USAGE_REQUEST_FAILED", "usage request failed")},
      {"credential member", body(R"("Api-Key":"x",)"), Fail("USAGE_RESPONSE_INVALID", "usage response is invalid")},
      {"65 models", body("", models65), Fail("USAGE_RESPONSE_INVALID", "usage response is invalid")},
      {"quota and cost", body(R"("quota":{"used":1.5,"unit":"usd","limit":null},)"),
       Ok(R"({"period":"7d","summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":0.001},"quota":{"used":1.5,"limit":null,"unit":"usd"},"by_model":[]})")},
      {"upper-case version keys",
       std::string(R"(version_body={"PID":)") + std::to_string(pid) +
           R"(,"Deployment_Id":"velmorant-production","Management_Protocol_Version":"4","Version":"1"})" + "\n" +
           body(""),
       Ok(R"({"period":"7d","summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":0.001},"by_model":[]})")},
  };
  for (const auto& c : cases) {
    Script("reload=1\n" + c.script);
    EXPECT_EQ(Call("apikey.usage", kUsage7d), c.want) << c.name;
  }
  Script("reload=1\n" + body("", models64));
  std::string many = Call("apikey.usage", kUsage7d);
  EXPECT_NE(many.find(R"({"model":"m63",)"), std::string::npos) << many;
}

TEST_F(UsageE2ETest, PinnedConnectionMustProveTheRouter) {
  Make();
  // The router re-reads its script before every answer from now on.
  Script("reload=1\n");
  ASSERT_NE(Call("router.start", R"({"owner":"cli"})").find(R"("state":"external_compatible")"), std::string::npos);
  struct Case {
    std::string name;
    std::string lie;
    std::string want;
  } cases[] = {
      {"another pid", "pid_offset=1\n", Fail("MODEL_CATALOG_STALE", "trusted router identity changed")},
      {"another deployment", "deployment=other\n", Fail("MODEL_CATALOG_STALE", "trusted router identity changed")},
      {"closes after version", "version_close=1\n", Fail("USAGE_REQUEST_FAILED", "usage request failed")},
      {"version fails", "version_status=404\n", Fail("MODEL_DISCOVERY_FAILED", "model catalog request failed")},
  };
  for (const auto& c : cases) {
    // Discovery's "/version" is answered truthfully, the pinned one is not.
    std::vector<Logged> before = Requests();
    size_t versions = Count(before, "/version");
    Script("reload=1\n" + c.lie + "lie_from=" + std::to_string(versions + 2) + "\n");
    EXPECT_EQ(Call("apikey.usage", kUsage7d), c.want) << c.name;
    std::vector<Logged> after = Requests();
    ASSERT_GE(after.size(), before.size() + 2) << c.name;
    EXPECT_EQ(Count(after, "/v1/"), Count(before, "/v1/")) << c.name << ": an API request was sent";
    // The pinned connection was the last one; nothing was dialled after it.
    EXPECT_EQ(after.back().line, "GET /version HTTP/1.1") << c.name;
    EXPECT_NE(after.back().conn, after[after.size() - 2].conn) << c.name;
    EXPECT_EQ(lastConnection_, after.back().conn) << c.name;
  }
}

TEST_F(UsageE2ETest, RefusalsWithoutARouter) {
  Make();
  EXPECT_EQ(Call("apikey.usage", R"({"owner":"Desktop","api_key":"k"})"),
            Fail("INVALID_PARAMS", "owner must be cli or desktop"));
  EXPECT_EQ(Call("apikey.usage", R"({"owner":"cli","period":"week","api_key":"k"})"),
            Fail("INVALID_PARAMS", "usage period is invalid"));
  EXPECT_EQ(Call("apikey.usage", R"({"owner":"cli","api_key":")" + std::string(16385, 'k') + R"("})"),
            Fail("INVALID_PARAMS", "bounded api_key is required"));
  EXPECT_EQ(Call("apikey.usage", R"({"owner":"cli","api_key":"k","extra":1})"),
            Fail("INVALID_PARAMS", "invalid method parameters"));
  {
    // Something that counts connections on the router's port.
    auto counter = httpclient::TestServer::Start(
        [](const ContextPtr&, const httpclient::ReceivedRequest&) {
          return httpclient::TestServer::Respond(
              200, R"({"version":"9","pid":1,"deployment_id":"other","management_protocol_version":"4"})");
        },
        listen_);
    ASSERT_TRUE(counter.ok()) << counter.error().Message();
    EXPECT_EQ(Call("apikey.usage", R"({"owner":"desktop","api_key":"k"})"),
              Fail("INVALID_PARAMS", "desktop owner requires a verified desktop session"));
    EXPECT_EQ((*counter)->Connections(), 0);
    EXPECT_EQ(Call("apikey.usage", R"({"owner":"cli","api_key":"k"})"), Fail("PORT_OCCUPIED", "router port is occupied"));
  }
  // The lifecycle manager's code, with the coordinator's own message.
  Script("exit_code=3\n");
  std::string failed = Call("apikey.usage", R"({"owner":"cli","api_key":"k"})");
  EXPECT_NE(failed.find(R"("message":"router could not be safely started")"), std::string::npos) << failed;
  std::string start = Call("router.start", R"({"owner":"cli"})");
  EXPECT_EQ(failed.substr(0, failed.find(R"(","message")")), start.substr(0, start.find(R"(","message")"))) << start;
}

TEST_F(UsageE2ETest, ThroughTheManagerBinary) {
  auto c = Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, ManagerEnv());
  ASSERT_TRUE(c);
  auto ask = [&](const std::string& params) {
    c->Send(R"({"id":"u","method":"apikey.usage","params":)" + params + "}\n");
    std::string line = c->ReadLine();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  Script(std::string("usage_body=") + kZeroUsage + "\n");
  EXPECT_EQ(ask(R"({"owner":"desktop","api_key":"k"})"),
            Fail("INVALID_PARAMS", "desktop owner requires a verified desktop session"));
  EXPECT_EQ(ask(R"({"owner":"cli","period":"7D","api_key":"k"})"), Fail("INVALID_PARAMS", "usage period is invalid"));
  EXPECT_EQ(ask(kUsage7d), Ok(kZeroUsage));
  EXPECT_TRUE(fs::exists(P("state/setup-state.json")));
  std::vector<Logged> reqs = Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().line, "GET /v1/usage?period=7d HTTP/1.1");
  EXPECT_EQ(reqs[reqs.size() - 2].conn, reqs.back().conn);
  EXPECT_EQ(ask(R"({"owner":"cli","period":"30d","api_key":"k"})"), Fail("USAGE_RESPONSE_INVALID", "usage response is invalid"));

  c->Send(R"({"id":"s","method":"router.stop","params":{}})" "\n");
  EXPECT_EQ(c->ReadLine(), R"({"id":"s","result":{"state":"absent"}})" "\n");
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

}  // namespace
}  // namespace korvex::app
