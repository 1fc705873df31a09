#include "app/agent_preview_handler.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "json/encode.h"

namespace korvex::app {
namespace {

// Codex comes before Claude here, and the request keeps that order. Only Codex is given a mode.
constexpr std::string_view kParams =
    R"({"agents":["codex","claude"],"modes":{"codex":"rebuild"},"catalog_token":"t","model_config":{"version":1}})";

// A failure is reduced to its code and message, so the cases compare just those two.
std::string Encoded(const protocol::Reply& reply) {
  if (reply.failed()) return reply.error().code + " " + reply.error().message;
  return reply.Encode().value_or("encoding failed");
}

TEST(AgentPreviewHandlerTest, ChecksThenAsksThePreview) {
  agent::PreviewRequest seen;
  int calls = 0;
  AgentPreviewFunc preview = [&](const ContextPtr&, const agent::PreviewRequest& r) -> Result<agent::Preview> {
    ++calls;
    seen = r;
    // The function's own message is not what comes back: the case below expects "Agent preview is
    // stale", the error table's text for PREVIEW_STALE.
    return agent::OperationError(agent::ErrorCode::kPreviewStale, "Agent configuration changed after preview");
  };
  struct Case {
    std::string params;
    AgentPreviewFunc preview;
    std::string want;
  };
  // The cases are, in order: no agents, an unknown member "x", a null function, a mode in the
  // wrong case, and valid parameters.
  const std::vector<Case> cases = {
      {R"({"agents":[],"catalog_token":"t","model_config":{}})", preview,
       "INVALID_PARAMS at least one Agent must be selected"},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":{},"x":1})", preview,
       "INVALID_PARAMS invalid method parameters"},
      {std::string(kParams), nullptr, "MODEL_CATALOG_STALE model catalog validation is unavailable"},
      {R"({"agents":["claude"],"modes":{"claude":"Merge"},"catalog_token":"t","model_config":{}})", preview,
       "INVALID_PARAMS unsupported Agent mode"},
      {std::string(kParams), preview, "PREVIEW_STALE Agent preview is stale"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(AgentPreview(c.preview, nullptr, c.params)), c.want) << c.params;
  }
  // A single call proves that the four refusals stopped before the function was reached.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.agents, (std::vector<agent::Kind>{agent::Kind::kCodex, agent::Kind::kClaude}));
  EXPECT_EQ(seen.modes, (std::map<agent::Kind, agent::ConfigMode>{{agent::Kind::kCodex, agent::ConfigMode::kRebuild}}));
  EXPECT_EQ(seen.catalog_token, "t");
  // model_config is passed on as the raw JSON text of the parameter.
  EXPECT_EQ(seen.model_config, R"({"version":1})");
}

TEST(AgentPreviewHandlerTest, MapsWhatTheProtocolShows) {
  agent::Preview empty;
  empty.model_config.text = "{}";
  // With no state change or state backup, both members are absent, while the empty lists and false
  // flags are still written.
  EXPECT_EQ(json::Marshal(MapPreview(empty)).value(),
            R"({"revision_token":"","model_config":{},"fragments":[],"files":[],"managed_config_drift":false,)"
            R"("drifted_agents":[],"managed_collisions":[],"requires_codex_auth_approval":false})");

  agent::Preview p;
  p.revision_token = "r";
  p.model_config.text = R"({"version":1})";
  // The general warnings, source path, operation list, API-key flag and the agent's own warnings
  // are set here but do not appear in the expected JSON.
  p.warnings = {"general"};
  p.fragments = {agent::Fragment{"claude", "config", "/s.json", "json", "<redacted-api-key>"}};
  agent::FilePreview file;
  file.role = "config";
  file.path = "/oc/opencode.json";
  file.source_path = "/oc/opencode.jsonc";
  file.format = "json";
  file.operation = "create";
  file.operations = {"create", "preserve"};
  file.contains_api_key = true;
  file.preserves = {"a", "b"};
  file.backup = agent::BackupPlan{true, "/oc/opencode.jsonc.bak-<timestamp>-<random>", true, "backup warning"};
  file.warning = "migration";
  p.agents = {agent::AgentPreview{"opencode", "merge", "opencode", {file}, {"agent warning"}}};
  p.managed_config_drift = true;
  p.drifted_agents = {"opencode"};
  // Only the agent and path are given, yet the output shows type "fixed_managed_path" and action
  // "replace".
  p.managed_collisions = {agent::ManagedCollision{"opencode", "/provider/korvex-router"}};
  p.requires_codex_auth_approval = true;
  agent::FilePreview state;
  state.path = "/a/last-applied-model-config.json";
  state.format = "json";
  state.operation = "replace";
  state.operations = {"replace"};
  state.backup = agent::BackupPlan{true, "/a/last-applied-model-config.json.bak-<timestamp>-<random>", true, "bw"};
  p.state_change = state;
  // The same FilePreview serves as both the state change and the state backup. The backup loses
  // its backup fields and gets operation "backup".
  p.state_backup = state;
  EXPECT_EQ(json::Marshal(MapPreview(p), json::WriteOptions::Compact(false)).value(),
            R"({"revision_token":"r","model_config":{"version":1},"fragments":[{"agent":"claude","role":"config",)"
            R"("path":"/s.json","format":"json","content":"<redacted-api-key>"}],"files":[{"agent":"opencode",)"
            R"("mode":"merge","path":"/oc/opencode.json","role":"config","format":"json","operation":"create",)"
            R"("backup_required":true,"backup_pattern":"/oc/opencode.jsonc.bak-<timestamp>-<random>",)"
            R"("backup_sensitive":true,"preserves":["a","b"],"warning":"migration"}],"managed_config_drift":true,)"
            R"("drifted_agents":["opencode"],"managed_collisions":[{"agent":"opencode","path":"/provider/korvex-router",)"
            R"("type":"fixed_managed_path","action":"replace"}],"requires_codex_auth_approval":true,)"
            R"("state_change":{"path":"/a/last-applied-model-config.json","role":"state","format":"json",)"
            R"("operation":"replace","backup_required":true,)"
            R"("backup_pattern":"/a/last-applied-model-config.json.bak-<timestamp>-<random>","backup_sensitive":true,)"
            R"("warning":"bw"},"state_backup":{"path":"/a/last-applied-model-config.json","role":"state",)"
            R"("format":"json","operation":"backup"}})");
}

}  // namespace
}  // namespace korvex::app
