/*
 * Checks the parameter and result helpers through table-driven cases. The cases cover the order in
 * which list checks refuse input, the strict decoder combined with ValidateAgentConfig, null
 * versus false approvals, URL building, and the JSON the result records produce. Tables compare
 * error messages as strings, with the empty string meaning success, so any change to a message
 * text breaks them.
 */
#include "app/agent_params.h"

#include <gtest/gtest.h>

#include "json/encode.h"
#include "protocol/server.h"

namespace korvex::app {
namespace {

// Maps no error to "", which lets the tables hold the expected message directly.
std::string Message(const std::optional<protocol::Error>& err) { return err ? err->message : ""; }

TEST(AgentParamsTest, AgentListsKeepOrderAndRefuseInTheFixedOrder) {
  struct Case {
    std::vector<std::string> in;
    std::string error;
  };
  // The last two cases show the per-entry order: "Claude" fails as unsupported at the first entry,
  // while the second "claude" fails as a duplicate before "other" is reached.
  const std::vector<Case> cases = {
      {{"codex", "claude"}, ""},
      {{}, "at least one Agent must be selected"},
      {{"claude", "claude"}, "duplicate Agent selection"},
      {{"Claude", "claude", "claude"}, "unsupported Agent selection"},
      {{"claude", "claude", "other"}, "duplicate Agent selection"},
  };
  for (const Case& c : cases) {
    std::vector<agent::Kind> kinds;
    std::optional<protocol::Error> err = AgentKinds(c.in, kinds);
    EXPECT_EQ(Message(err), c.error) << ::testing::PrintToString(c.in);
    if (err) {
      // Every refusal must carry the INVALID_PARAMS code that InvalidParams sets.
      EXPECT_EQ(err->code, "INVALID_PARAMS");
    }
  }
  std::vector<agent::Kind> kinds;
  ASSERT_FALSE(AgentKinds({"codex", "claude"}, kinds));
  // Kinds follow the request order, codex before claude.
  EXPECT_EQ(kinds, (std::vector<agent::Kind>{agent::Kind::kCodex, agent::Kind::kClaude}));

  std::vector<agent::Kind> approved;
  EXPECT_FALSE(ApprovedAgents(std::nullopt, approved));
  // Absent and empty approvals both succeed.
  EXPECT_FALSE(ApprovedAgents(std::vector<std::string>{}, approved));
  EXPECT_EQ(Message(ApprovedAgents(std::vector<std::string>{"codex", "codex"}, approved)), "invalid rebuild approval");
  EXPECT_EQ(Message(ApprovedAgents(std::vector<std::string>{"x"}, approved)), "invalid rebuild approval");
  agent::Kind k;
  // Name matching is case-sensitive for cleanup and owner alike.
  EXPECT_EQ(Message(CleanupAgentKind("Claude", k)), "unsupported Agent cleanup selection");
  EXPECT_FALSE(CleanupAgentKind("opencode", k));
  // On success the parsed kind is written to k.
  EXPECT_EQ(k, agent::Kind::kOpenCode);
  EXPECT_EQ(Message(CheckOwner("Desktop")), "owner must be cli or desktop");
  EXPECT_FALSE(CheckOwner("cli"));
  EXPECT_FALSE(CheckOwner("desktop"));
}

TEST(AgentParamsTest, ConfigParamsThroughTheStrictDecoder) {
  struct Case {
    std::string params;
    std::string error;
  };
  // 6 bytes of {"a":" plus max − 8 x's plus 2 bytes of "} give exactly kMaxModelConfigBytes, the
  // largest accepted document.
  const std::string big = "{\"a\":\"" + std::string(kMaxModelConfigBytes - 8, 'x') + "\"}";
  const std::vector<Case> cases = {
      {R"({"agents":["claude"],"catalog_token":"t","model_config":  {}  })", ""},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":{},"modes":{}})", ""},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":)" + big + "}", ""},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":)" + big.substr(0, big.size() - 2) + "x\"}}",
       "model_config must be a bounded JSON object"},
      {R"({"agents":["claude"],"catalog_token":"   ","model_config":{}})", "catalog_token is required"},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":[]})", "model_config must be a bounded JSON object"},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":null})",
       "model_config must be a bounded JSON object"},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":"x"})", "model_config must be a bounded JSON object"},
      {R"({"agents":["claude"],"catalog_token":"t"})", "model_config must be a bounded JSON object"},
      {R"({"agents":[],"catalog_token":"   "})", "at least one Agent must be selected"},
      {R"({"agents":["claude"],"agents":["codex"],"catalog_token":"t","model_config":{}})",
       "invalid method parameters"},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":{},"x":1})", "invalid method parameters"},
  };
  for (const Case& c : cases) {
    AgentConfigParams params;
    std::vector<agent::Kind> kinds;
    EXPECT_EQ(Message(DecodeAgentConfigParams(c.params, params, kinds)), c.error) << c.params.substr(0, 120);
  }
  AgentConfigParams params;
  std::vector<agent::Kind> kinds;
  // Decoding succeeds despite "Merge" because DecodeAgentConfigParams never checks modes;
  // AgentModes then refuses the capitalised value.
  ASSERT_FALSE(DecodeAgentConfigParams(R"({"agents":["claude"],"catalog_token":"t","model_config":{},)"
                                       R"("modes":{"claude":"Merge"}})",
                                       params, kinds));
  std::map<agent::Kind, agent::ConfigMode> modes;
  EXPECT_EQ(Message(AgentModes(params.modes, modes)), "unsupported Agent mode");
  EXPECT_EQ(Message(AgentModes(std::map<std::string, std::string>{{"x", "merge"}}, modes)), "unsupported Agent mode");
  ASSERT_FALSE(AgentModes(std::map<std::string, std::string>{{"codex", "rebuild"}}, modes));
  EXPECT_EQ(modes.at(agent::Kind::kCodex), agent::ConfigMode::kRebuild);
  // modes still holds codex from the call above, and the empty map clears it.
  ASSERT_FALSE(AgentModes(std::map<std::string, std::string>{}, modes));
  EXPECT_TRUE(modes.empty());
}

