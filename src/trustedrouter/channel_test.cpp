/*
 * Tests the pinned channel against a local TestServer, with the test process itself standing in
 * for the recorded router so that the real process inspection, validation and accepting-end lookup
 * have a true subject. Serve starts a fresh server whose "/version" answer each test chooses,
 * while the catalog and usage answers stay fixed, and fills established_ with this process's
 * identity. Targets lists each received request as "connection target", which shows whether the
 * API request travelled on the same connection that answered "/version" and whether it was sent at
 * all.
 */
#include "trustedrouter/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "httpclient/test_server.h"
#include "platform/process.h"
#include "platform/target.h"
#include "routerapi/api_error.h"

namespace korvex::trustedrouter {
namespace {

using httpclient::ReceivedRequest;
using httpclient::TestServer;

// The catalog lists "b" before "a"; the expected result "a", "b" shows that the catalog fetch
// returns them sorted.
constexpr const char* kModels = R"({"data":[{"id":"b"},{"id":"a"}]})";
constexpr const char* kUsage =
    R"({"period":"7d","summary":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0.5},"by_model":[]})";

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own pid, start time and executable become the recorded router's identity.
    auto self = process::Inspect(platform::CurrentProcessId());
    ASSERT_TRUE(self.ok());
    self_ = *self;
  }

  // version(pid) gives the "/version" answer; the API answers are fixed.
  void Serve(std::function<std::string(std::int64_t pid)> version) {
    // Each request is routed by its exact target, and unknown paths get a 404.
    auto s = TestServer::Start([version, pid = self_.PID](const ContextPtr&, const ReceivedRequest& r) {
      if (r.target == "/version") return version(pid);
      if (r.target == "/v1/models") return TestServer::Respond(200, kModels);
      if (r.target == "/v1/usage?period=7d") return TestServer::Respond(200, kUsage);
      return TestServer::Respond(404, "{}");
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
    // Derives the authority and the router and API base URLs from the server's listening address.
    auto l = NormalizeListener(server_->Address());
    ASSERT_TRUE(l.ok());
    listener_ = *l;
    // The test process itself stands for the recorded router.
    established_.Classification = discovery::kExternalCompatible;
    established_.ListenAddr = listener_.RouterBaseURL;
    // The established version carries this pid and the same deployment and protocol as the saved
    // state, so only the "/version" answer varies between cases.
    established_.Version = {"1", self_.PID, "velmorant-production", "4"};
    established_.State.PID = self_.PID;
    established_.State.ProcessStartedAt = self_.StartedAt;
    established_.State.ProcessExecutable = self_.Executable;
    established_.State.BinaryPath = self_.Executable;
    established_.State.DeploymentID = "velmorant-production";
    established_.State.ManagementProtocolVersion = "4";
  }
  // Builds a well-formed "/version" body for the given pid and deployment, with protocol "4".
  static std::string Version(std::int64_t pid, const std::string& deployment = "velmorant-production") {
    return R"({"version":"1","pid":)" + std::to_string(pid) + R"(,"deployment_id":")" + deployment +
           R"(","management_protocol_version":"4"})";
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(std::to_string(r.connection) + " " + r.target);
    return out;
  }

  process::Identity self_;
  std::unique_ptr<TestServer> server_;
  Listener listener_;
  discovery::Result established_;
  Channel channel_;
};

TEST_F(ChannelTest, ProvesTheRouterThenAsksOnTheSameConnection) {
  Serve([](std::int64_t pid) { return TestServer::Respond(200, Version(pid)); });
  auto models = channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1));
  ASSERT_TRUE(models.ok()) << models.error().Message();
  EXPECT_EQ(*models, (std::vector<std::string>{"a", "b"}));
  auto usage = channel_.FetchUsage(Background(), listener_, established_, "7d", SecretBytes("k", 1));
  ASSERT_TRUE(usage.ok()) << usage.error().Message();
  EXPECT_EQ(usage->Summary.Requests, 1);
  // Each fetch binds its own connection: connection 1 carries "/version" then the catalog, and
  // connection 2 carries "/version" then the usage request.
  EXPECT_EQ(Targets(), (std::vector<std::string>{"1 /version", "1 /v1/models", "2 /version", "2 /v1/usage?period=7d"}));
  auto reqs = server_->Requests();
  // The key travels only as a Bearer header on the API request; the proof request carries none.
  EXPECT_EQ(reqs[1].HeaderValue("Authorization").value_or(""), "Bearer k");
  EXPECT_FALSE(reqs[0].HeaderValue("Authorization").has_value());
  // No request asks for a compressed answer.
  for (const auto& r : reqs) EXPECT_FALSE(r.HeaderValue("Accept-Encoding").has_value());
}

