/*
 * Tests Render through the models fixture, with a helper that signs catalog tokens for chosen
 * agents and a chosen router. Each test checks either the fragments produced or the exact error
 * code and message. One test shows that a failure before any key exists still takes the operation
 * lock but creates no key. Another renders all three kinds and checks paths, formats and
 * redaction. The last walks through the refusals and ends with a cancelled context.
 */
#include "agent/models/render.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/modelconfig/validation_error.h"
#include "agent/models/models_fixture_for_tests.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

// Holds all three sections, so any selection of the kinds can be rendered from it.
const std::string kDoc = R"({"version":1,"claude":{"primary":{"model":"m-a"},)" + std::string(testing::kInheritRoles) +
                         R"(},"opencode":{"default_model":"m-b","models":{"m-b":{}}},"codex":{"model":"m-b"}})";

class RenderTest : public testing::ModelsFixture {
 protected:
  // EnsureSigner must report no error, so that a signer exists before SignCatalog is called. The
  // router defaults to the fixture's router, and the token lists the agents in the order given.
  std::string Token(std::vector<std::string> agents, std::string router = testing::kRouter) {
    EXPECT_FALSE(service_->EnsureSigner());
    modelconfig::CatalogClaims c;
    c.models = {"m-a", "m-b"};
    c.agents = std::move(agents);
    c.owner = "cli";
    c.router_base_url = std::move(router);
    c.deployment_id = "velmorant-production";
    c.protocol_version = "4";
    c.simplify = true;
    return service_->signer()->SignCatalog(c).value();
  }
  static void ExpectFailure(const Result<RenderResult>& got, ErrorCode code, std::string_view message) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), code) << got.error().Message();
    EXPECT_EQ(got.error().Message(), message);
  }
};

// No token is signed here, so no key exists. The call fails at the signer check after the
// operation lock file has been created, and the key file must stay absent.
TEST_F(RenderTest, NeverCreatesTheKey) {
  ExpectFailure(Render(*service_, Background(), {Kind::kClaude}, "x.y", "{}"), ErrorCode::kModelStateInvalid,
                "Agent model trust state is invalid");
  EXPECT_TRUE(TempDir::Exists(service_->StatePath("agent-operation.lock")));
  EXPECT_FALSE(TempDir::Exists(service_->StatePath(kSigningKeyName)));
}

TEST_F(RenderTest, FragmentsOfTheSelectionFromTheDocumentAlone) {
  const std::string token = Token({"codex", "opencode", "claude"});
  // Agent files are not read: what is there does not show.
  Put(Claude(), R"({"theme":"dark","env":{"MINE":"1"}})");
  // OPENCODE_CONFIG naming a .jsonc file is rendered at that path, as JSON.
  env_["OPENCODE_CONFIG"] = dir_.P("my.jsonc");
  Make();
  auto got = Render(*service_, Background(), {Kind::kCodex, Kind::kClaude, Kind::kOpenCode}, token, kDoc);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->model_config, modelconfig::Canonical(modelconfig::DecodeStructural(kDoc).value()).value());
  struct Want {
    const char* agent;
    const char* role;
    std::string path;
    const char* format;
  } want[] = {
      {"claude", "config", Claude(), "json"},
      {"opencode", "config", dir_.P("my.jsonc"), "json"},
      {"codex", "config", CodexConfig(), "toml"},
      {"codex", "auth", CodexAuth(), "json"},
  };
  // The fragments come out as claude, opencode, codex config and then codex auth, even though the
  // selection listed codex first.
  ASSERT_EQ(got->fragments.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Fragment& f = got->fragments[i];
    EXPECT_EQ(f.agent, want[i].agent) << i;
    EXPECT_EQ(f.role, want[i].role) << i;
    EXPECT_EQ(f.path, want[i].path) << i;
    EXPECT_EQ(f.format, want[i].format) << i;
    EXPECT_EQ(f.content.find("MINE"), std::string::npos) << f.content;
    // Every place that takes the key holds the placeholder.
    bool keyed = f.format == std::string("json");
    EXPECT_EQ(f.content.find(kRedactedAPIKey) != std::string::npos, keyed) << f.content;
  }
  EXPECT_NE(got->fragments[0].content.find(R"("ANTHROPIC_AUTH_TOKEN": "<redacted-api-key>")"), std::string::npos);
  EXPECT_NE(got->fragments[1].content.find(R"("apiKey": "<redacted-api-key>")"), std::string::npos)
      << got->fragments[1].content;
  EXPECT_NE(got->fragments[3].content.find(R"("OPENAI_API_KEY": "<redacted-api-key>")"), std::string::npos);
}

TEST_F(RenderTest, Refusals) {
  const std::string token = Token({"claude", "codex"});
  const std::string claude_codex = R"({"version":1,"claude":{"primary":{"model":"m-a"},)" +
                                   std::string(testing::kInheritRoles) + R"(},"codex":{"model":"m-b"}})";
  ASSERT_TRUE(Render(*service_, Background(), {Kind::kCodex, Kind::kClaude}, token, claude_codex).ok());
  std::string tampered = token;
  // Changing only the final character keeps the token's shape but makes verification fail.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::vector<Kind> kinds;
    std::string token;
    std::string doc;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"narrower selection", {Kind::kClaude}, token, claude_codex, ErrorCode::kModelCatalogStale,
       "model catalog Agent scope changed"},
      {"wider selection", {Kind::kClaude, Kind::kCodex, Kind::kOpenCode}, token, claude_codex,
       ErrorCode::kModelCatalogStale, "model catalog Agent scope changed"},
      {"tampered token", {Kind::kClaude, Kind::kCodex}, tampered, claude_codex, ErrorCode::kModelCatalogStale,
       "model catalog token is invalid"},
      {"model outside the catalog", {Kind::kClaude, Kind::kCodex}, token,
       R"({"version":1,"claude":{"primary":{"model":"m-a"},)" + std::string(testing::kInheritRoles) +
           R"(},"codex":{"model":"zzz"}})",
       ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid"},
      {"section missing", {Kind::kClaude, Kind::kCodex}, token, R"({"version":1,"codex":{"model":"m-b"}})",
       ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid"},
      {"router address", {Kind::kClaude, Kind::kCodex}, Token({"claude", "codex"}, "http://example.com:80"),
       claude_codex, ErrorCode::kModelCatalogStale, "model catalog router address is invalid"},
      {"empty selection", {}, token, claude_codex, ErrorCode::kInvalidParams, "at least one Agent must be selected"},
  };
  for (const Case& c : cases) {
    auto got = Render(*service_, Background(), c.kinds, c.token, c.doc);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    // No document fault travels with a render failure.
    EXPECT_EQ(modelconfig::AsValidationError(got.error()), nullptr) << c.name;
  }

  // An already cancelled context must fail with the timeout code and message.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  ExpectFailure(Render(*service_, ctx, {Kind::kClaude, Kind::kCodex}, token, claude_codex),
                ErrorCode::kOperationTimeout, "Agent operation deadline exceeded");
}

}  // namespace
}  // namespace korvex::agent