TEST(AgentParamsTest, WriteParamsKeepApprovalsAbsentWhenNull) {
  AgentWriteParams p;
  // null for approve_managed_overwrite leaves it absent, while false is kept as a value.
  ASSERT_FALSE(protocol::DecodeParams(R"({"agents":["claude"],"approve_managed_overwrite":null,)"
                                      R"("approve_codex_auth_change":false,"api_key":"k"})",
                                      p));
  EXPECT_FALSE(p.approve_managed_overwrite.has_value());
  ASSERT_TRUE(p.approve_codex_auth_change.has_value());
  EXPECT_FALSE(*p.approve_codex_auth_change);
  // A missing member also stays absent.
  EXPECT_FALSE(p.approve_rebuild.has_value());
}

TEST(AgentParamsTest, ApiUrl) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:19099", "http://127.0.0.1:19099/v1"},
      {"http://127.0.0.1:19099/", "http://127.0.0.1:19099/v1"},
      {"http://[::1]:19099/x/y", "http://[::1]:19099/v1"},
      {"http://h:1?x=/", "http://h:1/v1?x="},
      {"http://h:1#f", "http://h:1/v1#f"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = AgentAPIURL(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A space in the host makes parsing fail, so no URL is returned.
  EXPECT_FALSE(AgentAPIURL("http://h :1").ok());
}

TEST(AgentParamsTest, ResultsWriteEmptyListsNullsAndOmissionsAsTheWireNeeds) {
  AgentPreviewResult preview;
  preview.model_config.text = "{ \"a\" : \"<b>\" }";
  // The raw model_config is re-encoded compactly with '<' and '>' escaped, empty lists appear as
  // [], and the nullopt state effects are left out.
  EXPECT_EQ(*json::Marshal(preview),
            R"({"revision_token":"","model_config":{"a":"\u003cb\u003e"},"fragments":[],"files":[],)"
            R"("managed_config_drift":false,"drifted_agents":[],"managed_collisions":[],)"
            R"("requires_codex_auth_approval":false})");
  AgentModelsResult models;
  models.preset.model_config.text = "{}";
  // opencode is inserted first, yet claude is written first because of map order.
  models.preset.unavailable_agents["opencode"] = {"MODEL_NOT_AVAILABLE", {"m"}};
  models.preset.unavailable_agents["claude"] = {"MODEL_NOT_AVAILABLE", {}};
  EXPECT_EQ(*json::Marshal(models),
            R"({"models":[],"catalog_token":"","router_base_url":"","api_base_url":"",)"
            R"("existing":{"model_config":null,"unavailable_models":null,"drifted_agents":null},)"
            R"("preset":{"model_config":{},"unavailable_agents":{"claude":{"code":"MODEL_NOT_AVAILABLE","models":[]},)"
            R"("opencode":{"code":"MODEL_NOT_AVAILABLE","models":["m"]}}}})");
  AgentState state;
  state.agent = "claude";
  // A default recovery writes files as null and omits the empty reasons.
  EXPECT_NE(json::Marshal(state)->find(R"("recovery":{"eligible":false,"files":null})"), std::string::npos);
  AgentRenderResult bad;
  bad.model_config.text = "{";
  // An unparseable raw value makes the whole marshal fail.
  EXPECT_FALSE(json::Marshal(bad).ok());
}

TEST(AgentParamsTest, WriteResultCarriesOnlyTheProtocolsFields) {
  agent::WriteResult r;
  r.transaction_id = "t";
  agent::AgentWriteStatus ok;
  ok.agent = "claude";
  ok.success = true;
  // The per-file status, rollback_backups and rolled_back are set here but must not appear in the
  // output.
  ok.files.push_back({"/c/settings.json", "replace", "/c/b", "", true, false});
  ok.changed = {"/c/settings.json"};
  ok.backups = {"/c/b"};
  ok.rollback_backups = {"/c/r"};
  ok.rolled_back = true;
  r.agents.push_back(ok);
  agent::AgentWriteStatus failed;
  failed.agent = "codex";
  failed.error_code = "WRITE_FAILED";
  r.agents.push_back(failed);
  // Only state_change is set, so state_backup is omitted; the effect gains role "state" and format
  // "json".
  r.state_change = agent::FileWriteStatus{"/s/last-applied-model-config.json", "create", "", "", false, false};
  // The failed codex entry shows empty changed and backups omitted and success written as false.
  EXPECT_EQ(*json::Marshal(MapWrite(r)),
            R"({"transaction_id":"t","agents":[{"agent":"claude","success":true,"changed":["/c/settings.json"],)"
            R"("backups":["/c/b"]},{"agent":"codex","success":false,"error_code":"WRITE_FAILED"}],)"
            R"("state_change":{"path":"/s/last-applied-model-config.json","role":"state","format":"json",)"
            R"("operation":"create"}})");
}

}  // namespace
}  // namespace korvex::app
