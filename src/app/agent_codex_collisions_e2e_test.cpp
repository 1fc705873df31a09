// Codex's own provider and model through the manager binary: a config.toml
// that selects a provider of the user's makes the preview list both keys as
// collisions the user must approve, a write without that approval changes
// nothing, an approved one replaces them and keeps the rest, and the keys
// the write then owns collide no more.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/agent_write_e2e_for_tests.h"

namespace korvex::app {
namespace {

constexpr const char* kOwnConfig =
    "model_provider = \"other\"\n"
    "model = \"x\"\n"
    "\n"
    "[model_providers.other]\n"
    "name = \"Other\"\n"
    "base_url = \"https://models.invalid/v1\"\n";
constexpr const char* kChatGptLogin = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"id\":\"t\"}}\n";

std::string Collision(const std::string& path) {
  return R"({"agent":"codex","path":")" + path + R"(","type":"fixed_managed_path","action":"replace"})";
}

class AgentCodexCollisionsE2ETest : public AgentWriteE2ETest {
 protected:
  void SetUp() override {
    AgentWriteE2ETest::SetUp();
    agents_ = R"(["codex"])";
    doc_ = R"({"version":1,"codex":{"model":"m-a"}})";
  }
  std::string Revision(const std::string& preview) { return Between(preview, R"("revision_token":")", '"'); }
};

TEST_F(AgentCodexCollisionsE2ETest, OwnProviderAndModelAreApprovedCollisions) {
  Put(P("codex/config.toml"), kOwnConfig);
  Put(P("codex/auth.json"), kChatGptLogin);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  ASSERT_FALSE(catalog.empty());
  const std::string preview = Preview(catalog);
  EXPECT_NE(preview.find(R"("managed_config_drift":true,"drifted_agents":["codex"],"managed_collisions":[)" +
                         Collision("model_provider") + "," + Collision("model") +
                         R"(],"requires_codex_auth_approval":true)"),
            std::string::npos)
      << preview;
  const std::string token = Revision(preview);
  ASSERT_FALSE(token.empty()) << preview;

  // Without the overwrite approval nothing is written.
  const Snapshot before = Take();
  EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false)),
            R"({"id":"q","error":{"code":"MANAGED_CONFIG_DRIFT",)"
            R"("message":"Managed Agent configuration drift requires approval"}})");
  EXPECT_EQ(Take(), before);

  const std::string written = Ask("agent.write", WriteParams(catalog, token, true), "w");
  ASSERT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  const std::string config = Read(P("codex/config.toml"));
  EXPECT_NE(config.find("model = \"m-a\"\nmodel_provider = \"korvex-router\"\n"), std::string::npos) << config;
  EXPECT_NE(config.find("  [model_providers.other]\n    base_url = \"https://models.invalid/v1\"\n    name = \"Other\"\n"),
            std::string::npos)
      << config;
  // The user's set-up is in the backup the write names.
  const std::string backup = Between(written, R"(config.toml.bak-)", '"');
  ASSERT_FALSE(backup.empty()) << written;
  EXPECT_EQ(Read(P("codex/config.toml.bak-" + backup)), kOwnConfig);

  // The keys the write owns now collide no more.
  const std::string again = Preview(catalog);
  EXPECT_NE(again.find(R"("managed_config_drift":false,"drifted_agents":[],"managed_collisions":[])"),
            std::string::npos)
      << again;
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(AgentCodexCollisionsE2ETest, RouterChosenWithoutARecordCollidesOnlyInItsModel) {
  Put(P("codex/config.toml"), "model_provider = \"korvex-router\"\nmodel = \"x\"\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  ASSERT_FALSE(catalog.empty());
  const std::string preview = Preview(catalog);
  EXPECT_NE(preview.find(R"("drifted_agents":["codex"],"managed_collisions":[)" + Collision("model") + "]"),
            std::string::npos)
      << preview;
  const std::string written = Ask("agent.write", WriteParams(catalog, Revision(preview), true), "w");
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_NE(Read(P("codex/config.toml")).find("model = \"m-a\"\n"), std::string::npos);
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

}  // namespace
}  // namespace korvex::app
