/*
 * Tests the agent.models and agent.render handlers against a real agent::Service in a temporary
 * state folder and a fake coordinator. FakeCatalogTrusted answers a fixed two-model catalog or a
 * set error, and records the owner and key of each Fetch. Text turns a reply into "CODE message"
 * or its encoded JSON, so each case compares as one string. The cases cover the order of parameter
 * checks, the null-service answers, the exact reply layout and the signed payload of the catalog
 * token.
 */
#include "app/agent_models_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/files/temp_dir_for_tests.h"
#include "base/base64.h"
#include "routerapi/api_error.h"

namespace korvex::app {
namespace {

// Answers the model list as told and records what it was asked.
class FakeCatalogTrusted : public trustedrouter::Service {
 public:
  // Counts every call, even a failing one, so calls == 0 proves that the checks before Fetch
  // stopped the request.
  Result<trustedrouter::CatalogResult> Fetch(const ContextPtr&, std::string_view owner,
                                             const SecretBytes& key) const override {
    ++calls;
    lastOwner = std::string(owner);
    // Copies the key out while it is still live, because the handler clears its SecretBytes once
    // Fetch returns.
    lastKey = std::string(key.view());
    if (fail) return *fail;
    // The binding fields are, in order, the router base URL, API base URL, deployment id and
    // protocol version, as the reply and the token payload show them.
    return trustedrouter::CatalogResult{{"m-a", "m-b"},
                                        {"http://127.0.0.1:19099", "http://127.0.0.1:19099/v1", "dep", "4"}};
  }
  Result<trustedrouter::UsageResult> FetchUsage(const ContextPtr&, std::string_view, const routerapi::Period&,
                                                const SecretBytes&) const override {
    return Error::New("unused");
  }
  Result<std::vector<std::string>> Revalidate(const ContextPtr&, std::string_view, const SecretBytes&,
                                              const trustedrouter::Binding&) const override {
    return Error::New("unused");
  }
  std::optional<Error> fail;
  // These are mutable because Fetch is const, as the interface requires.
  mutable int calls = 0;
  mutable std::string lastOwner, lastKey;
};

std::string Text(const protocol::Reply& r) {
  if (r.failed()) return r.error().code + " " + r.error().message;
  auto json = r.Encode();
  return json.ok() ? *json : "encode failed";
}

class AgentModelsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::Service::Options options;
    options.state_dir = dir_.P("state");
    // The detector's lookup answers nullopt for every name, so the sandbox home holds no detected
    // install.
    options.detector = agent::DetectorSettings{dir_.P("home"), [](std::string_view) { return std::nullopt; }};
    service_ = std::make_unique<agent::Service>(std::move(options));
  }
  agent::testing::TempDir dir_;
  std::unique_ptr<agent::Service> service_;
};

TEST_F(AgentModelsHandlerTest, ModelsChecksInOrder) {
  FakeCatalogTrusted fake;
  // Each case is built to fail at exactly one check. The first is valid apart from the extra "x",
  // which the strict decode refuses. "Desktop" is refused as an owner before its invalid agent
  // ["x"] is looked at.
  struct Case {
    std::string params;
    bool with_services;
    std::string want;
  } cases[] = {
      {R"({"owner":"cli","agents":["claude"],"api_key":"k","x":1})", true, "INVALID_PARAMS invalid method parameters"},
      {R"({"owner":"Desktop","agents":["x"],"api_key":""})", true, "INVALID_PARAMS owner must be cli or desktop"},
      {R"({"owner":"cli","agents":[],"api_key":""})", true, "INVALID_PARAMS at least one Agent must be selected"},
      {R"({"owner":"cli","agents":["Claude"],"api_key":""})", true, "INVALID_PARAMS unsupported Agent selection"},
      {R"({"owner":"cli","agents":["claude"],"api_key":""})", true, "INVALID_PARAMS bounded api_key is required"},
      {R"({"owner":"cli","agents":["claude"],"api_key":"k"})", false,
       "MODEL_DISCOVERY_FAILED model discovery is unavailable"},
  };
  // A case without services passes null for both the Agent service and the coordinator.
  for (const Case& c : cases) {
    protocol::Reply r = AgentModels(c.with_services ? service_.get() : nullptr, c.with_services ? &fake : nullptr,
                                    Background(), c.params);
    EXPECT_EQ(Text(r), c.want) << c.params;
  }
  // No case reached the coordinator.
  EXPECT_EQ(fake.calls, 0);
  // Either service missing is enough.
  EXPECT_EQ(Text(AgentModels(service_.get(), nullptr, Background(), R"({"owner":"cli","agents":["claude"],"api_key":"k"})")),
            "MODEL_DISCOVERY_FAILED model discovery is unavailable");
  EXPECT_EQ(Text(AgentModels(nullptr, &fake, Background(), R"({"owner":"cli","agents":["claude"],"api_key":"k"})")),
            "MODEL_DISCOVERY_FAILED model discovery is unavailable");
  EXPECT_EQ(fake.calls, 0);

  // The coordinator's failure is answered as it comes; no key is made.
  fake.fail = routerapi::CodedError("ROUTER_NOT_FOUND", "router was not found");
  EXPECT_EQ(Text(AgentModels(service_.get(), &fake, Background(), R"({"owner":"cli","agents":["claude"],"api_key":"k"})")),
            "ROUTER_NOT_FOUND router was not found");
  // No signing key file was created, so the handler stopped before DiscoverModels.
  EXPECT_FALSE(agent::testing::TempDir::Exists(service_->StatePath("token-signing-key.json")));
}

