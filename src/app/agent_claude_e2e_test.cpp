// Claude Code settings that send its requests to another provider, through
// the manager binary against the stand-in router: refused at preview and
// write with nothing written, shown by detection, and still cleaned up.
// Where the real Claude Code is installed, its model request reaches the
// router with the written key.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "app/agent_params.h"
#include "app/agent_write_e2e_for_tests.h"
#include "app/real_agent_for_tests.h"
#include "json/decode.h"
#include "platform/environment.h"
#include "platform/subprocess.h"
#include "platform/target.h"

namespace korvex::app {
namespace {

constexpr const char* kClaudeDoc =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})";
constexpr const char* kConfigInvalid =
    R"({"id":"q","error":{"code":"CONFIG_INVALID","message":"Agent configuration is invalid"}})";

struct DetectLine {
  AgentDetectResult result;
  static json::Fields JsonFields() { return {json::Field<&DetectLine::result>("result")}; }
};

class AgentClaudeE2ETest : public AgentWriteE2ETest {
 protected:
  void SetUp() override {
    AgentWriteE2ETest::SetUp();
    agents_ = R"(["claude"])";
    doc_ = kClaudeDoc;
  }
  std::string Settings() const { return P("claude/settings.json"); }
  AgentState ClaudeState() {
    const std::string line = Ask("agent.detect", "{}");
    DetectLine d;
    EXPECT_FALSE(json::DecodeLenient(line, &d)) << line;
    d.result.agents.resize(3);
    return d.result.agents[0];
  }
  // The reasons of the settings file as detection lists them.
  static std::vector<std::string> Reasons(const AgentState& s) {
    auto files = s.recovery.files.value_or(std::vector<AgentRecoveryFileState>{});
    return files.empty() ? std::vector<std::string>{"no file listed"} : files[0].reasons;
  }
  std::string PreviewAndWrite(const std::string& catalog, bool drift = false) {
    const std::string preview = Preview(catalog);
    const std::string token = Between(preview, R"("revision_token":")", '"');
    EXPECT_FALSE(token.empty()) << preview;
    return Ask("agent.write", WriteParams(catalog, token, drift, false), "w");
  }
};

// Each switch, with values Claude Code reads as on: refused before
// anything is written, detected as a valid file that is not configured.
TEST_F(AgentClaudeE2ETest, ProviderSwitchesAreRefusedAndShown) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  // A write previewed before the switch was added still carries a token.
  const std::string preview = Preview(catalog);
  const std::string token = Between(preview, R"("revision_token":")", '"');
  ASSERT_FALSE(token.empty()) << preview;
  const char* const cases[] = {
      R"("CLAUDE_CODE_USE_BEDROCK":"1","AWS_REGION":"us-east-1")",
      R"("CLAUDE_CODE_USE_VERTEX":"true","CLOUD_ML_REGION":"global","ANTHROPIC_VERTEX_PROJECT_ID":"p")",
      R"("CLAUDE_CODE_USE_FOUNDRY":" Yes ")",
      R"("CLAUDE_CODE_USE_ANTHROPIC_AWS":"ON")",
      R"("CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD":1)",
      R"("CLAUDE_CODE_USE_MANTLE":true)",
  };
  for (const char* members : cases) {
    SCOPED_TRACE(members);
    const std::string content = std::string(R"({"theme":"dark","env":{"MY_VAR":"x",)") + members + "}}\n";
    Put(Settings(), content);
    AgentState s = ClaudeState();
    EXPECT_FALSE(s.configured);
    EXPECT_FALSE(s.invalid);
    EXPECT_EQ(Reasons(s), std::vector<std::string>{"unsupported_structure"});
    EXPECT_EQ(Preview(catalog), kConfigInvalid);
    EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false, false)), kConfigInvalid);
    EXPECT_EQ(Read(Settings()), content);
    EXPECT_FALSE(fs::exists(fs::u8path(State("last-applied-model-config.json"))));
  }
  EXPECT_EQ(Finish().err, "");
}

// Values that leave Claude Code on the router: the write goes ahead and
// keeps the user's own variables, the switch and the key included.
TEST_F(AgentClaudeE2ETest, SwitchesThatAreOffAreWritten) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  const char* const values[] = {R"("0")", R"("")", R"("false")", R"("no")", R"("2")", "0", "null", R"(["1","1"])"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    Seed();
    const std::string switched = std::string(R"("CLAUDE_CODE_USE_BEDROCK":)") + value;
    Put(Settings(), R"({"env":{"ANTHROPIC_API_KEY":"sk-own",)" + switched + R"(,"CLAUDE_CODE_USE_GATEWAY":"1"}})");
    EXPECT_TRUE(Reasons(ClaudeState()).empty());
    const std::string written = PreviewAndWrite(catalog);
    EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
    std::string content = Read(Settings());
    std::erase_if(content, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_NE(content.find(kKey), std::string::npos) << content;
    EXPECT_NE(content.find(R"("ANTHROPIC_API_KEY":"sk-own")"), std::string::npos) << content;
    EXPECT_NE(content.find(switched), std::string::npos) << content;
    EXPECT_TRUE(ClaudeState().configured);
  }
  EXPECT_EQ(Finish().err, "");
}

