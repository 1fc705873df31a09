// agent.detect through the manager binary over fixture trees of the three
// agents, pointed at by the agents' own location variables (under Wine the
// home directory is always the prefix's own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/agent_params.h"
#include "app/manager_child_for_tests.h"
#include "json/decode.h"
#include "platform/file.h"
#include "platform/process.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

// One reply line from the manager: the request id and the decoded agent.detect result, bound to
// the JSON members "id" and "result".
struct DetectLine {
  std::string id;
  AgentDetectResult result;
  static json::Fields JsonFields() {
    return {json::Field<&DetectLine::id>("id"), json::Field<&DetectLine::result>("result")};
  }
};

// Quotes s as a JSON string by escaping only backslash and double quote, so a path C:\a becomes
// "C:\\a".
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Writes the file whole, truncating any old content, after creating its parent directories.
void Put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class AgentDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = BinPath("korvex-router-manager");
    if (manager_.empty()) GTEST_SKIP() << "KORVEX_TEST_BIN_DIR is not set";
    // The process id keeps concurrent runs apart, and remove_all clears anything left by an
    // earlier run that had the same id.
    root_ = fs::temp_directory_path() / ("korvex-agent-detect-" + std::to_string(platform::CurrentProcessId()));
    fs::remove_all(root_);
    // The parent's environment plus the manager's state, log and data locations and each agent's
    // location variable, all under root_, so every agent's files are looked for inside the fixture
    // tree.
    env_ = platform::Environ();
    env_.push_back("KORVEX_ROUTER_STATE_DIR=" + (root_ / "state").string());
    env_.push_back("KORVEX_ROUTER_LOG_PATH=" + (root_ / "state" / "korvex-router.log").string());
    env_.push_back("KORVEX_ROUTER_DESKTOP_DATA_DIR=" + (root_ / "data").string());
    env_.push_back("CLAUDE_CONFIG_DIR=" + (root_ / "claude").string());
    // OPENCODE_CONFIG names a file rather than a directory, and its .jsonc extension is what the
    // first test expects reported as the format.
    env_.push_back("OPENCODE_CONFIG=" + (root_ / "oc" / "my.jsonc").string());
    env_.push_back("CODEX_HOME=" + (root_ / "codex").string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Starts a fresh manager for each call, sends one agent.detect request and waits for the child
  // to finish; the exit code must be 0 and exactly three states must come back, and the resize
  // keeps states[0..2] indexable even when that count check fails.
  std::vector<AgentState> Detect() {
    auto c = Child::Start(manager_, {"serve"}, env_);
    if (!c) return {};
    c->Send("{\"id\":\"1\",\"method\":\"agent.detect\"}\n");
    Finished f = c->Finish();
    EXPECT_EQ(f.code, 0);
    DetectLine line;
    // DecodeLenient returns an error on failure, so false means the line decoded; otherwise the
    // raw output is printed.
    EXPECT_FALSE(json::DecodeLenient(f.out, &line)) << f.out;
    EXPECT_EQ(line.result.agents.size(), 3u) << f.out;
    line.result.agents.resize(3);
    return line.result.agents;
  }
  std::string manager_;
  fs::path root_;
  std::vector<std::string> env_;
};