TEST_F(AgentModelsHandlerTest, ModelsSignsTheCoordinatorsBinding) {
  FakeCatalogTrusted fake;
  std::string out = Text(AgentModels(service_.get(), &fake, Background(),
                                     R"({"owner":"desktop","agents":["codex","claude"],"api_key":"sk-1"})"));
  EXPECT_EQ(fake.lastOwner, "desktop");
  EXPECT_EQ(fake.lastKey, "sk-1");
  // The key sent to the coordinator never appears in the reply.
  EXPECT_EQ(out.find("sk-1"), std::string::npos);
  const std::string open = R"("catalog_token":")";
  size_t at = out.find(open);
  ASSERT_NE(at, std::string::npos) << out;
  at += open.size();
  // The token runs from after the opening quote up to the next quote.
  const std::string token = out.substr(at, out.find('"', at) - at);
  // A fresh state folder gives empty existing and preset sections, so the only varying part of the
  // reply is the token.
  EXPECT_EQ(out, R"({"models":["m-a","m-b"],"catalog_token":")" + token +
                     R"(","router_base_url":"http://127.0.0.1:19099","api_base_url":"http://127.0.0.1:19099/v1",)"
                     R"("existing":{"model_config":{},"unavailable_models":{},"drifted_agents":[]},)"
                     R"("preset":{"model_config":{},"unavailable_agents":{}}})");
  // The payload is the raw URL-safe base64 segment before the first '.'.
  auto payload = base64::Decode(token.substr(0, token.find('.')), base64::kRawUrl);
  ASSERT_TRUE(payload.ok());
  // The payload's keys are in sorted order, and the request's agents ["codex","claude"] are signed
  // as ["claude","codex"].
  EXPECT_EQ(*payload, R"({"agents":["claude","codex"],"canonicalization":"jcs-rfc8785-v1","deployment_id":"dep",)"
                      R"("key_generation":")" + service_->keyGeneration() +
                          R"(","models":["m-a","m-b"],"owner":"desktop","protocol_version":"4",)"
                          R"("router_base_url":"http://127.0.0.1:19099","version":1})");
}

TEST_F(AgentModelsHandlerTest, MapsThePresetsUnavailableAgents) {
  agent::ModelsResult models;
  // An empty preset config must encode as {}.
  models.preset.model_config = "";
  models.preset.unavailable_agents = {{"codex", {"m-z"}}};
  trustedrouter::CatalogResult catalog{{"m-a"}, {"r", "a", "d", "4"}};
  auto json = json::Marshal(MapModels(catalog, models), json::WriteOptions{});
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("preset":{"model_config":{},"unavailable_agents":{"codex":{"code":"MODEL_NOT_AVAILABLE","models":["m-z"]}}})"),
            std::string::npos)
      << *json;
}

TEST_F(AgentModelsHandlerTest, RenderChecks) {
  // This suffix completes each object with a valid token and config, so only the field under test
  // differs.
  const std::string doc = R"(,"catalog_token":"x.y","model_config":{"version":1}})";
  // With modes {} and no service, the request gets as far as the service check. With the service
  // present it reaches agent::Render, which has no signing key yet and answers
  // MODEL_STATE_INVALID.
  struct Case {
    std::string params;
    bool with_service;
    std::string want;
  } cases[] = {
      {R"({"agents":["claude"],"modes":{"claude":"merge"})" + doc, true,
       "INVALID_PARAMS modes are supported only by Agent preview and write"},
      {R"({"agents":["claude"],"modes":{})" + doc, false, "MODEL_CATALOG_STALE model catalog validation is unavailable"},
      {R"({"agents":["claude"],"catalog_token":" ","model_config":{}})", true, "INVALID_PARAMS catalog_token is required"},
      {R"({"agents":["claude"],"catalog_token":"x.y","model_config":[]})", true,
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      // Through to the service, which has no key yet.
      {R"({"agents":["claude"],"modes":{})" + doc, true, "MODEL_STATE_INVALID Agent model state is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(AgentRender(c.with_service ? service_.get() : nullptr, Background(), c.params)), c.want)
        << c.params;
  }
}

}  // namespace
}  // namespace korvex::app
