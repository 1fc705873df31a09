// Construction of the manager as its binary shows it: the listen addresses
// that end the start, the default and IPv6 addresses that do not, and every
// method of the protocol served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"

namespace korvex::app {
namespace {

// Each test runs in its own sandbox and starts the manager binary as "serve -listen <addr>
// -router-sidecar <router_>" with the sandbox's environment, then speaks to it over its standard
// input and output.
class NewE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override { OpenSandbox("korvex-new-e2e-"); }
  void TearDown() override { CloseSandbox(); }

  // The listen string goes through unchanged, so an empty one reaches the manager, which puts its
  // default address in its place.
  std::unique_ptr<Child> StartManager(const std::string& listen) {
    return Child::Start(ManagerPath(), {"serve", "-listen", listen, "-router-sidecar", router_}, ManagerEnv());
  }
  static std::string Ask(Child& c, const std::string& method, const std::string& params = "{}") {
    return c.Ask(method, params);
  }
};

TEST_F(NewE2ETest, ListenAddressesThatEndTheStart) {
  // Every address here must stop the start before the manager.info request is answered: exit code
  // 1, nothing on stdout, and one JSON line on stderr with stage "handshake" and code
  // MANAGER_INIT_FAILED.
  for (const char* listen : {"localhost:19099", "0.0.0.0:19099", "127.0.0.1:0", "127.0.0.1", "[::ffff:127.0.0.1]:1",
                             "127.0.0.1:65536", "[::1]", "::1:19099"}) {
    auto c = StartManager(listen);
    ASSERT_TRUE(c);
    c->Send("{\"id\":\"1\",\"method\":\"manager.info\"}\n");
    Finished f = c->Finish();
    EXPECT_EQ(f.code, 1) << listen;
    EXPECT_EQ(f.out, "") << listen;
    EXPECT_EQ(f.err,
              R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"handshake","code":"MANAGER_INIT_FAILED"})"
              "\n")
        << listen;
  }
}

TEST_F(NewE2ETest, DefaultAndIPv6ListenAddresses) {
  struct Case {
    std::string listen, base;
  };
  const std::string port = listen_.substr(listen_.rfind(':') + 1);
  const Case cases[] = {
      {"", "http://127.0.0.1:19099"},
      {"[::1]:" + port, "http://[::1]:" + port},
      {"127.0.0.2:" + port, "http://127.0.0.2:" + port},
  };
  for (const Case& k : cases) {
    auto c = StartManager(k.listen);
    ASSERT_TRUE(c);
    const std::string status = Ask(*c, "router.status");
    EXPECT_NE(status.find(R"("listen_addr":")" + k.base + "\""), std::string::npos) << k.listen << ": " << status;
    Finished f = c->Finish();
    EXPECT_EQ(f.code, 0) << k.listen;
    EXPECT_EQ(f.err, "") << k.listen;
  }
}

// Each method with parameters that its checks refuse or that change
// nothing: every one reaches its handler.
TEST_F(NewE2ETest, EveryMethodIsServed) {
  const std::vector<std::string> methods = {
      "manager.info",         "diagnostics.collect",     "router.status",
      "router.start",         "router.migrate_legacy",   "router.stop",
      "router.health",        "router.version",          "router.logs",
      "router.inspect_occupant", "router.force_terminate_occupant", "agent.detect",
      "agent.models",         "agent.render",            "agent.preview",
      "agent.write",          "agent.cleanup.preview",   "agent.cleanup.write",
      "apikey.usage",
  };
  // Guards the list's length, so a method dropped from it fails here rather than going untested.
  ASSERT_EQ(methods.size(), 19u);
  auto c = StartManager(listen_);
  ASSERT_TRUE(c);
  for (const std::string& method : methods) {
    // The owner "nobody" is one the checks refuse, so router.start is answered without starting a
    // router.
    const std::string params = method == "router.start" ? R"({"owner":"nobody"})" : "{}";
    const std::string answer = Ask(*c, method, params);
    // The answer must begin with the request's id, and must carry neither dispatch error.
    EXPECT_EQ(answer.rfind(R"({"id":"1",)", 0), 0u) << method << ": " << answer;
    EXPECT_EQ(answer.find("method is unavailable"), std::string::npos) << method;
    EXPECT_EQ(answer.find("UNKNOWN_METHOD"), std::string::npos) << method;
  }
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

}  // namespace
}  // namespace korvex::app
