#include "agent/models/discover.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/models/catalog_check.h"
#include "agent/models/models_fixture_for_tests.h"

namespace korvex::agent {
namespace {

using testing::DocumentFor;
using testing::TempDir;

const std::vector<std::string> kCatalog = {"m-b", "m-a"};

modelconfig::CatalogClaims Claims(std::vector<std::string> agents) {
  modelconfig::CatalogClaims c;
  c.models = kCatalog;
  c.agents = std::move(agents);
  c.owner = "cli";
  c.router_base_url = testing::kRouter;
  c.deployment_id = "velmorant-production";
  c.protocol_version = "4";
  return c;
}

// A document of all three sections. The Claude section has a description,
// which a write stores in the record but a read-back cannot see.
modelconfig::Config Document(std::string_view claude_model = "m-a") {
  std::string doc = R"({"version":1,"claude":{"primary":{"model":")" + std::string(claude_model) + R"("},)" +
                    std::string(testing::kInheritRoles) +
                    R"(,"extra":{"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION":"mine"}},)"
                    R"("opencode":{"default_model":"m-b","models":{"m-b":{"name":"B"}}},)"
                    R"("codex":{"model":"m-b","reasoning_summary":"auto"}})";
  auto config = modelconfig::DecodeStructural(doc);
  EXPECT_TRUE(config.ok()) << config.error().Message();
  return config.value_or(modelconfig::Config{});
}

class DiscoverTest : public testing::ModelsFixture {
 protected:
  Result<ModelsResult> Discover(std::vector<Kind> kinds) {
    std::vector<std::string> agents;
    for (Kind k : kinds) agents.emplace_back(KindText(k));
    return DiscoverModels(*service_, Background(), kinds, kCatalog, Claims(agents));
  }
  // The three agents written and recorded from one document.
  void WriteAll(const modelconfig::Config& doc) {
    std::map<Kind, std::vector<RenderedAgentFile>> written;
    for (Kind k : kAllKinds) written[k] = WriteManaged(k, doc);
    Record(doc, written);
  }
};

TEST_F(DiscoverTest, NothingConfigured) {
  auto got = Discover({Kind::kCodex, Kind::kClaude});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.model_config, "{}");
  EXPECT_TRUE(got->existing.unavailable_models.empty());
  EXPECT_TRUE(got->existing.drifted_agents.empty());
  EXPECT_EQ(got->preset.model_config, "{}");
  EXPECT_TRUE(got->preset.unavailable_agents.empty());
  EXPECT_TRUE(TempDir::Exists(service_->StatePath(kSigningKeyName)));
  EXPECT_TRUE(TempDir::Exists(service_->StatePath("agent-operation.lock")));

  // Signed with the service's simplify setting, normalised; deterministic
  // across calls and across a restart of the service.
  auto claims = VerifyCatalogToken(*service_, got->catalog_token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_TRUE(claims->simplify);
  EXPECT_EQ(claims->agents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(claims->models, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_EQ(Discover({Kind::kCodex, Kind::kClaude})->catalog_token, got->catalog_token);
  Make();
  EXPECT_EQ(Discover({Kind::kClaude, Kind::kCodex})->catalog_token, got->catalog_token);
  EXPECT_NE(Discover({Kind::kClaude})->catalog_token, got->catalog_token);
}

TEST_F(DiscoverTest, RecordWhileUnchangedElseTheFile) {
  const modelconfig::Config doc = Document();
  WriteAll(doc);
  const std::string recorded = modelconfig::Canonical(doc).value();

  // All files as written: every section from the record, none drifted.
  auto got = Discover({Kind::kCodex, Kind::kOpenCode, Kind::kClaude});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.model_config, recorded);
  EXPECT_TRUE(got->existing.drifted_agents.empty());

  // Only the selected agents are proposed.
  got = Discover({Kind::kCodex});
  EXPECT_EQ(got->existing.model_config, R"({"codex":{"model":"m-b","reasoning_summary":"auto"},"version":1})");

  // A changed settings file is read back: the description is gone.
  Put(Claude(), TempDir::Get(Claude()) + " ");
  // Codex with its recorded auth.json deleted is read back from config.toml.
  ASSERT_FALSE(platform::Remove(CodexAuth()));
  got = Discover({Kind::kCodex, Kind::kOpenCode, Kind::kClaude});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.drifted_agents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(got->existing.model_config,
            R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},"primary":{"model":"m-a"},)"
            R"("sonnet":{"inherit_primary":true}},"codex":{"model":"m-b","reasoning_summary":"auto"},)"
            R"("opencode":{"default_model":"m-b","models":{"m-b":{"name":"B"}}},"version":1})");
  EXPECT_TRUE(got->existing.unavailable_models.empty());
}

TEST_F(DiscoverTest, MovedLocationIsReadFromTheCurrentFile) {
  const modelconfig::Config doc = Document();
  std::map<Kind, std::vector<RenderedAgentFile>> written;
  written[Kind::kClaude] = WriteManaged(Kind::kClaude, doc);
  Record(doc, written);
  // The recorded file stays as written; Claude Code now reads another one.
  env_["CLAUDE_CONFIG_DIR"] = dir_.P("claude2");
  WriteManaged(Kind::kClaude, Document("m-b"));
  auto got = Discover({Kind::kClaude});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.drifted_agents, std::vector<std::string>{"claude"});
  EXPECT_NE(got->existing.model_config.find(R"("primary":{"model":"m-b"})"), std::string::npos)
      << got->existing.model_config;
}