// A switch turned on by hand after a write keeps the cleanup open: it takes
// out what the manager wrote and leaves the user's settings.
TEST_F(AgentClaudeE2ETest, CleanupStillWorksOnASwitchedFile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string written = PreviewAndWrite(Catalog());
  ASSERT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  std::string content = Read(Settings());
  const std::string env = R"("env": {)";
  ASSERT_NE(content.find(env), std::string::npos) << content;
  content.insert(content.find(env) + env.size(), R"("CLAUDE_CODE_USE_VERTEX": "1", )");
  Put(Settings(), content);
  AgentState s = ClaudeState();
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"unsupported_structure"});
  EXPECT_TRUE(s.cleanup.managed);
  EXPECT_TRUE(s.cleanup.available) << s.cleanup.reason;
  const std::string token = CleanupToken("claude");
  ASSERT_FALSE(token.empty());
  const std::string cleaned = Ask("agent.cleanup.write", R"({"agent":"claude","revision_token":")" + token +
                                                             R"(","approve_managed_overwrite":true})");
  EXPECT_NE(cleaned.find(R"("success":true)"), std::string::npos) << cleaned;
  EXPECT_EQ(Read(Settings()), "{\"env\":{\"CLAUDE_CODE_USE_VERTEX\":\"1\"},\"theme\":\"dark\"}\n");
  EXPECT_EQ(Finish().err, "");
}

// The Claude Code program that scripts/install-deps.sh installs.
std::string ClaudeBinary() {
  if (auto set = platform::GetEnv("KORVEX_TEST_CLAUDE_CODE"); set && !set->empty()) return *set;
  auto home = platform::GetEnv("HOME");
  if (!home) return "";
  return path::native::Join({*home, ".cache", "korvex-claude-code", "2.1.349", "node_modules", ".bin", "claude"});
}

TEST_F(AgentClaudeE2ETest, RealClaudeCodeSendsItsRequestWithTheWrittenKey) {
  if (platform::kWindows) GTEST_SKIP() << "Claude Code runs on the Linux side only";
  const std::string claude = ClaudeBinary();
  if (!fs::exists(fs::u8path(claude))) GTEST_SKIP() << "Claude Code is not installed at " << claude;
  Script(std::string(kOneModelScript) + "log_auth=1\n");
  Put(Settings(), R"({"theme":"dark","env":{"MY_VAR":"x","CLAUDE_CODE_USE_BEDROCK":"0","NO_PROXY":"*"}})");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string written = PreviewAndWrite(Catalog());
  ASSERT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  Finish();

  // Nothing of the machine's own Claude Code or Anthropic settings, and no
  // traffic but the model request.
  std::vector<std::string> env = platform::Environ();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("HOME=") || e.starts_with("XDG_") || e.starts_with("CLAUDE") || e.starts_with("ANTHROPIC") ||
           e.starts_with("AWS_") || e.starts_with("CLOUD_ML") || e.starts_with("GOOGLE_");
  });
  for (const std::string& e :
       {"HOME=" + P("home"), "CLAUDE_CONFIG_DIR=" + P("claude"), std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"),
        std::string("DISABLE_AUTOUPDATER=1"), std::string("DISABLE_TELEMETRY=1"),
        std::string("DISABLE_ERROR_REPORTING=1")}) {
    env.push_back(e);
  }
  fs::create_directories(fs::u8path(P("home")));
  fs::create_directories(fs::u8path(P("work")));
  platform::SpawnOptions o;
  o.program = claude;
  o.args = {claude, "-p", "hi"};
  o.env = env;
  o.dir = P("work");
  o.stdin_spec = platform::StdioSpec::Null();
  // Bounded: a Claude Code that waits for something else is ended.
  const std::string line = RunUntilRequest(
      o, [this] { return LogsBelow({P("state")}); }, " POST /v1/messages", std::chrono::minutes(3));
  ASSERT_FALSE(line.empty()) << "no model request reached the router";
  EXPECT_NE(line.find(std::string(" auth=Bearer ") + kKey), std::string::npos) << line;
}

}  // namespace
}  // namespace korvex::app