TEST_F(AgentDetectTest, FixtureTreesPerAgent) {
  // Nothing there yet.
  auto states = Detect();
  // The three agent states come back in this fixed order.
  EXPECT_EQ(states[0].agent, "claude");
  EXPECT_EQ(states[1].agent, "opencode");
  EXPECT_EQ(states[2].agent, "codex");
  // With CLAUDE_CONFIG_DIR set, the config path is settings.json inside that directory.
  EXPECT_EQ(states[0].path, (root_ / "claude" / "settings.json").string());
  EXPECT_EQ(states[1].format, "jsonc");
  // With no file and no parent directory yet, each agent reports missing, recovery refused for
  // parent_unavailable, and cleanup not_managed.
  for (const AgentState& s : states) {
    EXPECT_FALSE(s.exists) << s.agent;
    EXPECT_EQ(s.recovery.reasons, std::vector<std::string>{"parent_unavailable"}) << s.agent;
    EXPECT_EQ(s.cleanup.reason, "not_managed");
  }

  // Valid JSON whose env member is a string instead of an object: it parses, so it is not invalid,
  // but recovery reports unsupported_structure.
  Put(root_ / "claude" / "settings.json", R"({"env":"x"})");
  // JSONC with a comment and trailing commas that already points at the router provider: read as
  // configured with no recovery reasons.
  Put(root_ / "oc" / "my.jsonc",
      "// managed\n{\"model\": \"korvex-router/m\", \"provider\": {\"korvex-router\": {\"npm\": "
      "\"@ai-sdk/openai-compatible\", \"name\": \"VelmorantRouter\", \"options\": {\"baseURL\": "
      "\"http://127.0.0.1:19099/v1\", \"apiKey\": \"k\"}, \"models\": {\"m\": {},},},},}\n");
  // A TOML table header of 200,000 dotted segments followed by one key; the manager reports it
  // invalid with syntax_invalid while still eligible for recovery.
  std::string deep = "[";
  for (int i = 0; i < 199'999; ++i) deep += "a.";
  Put(root_ / "codex" / "config.toml", deep + "a]\nx = 1\n");
  states = Detect();
  EXPECT_TRUE(states[0].exists);
  EXPECT_FALSE(states[0].invalid);
  EXPECT_EQ(states[0].recovery.reasons, std::vector<std::string>{"unsupported_structure"});
  EXPECT_TRUE(states[1].configured);
  EXPECT_TRUE(states[1].recovery.reasons.empty());
  EXPECT_TRUE(states[2].invalid);
  EXPECT_TRUE(states[2].recovery.eligible);
  EXPECT_EQ(states[2].recovery.reasons, std::vector<std::string>{"syntax_invalid"});

  // A last-applied record of Claude Code under the key file makes its
  // cleanup available.
  const fs::path state = root_ / "data" / "agent-transactions";
  // The record names the key file's generation in its key_generation member.
  const std::string generation = "0123456789abcdef0123456789abcdef";
  Put(state / "token-signing-key.json", R"({"version":1,"generation":")" + generation +
                                            R"(","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})" "\n");
  // The record lists only the first agent's settings file, so cleanup turns managed and available
  // for that agent alone while the other two stay not_managed.
  Put(state / "last-applied-model-config.json",
      R"({"agents":{"claude":{"files":[{"path":)" + JsonText((root_ / "claude" / "settings.json").string()) +
          R"(,"revision_mac":"x","role":"config"}],"model_config":{"x":1},"owned_paths":["env.A"]}},)"
          R"("key_generation":")" + generation + R"(","version":1})");
  // Both state files are restricted to their owner before detection reads them; ProtectPrivateFile
  // returns an error on failure, which stops the test.
  for (const char* name : {"token-signing-key.json", "last-applied-model-config.json"}) {
    ASSERT_FALSE(platform::ProtectPrivateFile((state / name).string()));
  }
  states = Detect();
  EXPECT_TRUE(states[0].cleanup.managed);
  EXPECT_TRUE(states[0].cleanup.available);
  EXPECT_EQ(states[0].cleanup.reason, "");
  EXPECT_EQ(states[1].cleanup.reason, "not_managed");
  EXPECT_EQ(states[2].cleanup.reason, "not_managed");
}

// Any member in params is refused with this exact INVALID_PARAMS line.
TEST_F(AgentDetectTest, ParametersAreRefused) {
  auto c = Child::Start(manager_, {"serve"}, env_);
  ASSERT_TRUE(c);
  c->Send("{\"id\":\"1\",\"method\":\"agent.detect\",\"params\":{\"x\":1}}\n");
  Finished f = c->Finish();
  EXPECT_EQ(f.out, "{\"id\":\"1\",\"error\":{\"code\":\"INVALID_PARAMS\",\"message\":\"invalid method parameters\"}}\n");
}

}  // namespace
}  // namespace korvex::app