TEST_F(DiscoverTest, ModelsOutsideTheCatalog) {
  // Recorded with a model the router no longer offers: listed, not drifted.
  const modelconfig::Config doc = Document("m-z");
  std::map<Kind, std::vector<RenderedAgentFile>> written;
  written[Kind::kClaude] = WriteManaged(Kind::kClaude, doc);
  Record(doc, written);
  auto got = Discover({Kind::kClaude, Kind::kCodex});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.model_config, "{}");
  EXPECT_EQ(got->existing.unavailable_models, (ModelsByAgent{{"claude", {"m-z"}}}));
  EXPECT_TRUE(got->existing.drifted_agents.empty());

  // Read back from an unrecorded file: listed and drifted, and the other
  // agent is still proposed.
  ASSERT_FALSE(platform::Remove(service_->StatePath(kLastAppliedName)));
  Put(CodexConfig(), "model_provider = \"korvex-router\"\nmodel = \"m-a\"\n");
  Put(Claude(),
      R"({"env":{"ANTHROPIC_MODEL":"m-a","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-y","ANTHROPIC_DEFAULT_SONNET_MODEL":"m-a",)"
      R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"m-z"}})");
  got = Discover({Kind::kCodex, Kind::kClaude});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.model_config, R"({"codex":{"model":"m-a"},"version":1})");
  EXPECT_EQ(got->existing.unavailable_models, (ModelsByAgent{{"claude", {"m-y", "m-z"}}}));
  EXPECT_EQ(got->existing.drifted_agents, (std::vector<std::string>{"claude", "codex"}));
}

TEST_F(DiscoverTest, MissingOrInvalidFilesAreNotProposed) {
  // Codex detection marks an unreadable config invalid; OpenCode has no file.
  Put(CodexConfig(), "model = ");
  Put(CodexAuth(), "{}");
  // A Claude Code file without a usable managed setup.
  Put(Claude(), R"({"env":{"ANTHROPIC_MODEL":"m-a"}})");
  auto got = Discover({Kind::kClaude, Kind::kOpenCode, Kind::kCodex});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->existing.model_config, "{}");
  EXPECT_TRUE(got->existing.drifted_agents.empty());
  EXPECT_TRUE(got->existing.unavailable_models.empty());
}

TEST_F(DiscoverTest, PresetSectionsTheCatalogOffers) {
  Make(DocumentFor("claude", R"({"primary":{"model":"m-a"},)" + std::string(testing::kInheritRoles) + "}"));
  modelconfig::Config preset = *service_->preset();
  preset.codex = testing::CodexSection(R"({"model":"m-z"})");
  preset.opencode = testing::OpenCodeSection(R"({"default_model":"m-b","models":{"m-b":{},"m-q":{}}})");
  Make(preset);
  auto got = Discover({Kind::kCodex, Kind::kOpenCode, Kind::kClaude});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->preset.model_config,
            R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},"primary":{"model":"m-a"},)"
            R"("sonnet":{"inherit_primary":true}},"version":1})");
  EXPECT_EQ(got->preset.unavailable_agents, (ModelsByAgent{{"codex", {"m-z"}}, {"opencode", {"m-q"}}}));
  got = Discover({Kind::kCodex});
  EXPECT_EQ(got->preset.model_config, "{}");
  EXPECT_EQ(got->preset.unavailable_agents, (ModelsByAgent{{"codex", {"m-z"}}}));
}

TEST_F(DiscoverTest, StateFailures) {
  // A record without the key that signed it: no new key is made.
  Put(service_->StatePath(kLastAppliedName), "x");
  auto got = Discover({Kind::kClaude});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), ErrorCode::kModelStateInvalid);
  EXPECT_FALSE(TempDir::Exists(service_->StatePath(kSigningKeyName)));

  // With the key, a record that is not valid is refused as it comes.
  ASSERT_FALSE(platform::Remove(service_->StatePath(kLastAppliedName)));
  ASSERT_FALSE(service_->EnsureSigner());
  Put(service_->StatePath(kLastAppliedName), "{}");
  ASSERT_FALSE(platform::ProtectPrivateFile(service_->StatePath(kLastAppliedName)));
  got = Discover({Kind::kClaude});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), ErrorCode::kModelStateInvalid);
  EXPECT_EQ(got.error().Message(), "Agent model state is invalid");
}

}  // namespace
}  // namespace korvex::agent