TEST_F(ChannelTest, VersionAnswers) {
  struct Case {
    std::string name;
    std::function<std::string(std::int64_t)> version;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"upper-case keys", [](std::int64_t pid) {
         return TestServer::Respond(200, R"({"PID":)" + std::to_string(pid) +
                                             R"(,"Deployment_Id":"velmorant-production","MANAGEMENT_PROTOCOL_VERSION":"4"})");
       }, nullptr},
      {"repeated key, last wins", [](std::int64_t pid) {
         // substr(1) drops the leading brace of a valid body, so a wrong "pid":1 comes first and
         // the real pid, repeated later, wins.
         return TestServer::Respond(200, R"({"pid":1,)" + Version(pid).substr(1));
       }, nullptr},
      {"another pid", [](std::int64_t pid) { return TestServer::Respond(200, Version(pid + 1)); }, "MODEL_CATALOG_STALE"},
      {"another deployment", [](std::int64_t pid) { return TestServer::Respond(200, Version(pid, "other")); },
       "MODEL_CATALOG_STALE"},
      {"pid as text", [](std::int64_t pid) {
         return TestServer::Respond(200, R"({"pid":")" + std::to_string(pid) + R"("})");
       }, "MODEL_CATALOG_STALE"},
      {"pid as 1.0", [](std::int64_t) { return TestServer::Respond(200, R"({"pid":1.0})"); }, "MODEL_CATALOG_STALE"},
      {"a second value", [](std::int64_t pid) { return TestServer::Respond(200, Version(pid) + " {}"); },
       "MODEL_CATALOG_STALE"},
      {"not found", [](std::int64_t pid) { return TestServer::Respond(404, Version(pid)); }, "MODEL_DISCOVERY_FAILED"},
      {"over 64 KiB", [](std::int64_t pid) { return TestServer::Respond(200, Version(pid) + std::string(70000, ' ')); },
       "MODEL_DISCOVERY_FAILED"},
      {"exactly 64 KiB", [](std::int64_t pid) {
         std::string v = Version(pid);
         // Pads the body to exactly 65,536 bytes, the largest size accepted; the 70,000 spaces in
         // the previous case exceed it.
         return TestServer::Respond(200, v + std::string(65536 - v.size(), ' '));
       }, nullptr},
      {"no answer", [](std::int64_t) { return std::string(); }, "MODEL_DISCOVERY_FAILED"},
  };
  for (const auto& c : cases) {
    Serve(c.version);
    auto got = channel_.FetchUsage(Background(), listener_, established_, "7d", SecretBytes("k", 1));
    if (c.code == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(routerapi::CodeOf(got.error()), c.code) << c.name;
    // In every refused case the server saw only "/version" on connection 1: no API request and no
    // key left the client.
    EXPECT_EQ(Targets(), std::vector<std::string>{"1 /version"}) << c.name;
  }
}

TEST_F(ChannelTest, NeverRedials) {
  // The router closes after "/version": the API request needs a second
  // connection, which the channel refuses.
  Serve([](std::int64_t pid) { return TestServer::Respond(200, Version(pid), {{"Connection", "close"}}); });
  auto models = channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1));
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(routerapi::CodeOf(models.error()), "MODEL_DISCOVERY_FAILED");
  auto usage = channel_.FetchUsage(Background(), listener_, established_, "7d", SecretBytes("k", 1));
  ASSERT_FALSE(usage.ok());
  // The refused redial appears as each API client's own failure code: discovery failure for the
  // catalog, USAGE_REQUEST_FAILED for usage.
  EXPECT_EQ(routerapi::CodeOf(usage.error()), "USAGE_REQUEST_FAILED");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"1 /version", "2 /version"}));

  // A bind that must dial somewhere else never dials at all.
  int dials = 0;
  // Counts calls that reach the injected dialer, which the guard should never let through here.
  channel_.DialContext = [&dials](const ContextPtr& ctx, std::string_view network, std::string_view address) {
    ++dials;
    return httpclient::TCPDialer(std::chrono::seconds(5))(ctx, network, address);
  };
  Listener elsewhere = listener_;
  // With an authority that is not the address the request URL dials, the guard refuses the first
  // dial itself, so the counter stays at 0.
  elsewhere.Authority = "127.0.0.1:1";
  auto refused = channel_.Fetch(Background(), elsewhere, established_, SecretBytes("k", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(routerapi::CodeOf(refused.error()), "MODEL_DISCOVERY_FAILED");
  EXPECT_EQ(dials, 0);
}

TEST_F(ChannelTest, PeerMustBeTheRecordedProcess) {
  // The operating system names another process as the one that accepted
  // the connection: asked once "/version" is answered, and the key is
  // never sent.
  std::vector<std::string> asked;
  channel_.AcceptingEndOwner = [&](std::string_view peer, std::string_view local, std::int64_t pid) {
    // Records the arguments and how many requests the server had already received when the lookup
    // ran.
    asked = {std::string(peer), std::string(local), std::to_string(pid), std::to_string(server_->Requests().size())};
    return platform::ListenerOwnership::kNotOwned;
  };
  for (bool usage : {false, true}) {
    Serve([](std::int64_t pid) { return TestServer::Respond(200, Version(pid)); });
    Error err = usage ? channel_.FetchUsage(Background(), listener_, established_, "7d", SecretBytes("k", 1)).error()
                      : channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1)).error();
    EXPECT_EQ(routerapi::CodeOf(err), "MODEL_CATALOG_STALE") << usage;
    EXPECT_EQ(Targets(), std::vector<std::string>{"1 /version"}) << usage;
    ASSERT_EQ(asked.size(), 4u);
    // The peer end is the server's address; the local end is a different, non-empty address.
    EXPECT_EQ(asked[0], server_->Address());
    EXPECT_NE(asked[1], "");
    EXPECT_NE(asked[1], asked[0]);
    EXPECT_EQ(asked[2], std::to_string(self_.PID));
    // One request seen means the lookup ran after "/version" had been answered, not at dial time.
    EXPECT_EQ(asked[3], "1") << "asked once /version was out, not at the dial";
  }

  // An owner the system cannot tell leaves the other checks alone.
  channel_.AcceptingEndOwner = [](std::string_view, std::string_view, std::int64_t) {
    // kUnknown is not a refusal, so the fetch proceeds on the remaining checks.
    return platform::ListenerOwnership::kUnknown;
  };
  EXPECT_TRUE(channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1)).ok());

  // The real check: this process accepted the connection, so it passes as
  // the recorded router; any other recorded process does not.
  channel_.AcceptingEndOwner = nullptr;
  auto real = channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1));
  EXPECT_TRUE(real.ok()) << real.error().Message();
  Serve([](std::int64_t pid) { return TestServer::Respond(200, Version(pid + 100000)); });
  // Both the answer and the record now name a pid 100,000 above this process, so the version
  // comparison agrees but the process behind it is not the recorded one.
  established_.State.PID = established_.Version.PID = self_.PID + 100000;
  auto other = channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(routerapi::CodeOf(other.error()), "MODEL_CATALOG_STALE");
  // On POSIX the accepting-end lookup refuses right after "/version"; on other systems only the
  // refusal code is checked.
  if (platform::kPosix) {
    EXPECT_EQ(Targets(), std::vector<std::string>{"1 /version"}) << "the peer check should have refused";
  }
  established_.State.PID = established_.Version.PID = self_.PID;
  Serve([](std::int64_t pid) { return TestServer::Respond(200, Version(pid)); });

  // A process that is not genuine against the recorded executable.
  channel_.ValidateProcess = [](const process::Identity&, std::string_view) {
    // A kStale status with no error must still refuse the connection.
    return process::Validation{process::Status::kStale, Error()};
  };
  auto stale = channel_.Fetch(Background(), listener_, established_, SecretBytes("k", 1));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(routerapi::CodeOf(stale.error()), "MODEL_CATALOG_STALE");
}

}  // namespace
}  // namespace korvex::trustedrouter
