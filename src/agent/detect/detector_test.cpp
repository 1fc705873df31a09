/*
 * Exercises the agent-file detector by running Detector::Detect against a temporary directory that
 * serves as the home directory. Put writes agent files there, and the environment is a lookup
 * built from a plain map. Each AgentState is folded by Summarize into existence, configured,
 * invalid, migratable, recovery eligibility and reasons, then compared with tables of expected
 * outcomes. The fixture's path helpers give each agent's default file under that root, so cases
 * rewrite or remove those files before every Detect. ClaudePaths, OpenCodeFormat and
 * ValidCodexModelSettings are also checked directly.
 */
#include "agent/detect/detector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/codex/toml.h"
#include "agent/files/temp_dir_for_tests.h"
#include "base/path.h"
#include "platform/target.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace korvex::agent {
namespace {

using testing::TempDir;

// A Codex config.toml that counts as configured when paired with kAPILogin; the context-window
// cases prepend one line to it.
constexpr const char* kCodexConfigured =
    "cli_auth_credentials_store = \"file\"\nmodel = \"m\"\nmodel_provider = \"korvex-router\"\n\n"
    "[model_providers]\n  [model_providers.korvex-router]\n    base_url = \"http://127.0.0.1:19099/v1\"\n"
    "    name = \"VelmorantRouter\"\n    requires_openai_auth = true\n    wire_api = \"responses\"\n";
// An auth.json with an API-key auth_mode; the "no api login" case shows that the key alone,
// without auth_mode, leaves Codex unconfigured.
constexpr const char* kAPILogin = R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})";
// Claude settings with every env member that configured needs; ClaudeAndOpenCodeConfiguredRules
// edits one member at a time, and ClaudeProviderSwitches cuts the two closing braces so it can add
// members inside env.
constexpr const char* kClaudeConfigured =
    R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":"m",)"
    R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"m","ANTHROPIC_DEFAULT_SONNET_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":"m"}})";
// OpenCode document with the managed provider; cases splice text before its provider key or insert
// root members at index 1, just after the opening brace.
constexpr const char* kOpenCodeConfigured =
    R"({"model":"korvex-router/m","provider":{"korvex-router":{"npm":"@ai-sdk/openai-compatible",)"
    R"("name":"VelmorantRouter","options":{"baseURL":"http://127.0.0.1:19099/v1","apiKey":"k"},"models":{"m":{}}}}})";

// Comparable projection of an AgentState, so each case states its whole expectation as one brace
// list in this field order.
struct Summary {
  bool exists = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;
  bool eligible = false;
  std::vector<std::string> reasons;
  // Defaulted equality compares reasons element by element, so their order matters too.
  bool operator==(const Summary&) const = default;
};

// gtest calls this PrintTo to show a Summary readably in failure messages.
void PrintTo(const Summary& s, std::ostream* os) {
  *os << "{exists " << s.exists << " configured " << s.configured << " invalid " << s.invalid << " migratable "
      << s.migratable << " eligible " << s.eligible << " reasons";
  for (const auto& r : s.reasons) *os << " " << r;
  *os << "}";
}

// Takes the agent-level recovery reasons only; tests that check per-file reasons collect path and
// reasons pairs from recovery.files instead.
Summary Summarize(const AgentState& s) {
  return {s.exists, s.configured, s.invalid, s.migratable, s.recovery.eligible, s.recovery.reasons};
}

class DetectorTest : public ::testing::Test {
 protected:
  // The three agents' files under the fixture's home, by their defaults.
  std::string Claude() const { return path::native::Join({dir_.root(), ".claude", "settings.json"}); }
  // The default name gives opencode.json; passing "opencode.jsonc", "config.json" or "n.txt"
  // reaches the other files of the same folder.
  std::string OpenCode(const char* name = "opencode.json") const {
    return path::native::Join({dir_.root(), ".config", "opencode", name});
  }
  std::string CodexConfig() const { return path::native::Join({dir_.root(), ".codex", "config.toml"}); }
  std::string CodexAuth() const { return path::native::Join({dir_.root(), ".codex", "auth.json"}); }
  // Creates missing parent folders first, so a case can write into a folder that an earlier
  // remove_all deleted.
  void Put(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(path::native::Dir(path));
    TempDir::Put(path, content);
  }
  // The lookup answers only names present in env and gives nullopt for any other, so the host's
  // own variables never reach the Detector.
  std::vector<AgentState> Detect(std::map<std::string, std::string> env = {}) {
    // The lambda captures env by value, so the lookup does not depend on the parameter's lifetime.
    Detector d(DetectorSettings{dir_.root(), [env](std::string_view name) -> std::optional<std::string> {
                                  auto it = env.find(std::string(name));
                                  if (it == env.end()) return std::nullopt;
                                  return it->second;
                                }});
    auto states = d.Detect();
    EXPECT_TRUE(states.ok());
    // On failure three default states come back, so callers' indexing [0] to [2] stays in range
    // while the EXPECT records the error.
    return states.ok() ? *states : std::vector<AgentState>(3);
  }
  TempDir dir_;
};

// In an empty home none of .claude, .config/opencode or .codex exists, so every agent reports
// parent_unavailable, yet writable and detected stay true.
TEST_F(DetectorTest, MissingFilesAndDefaults) {
  auto states = Detect();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].agent, "claude");
  EXPECT_EQ(states[0].name, "Claude Code");
  EXPECT_EQ(states[0].path, Claude());
  EXPECT_EQ(states[1].path, OpenCode());
  EXPECT_EQ(states[1].format, "json");
  EXPECT_EQ(states[2].path, CodexConfig());
  EXPECT_EQ(states[2].auth_path, CodexAuth());
  for (const AgentState& s : states) {
    EXPECT_EQ(Summarize(s), (Summary{false, false, false, false, false, {"parent_unavailable"}})) << s.agent;
    EXPECT_TRUE(s.writable) << s.agent;
    EXPECT_TRUE(s.detected);
  }
  // Codex lists two recovery files, config first and auth second, and the missing .codex folder is
  // reported on auth as well.
  ASSERT_EQ(states[2].recovery.files.size(), 2u);
  EXPECT_EQ(states[2].recovery.files[1].role, "auth");
  EXPECT_EQ(states[2].recovery.files[1].reasons, std::vector<std::string>{"parent_unavailable"});
}

// The same bytes go to both Claude's and OpenCode's file, to show where the two agents judge a
// document differently.
TEST_F(DetectorTest, JsonFilesByContent) {
  struct Case {
    const char* content;
    Summary claude;
    Summary opencode;
  };
  // One byte over files::kMaxConfigBytes, which yields oversized rather than a parse result.
  const std::string big(files::kMaxConfigBytes + 1, ' ');
  // Inserts "other":5, before the managed provider's key, giving a provider entry that is no
  // object beside the managed one.
  const std::string configured_beside =
      std::string(kOpenCodeConfigured).replace(std::string_view(kOpenCodeConfigured).find("\"korvex-router\":{"), 0,
                                               R"("other":5,)");
  // In every table here recovery is eligible exactly when the reason is syntax_invalid;
  // unsupported_structure and oversized leave it false.
  const std::vector<Case> cases = {
      {"{}", {true, false, false, false, false, {}}, {true, false, false, false, false, {}}},
      {"{}{}", {true, false, true, false, true, {"syntax_invalid"}}, {true, false, true, false, true, {"syntax_invalid"}}},
      {"[1]", {true, false, true, false, false, {"unsupported_structure"}},
       {true, false, true, false, false, {"unsupported_structure"}}},
      // A Claude env that is no object stops a write yet leaves the file
      // valid; an OpenCode provider that is no object makes it invalid.
      {R"({"env":"x","provider":"x"})", {true, false, false, false, false, {"unsupported_structure"}},
       {true, false, true, false, false, {"unsupported_structure"}}},
      {R"({"env":null,"provider":null})", {true, false, false, false, false, {"unsupported_structure"}},
       {true, false, false, false, false, {}}},
      // OpenCode stops at a provider entry that is no object, but for the
      // managed one, which the write replaces.
      {R"({"provider":{"other":null}})", {true, false, false, false, false, {}},
       {true, false, true, false, false, {"unsupported_structure"}}},
      {R"({"provider":{"korvex-router":"x"}})", {true, false, false, false, false, {}},
       {true, false, false, false, false, {}}},
      {kClaudeConfigured, {true, true, false, false, false, {}}, {true, false, false, false, false, {}}},
      {kOpenCodeConfigured, {true, false, false, false, false, {}}, {true, true, false, false, false, {}}},
      {configured_beside.c_str(), {true, false, false, false, false, {}},
       {true, false, true, false, false, {"unsupported_structure"}}},
      {big.c_str(), {true, false, true, false, false, {"oversized"}}, {true, false, true, false, false, {"oversized"}}},
      // One leading byte-order mark is skipped, as Claude Code and OpenCode
      // skip it; a second one is text.
      {"\xEF\xBB\xBF{}", {true, false, false, false, false, {}}, {true, false, false, false, false, {}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", {true, false, true, false, true, {"syntax_invalid"}},
       {true, false, true, false, true, {"syntax_invalid"}}},
  };
  // Each case writes both files afresh and runs a full Detect, checking Claude at index 0 and
  // OpenCode at index 1.
  for (const Case& c : cases) {
    Put(Claude(), c.content);
    Put(OpenCode(), c.content);
    auto states = Detect();
    EXPECT_EQ(Summarize(states[0]), c.claude) << std::string(c.content).substr(0, 60);
    EXPECT_EQ(Summarize(states[1]), c.opencode) << std::string(c.content).substr(0, 60);
  }
  // Deep nesting answers without overflowing the stack.
  Put(Claude(), std::string(2'000'000, '['));
  EXPECT_EQ(Summarize(Detect()[0]), (Summary{true, false, true, false, true, {"syntax_invalid"}}));
}

// Each case replaces the first match of from with to in a configured document and checks only
// configured.
TEST_F(DetectorTest, ClaudeAndOpenCodeConfiguredRules) {
  struct Case {
    std::string from;
    std::string to;
    bool configured;
  };
  const std::vector<Case> claude = {
      {"http://127.0.0.1:19099", "http://localhost:19099", false},
      {"http://127.0.0.1:19099", "http://127.0.0.1:19099/", true},
      {"\"ANTHROPIC_AUTH_TOKEN\":\"k\"", "\"ANTHROPIC_AUTH_TOKEN\":\"\"", false},
      {"\"ANTHROPIC_DEFAULT_OPUS_MODEL\":\"m\"", "\"ANTHROPIC_DEFAULT_OPUS_MODEL\":5", false},
  };
  for (const Case& c : claude) {
    std::string doc = kClaudeConfigured;
    // std::string::replace throws when find returns npos, so every from text must occur in the
    // document.
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    Put(Claude(), doc);
    EXPECT_EQ(Detect()[0].configured, c.configured) << doc;
  }
  // For OpenCode the model must name the managed provider, the display name may be the provider
  // key itself, /v1 takes no trailing slash, and the model list and package must match.
  const std::vector<Case> opencode = {
      {"\"korvex-router/m\"", "\"korvex-router/x\"", false},
      {"\"VelmorantRouter\"", "\"korvex-router\"", true},
      {"\"VelmorantRouter\"", "\"Other\"", false},
      {"/v1\"", "/v1/\"", false},
      {"\"models\":{\"m\":{}}", "\"models\":{}", false},
      {"@ai-sdk/openai-compatible", "other", false},
  };
  for (const Case& c : opencode) {
    std::string doc = kOpenCodeConfigured;
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    Put(OpenCode(), doc);
    EXPECT_EQ(Detect()[1].configured, c.configured) << doc;
  }
}

// A configured file that also switches Claude Code to another provider
// sends nothing to the router: never configured, and still a valid file.
TEST_F(DetectorTest, ClaudeProviderSwitches) {
  // Cutting the final two braces and adding a comma leaves env open, so a case's members land
  // inside env before "}}" closes it again.
  const std::string configured = kClaudeConfigured;
  const std::string open = configured.substr(0, configured.size() - 2) + ",";
  struct Case {
    std::string members;
    Summary claude;
  };
  // A switched file stays valid but gets unsupported_structure, which blocks a write and keeps it
  // from counting as configured.
  const Summary switched{true, false, false, false, false, {"unsupported_structure"}};
  const Summary untouched{true, true, false, false, false, {}};
  // Any value that reads as set switches, " On ", 1, true, "yes" or ["TRUE"]; "0" and "false" do
  // not, nor does the gateway variable with its own key.
  const std::vector<Case> cases = {
      {R"("CLAUDE_CODE_USE_BEDROCK":"1","AWS_REGION":"us-east-1")", switched},
      {R"("CLAUDE_CODE_USE_VERTEX":" On ","CLOUD_ML_REGION":"global")", switched},
      {R"("CLAUDE_CODE_USE_FOUNDRY":1)", switched},
      {R"("CLAUDE_CODE_USE_ANTHROPIC_AWS":true)", switched},
      {R"("CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD":"yes")", switched},
      {R"("CLAUDE_CODE_USE_MANTLE":["TRUE"])", switched},
      {R"("CLAUDE_CODE_USE_BEDROCK":"0","CLAUDE_CODE_USE_VERTEX":"false")", untouched},
      {R"("CLAUDE_CODE_USE_GATEWAY":"1","ANTHROPIC_API_KEY":"sk-own")", untouched},
  };
  for (const Case& c : cases) {
    Put(Claude(), open + c.members + "}}");
    EXPECT_EQ(Summarize(Detect()[0]), c.claude) << c.members;
  }
}

// With only opencode.jsonc present it is chosen with format jsonc, and its line comment and
// trailing comma parse.
TEST_F(DetectorTest, OpenCodeFileChoiceAndJsonc) {
  Put(OpenCode("opencode.jsonc"), "// mine\n{\"provider\": {},}\n");
  auto states = Detect();
  EXPECT_EQ(states[1].path, OpenCode("opencode.jsonc"));
  EXPECT_EQ(states[1].format, "jsonc");
  EXPECT_EQ(Summarize(states[1]), (Summary{true, false, false, false, false, {}}));
  // A string that never closes, holding an opening block comment, is syntax_invalid and eligible.
  Put(OpenCode("opencode.jsonc"), "{\"a\": \"/* open\n");
  EXPECT_EQ(Summarize(Detect()[1]), (Summary{true, false, true, false, true, {"syntax_invalid"}}));
  // Once both files exist, opencode.json is taken over the jsonc.
  Put(OpenCode(), "{}");
  EXPECT_EQ(Detect()[1].path, OpenCode());  // both: the .json file
  // The variable's path is used unchanged, existing or not.
  const std::string other = path::native::Join({dir_.root(), "o", "my.jsonc"});
  // OPENCODE_CONFIG names an absent file; it is still used, its format comes from its extension,
  // and path_overridden is set only while the variable is given.
  states = Detect({{"OPENCODE_CONFIG", other}});
  EXPECT_EQ(states[1].path, other);
  EXPECT_EQ(states[1].format, "jsonc");
  EXPECT_TRUE(states[1].path_overridden);
  EXPECT_FALSE(Detect()[1].path_overridden);
}

// An opencode.json is also read with comments, but its format stays json.
TEST_F(DetectorTest, OpenCodeJsonReadWithComments) {
  Put(OpenCode(), std::string("// mine\n") + kOpenCodeConfigured + " /* end */");
  auto states = Detect();
  EXPECT_EQ(states[1].format, "json");
  EXPECT_EQ(Summarize(states[1]), (Summary{true, true, false, false, false, {}}));
  std::string trailing = kOpenCodeConfigured;
  // The first "{}}}}" is the empty model entry and three closing braces; the replacement puts a
  // comma before each of the four closing braces, root included.
  trailing.replace(trailing.find("{}}}}"), 5, "{},},},},");
  Put(OpenCode(), trailing);
  EXPECT_TRUE(Detect()[1].configured);
  // A block comment that never closes makes the document syntax_invalid.
  Put(OpenCode(), std::string("/* open\n") + kOpenCodeConfigured);
  EXPECT_EQ(Summarize(Detect()[1]), (Summary{true, false, true, false, true, {"syntax_invalid"}}));
}

// Files OpenCode also reads that keep it off the router whatever a write
// does are shown after the file taken; the agent is never configured.
TEST_F(DetectorTest, OpenCodeFilesThatKeepTheRouterOut) {
  // The file that OPENCODE_CONFIG names in overridden cases, kept outside the opencode folder.
  const std::string named = path::native::Join({dir_.root(), "o", "named.json"});
  struct Case {
    const char* name;
    std::string json;   // the folder's opencode.json, "" for none
    std::string jsonc;  // the folder's opencode.jsonc, "" for none
    bool overridden;    // OPENCODE_CONFIG names a configured file
    bool configured;
    // Each listed file: its path and reasons.
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    // nullopt writes no config.json; an empty string writes an empty one, which the "config.json
    // empty" case needs.
    std::optional<std::string> legacy = std::nullopt;  // the folder's config.json
  };
  // A filter that enables only another provider, so the router stays out.
  const std::string filtered = R"({"enabled_providers":["other"]})";
  // The configured document with more root members.
  auto configured_with = [](const char* members) { return std::string(kOpenCodeConfigured).insert(1, members); };
  const std::string config_json = OpenCode("config.json");
  // Expected listing when config.json blocks: the chosen opencode.json without reasons, then
  // config.json with unsupported_structure.
  const std::vector<std::pair<std::string, std::vector<std::string>>> legacy_at_fault = {
      {OpenCode(), {}}, {config_json, {"unsupported_structure"}}};
  // Files are listed in the order file taken, then config.json, then opencode.jsonc, as the
  // "config.json and jsonc at fault" case shows.
  const std::vector<Case> cases = {
      {"a harmless jsonc beside", kOpenCodeConfigured, R"({"theme":"x","provider":{"other":{}}})", false, true,
       {{OpenCode(), {}}}},
      {"jsonc root model", kOpenCodeConfigured, R"({"model":"other/x"} // mine)", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"unsupported_structure"}}}},
      {"jsonc managed provider", kOpenCodeConfigured, R"({"provider":{"korvex-router":{},},})", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"unsupported_structure"}}}},
      {"jsonc unreadable as JSONC", kOpenCodeConfigured, "{\"a\": /* open", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"syntax_invalid"}}}},
      {"enabled without the router", R"({"enabled_providers":["other"],"model":"x"})", "", false, false,
       {{OpenCode(), {"unsupported_structure"}}}},
      {"enabled with the router", R"({"enabled_providers":["korvex-router"]})", "", false, false, {{OpenCode(), {}}}},
      {"disabled router", R"({"disabled_providers":["korvex-router"]})", "", false, false,
       {{OpenCode(), {"unsupported_structure"}}}},
      {"disabled others", R"({"disabled_providers":["other"]})", "", false, false, {{OpenCode(), {}}}},
      {"filter not a list", R"({"disabled_providers":"korvex-router"})", "", false, false,
       {{OpenCode(), {"unsupported_structure"}}}},
      {"filter in the jsonc", kOpenCodeConfigured, R"({"disabled_providers":["korvex-router"]})", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"unsupported_structure"}}}},
      // The named file wins over the folder's: only their filters count.
      {"named file over a folder model", R"({"model":"other/x"})", R"({"model":"other/y"})", true, true,
       {{named, {}}}},
      {"named file under folder filters", filtered, R"({"disabled_providers":["korvex-router"]})", true, false,
       {{named, {}}, {OpenCode(), {"unsupported_structure"}}, {OpenCode("opencode.jsonc"), {"unsupported_structure"}}}},
      // A substitution in a filter may name the router: only OpenCode knows.
      {"substituted disabled", configured_with(R"("disabled_providers":["{env:U_DIS}"],)"), "", false, false,
       {{OpenCode(), {"unsupported_structure"}}}},
      {"substituted enabled", configured_with(R"("enabled_providers":["korvex-router","{file:p}"],)"), "", false,
       false, {{OpenCode(), {"unsupported_structure"}}}},
      {"substituted environment beside the router",
       configured_with(R"("enabled_providers":["korvex-router","{env:MORE}"],)"), "", false, true,
       {{OpenCode(), {}}}},
      {"unclosed environment value beside the router",
       configured_with(R"("enabled_providers":["korvex-router","{env:MORE"],)"), "", false, false,
       {{OpenCode(), {"unsupported_structure"}}}},
      // A file's text goes in escaped: one more name beside the router's.
      {"file reference beside the router", configured_with(R"("enabled_providers":["korvex-router","{file:~/n.txt}"],)"),
       "", false, true, {{OpenCode(), {}}}},
      {"literal braces in a filter", configured_with(R"("disabled_providers":["{env}","{env:}"],)"), "", false, true,
       {{OpenCode(), {}}}},
      {"substitution outside the filters", configured_with(R"("theme":"{env:T}",)"), "", false, true,
       {{OpenCode(), {}}}},
      // config.json of the folder comes before every other file.
      {"config.json enables others", kOpenCodeConfigured, "", false, false, legacy_at_fault, filtered},
      {"config.json disables the router", kOpenCodeConfigured, "", false, false, legacy_at_fault,
       R"({"disabled_providers":["korvex-router"]})"},
      {"config.json substituted filter", kOpenCodeConfigured, "", false, false, legacy_at_fault,
       R"({"disabled_providers":["{env:U_DIS}"]})"},
      {"config.json provider text", kOpenCodeConfigured, "", false, false, legacy_at_fault, R"({"provider":"x"})"},
      {"config.json provider null", kOpenCodeConfigured, "", false, false, legacy_at_fault, R"({"provider":null})"},
      {"config.json no object", kOpenCodeConfigured, "", false, false, legacy_at_fault, "[1]"},
      {"config.json provider entry null", kOpenCodeConfigured, "", false, false, legacy_at_fault,
       R"({"provider":{"other":null}})"},
      {"config.json provider entry number", kOpenCodeConfigured, "", false, false, legacy_at_fault,
       R"({"provider":{"other":{},"korvex-router":5}})"},
      {"config.json managed provider text", kOpenCodeConfigured, "", false, false, legacy_at_fault,
       R"({"provider":{"korvex-router":"x"}})"},
      {"config.json empty provider entry", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}},
       R"({"provider":{"other":{}}})"},
      {"jsonc provider entry number", kOpenCodeConfigured, R"({"provider":{"other":5}})", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"unsupported_structure"}}}},
      {"jsonc of a byte-order mark alone", kOpenCodeConfigured, "\xEF\xBB\xBF", false, true, {{OpenCode(), {}}}},
      {"config.json of a byte-order mark alone", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}},
       "\xEF\xBB\xBF"},
      {"config.json of a byte-order mark and a line feed", kOpenCodeConfigured, "", false, false,
       {{OpenCode(), {}}, {config_json, {"syntax_invalid"}}}, "\xEF\xBB\xBF\n"},
      {"config.json after a byte-order mark", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}},
       "\xEF\xBB\xBF{\"theme\":\"x\"}"},
      {"config.json after two byte-order marks", kOpenCodeConfigured, "", false, false,
       {{OpenCode(), {}}, {config_json, {"syntax_invalid"}}}, "\xEF\xBB\xBF\xEF\xBB\xBF{\"theme\":\"x\"}"},
      {"jsonc after two byte-order marks", kOpenCodeConfigured, "\xEF\xBB\xBF\xEF\xBB\xBF{}", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"syntax_invalid"}}}},
      {"config.json file reference beside the router", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}},
       R"({"enabled_providers":["{file:n.txt}","korvex-router"]})"},
      {"config.json file reference to nothing", kOpenCodeConfigured, "", false, false, legacy_at_fault,
       R"({"enabled_providers":["korvex-router","{file:~/none.txt}"]})"},
      // An environment value that does not close runs on into the file.
      {"config.json unclosed environment value beside the router", kOpenCodeConfigured, "", false, false,
       legacy_at_fault, R"({"enabled_providers":["korvex-router","{env:MORE"]})"},
      {"jsonc unclosed environment value beside the router", kOpenCodeConfigured,
       R"({"enabled_providers":["korvex-router","{env:MORE"]})", false, false,
       {{OpenCode(), {}}, {OpenCode("opencode.jsonc"), {"unsupported_structure"}}}},
      {"config.json not JSON", kOpenCodeConfigured, "", false, false,
       {{OpenCode(), {}}, {config_json, {"syntax_invalid"}}}, "{\"a\": // open"},
      // OpenCode skips an empty file, not a blank one.
      {"config.json blank", kOpenCodeConfigured, "", false, false,
       {{OpenCode(), {}}, {config_json, {"syntax_invalid"}}}, " \n"},
      {"config.json root model", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}},
       "{\"model\": \"other/x\", // mine\n}"},
      {"config.json empty", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}}, ""},
      {"config.json filters that let the router in", kOpenCodeConfigured, "", false, true, {{OpenCode(), {}}},
       R"({"enabled_providers":["korvex-router","other"],"disabled_providers":["other"]})"},
      {"config.json and jsonc at fault", kOpenCodeConfigured, R"({"model":"other/x"})", false, false,
       {{OpenCode(), {}},
        {config_json, {"unsupported_structure"}},
        {OpenCode("opencode.jsonc"), {"unsupported_structure"}}},
       filtered},
      {"config.json under a lone jsonc", "", kOpenCodeConfigured, false, false,
       {{OpenCode("opencode.jsonc"), {}}, {config_json, {"unsupported_structure"}}}, filtered},
      {"config.json under a named file", R"({"model":"other/x"})", "", true, false,
       {{named, {}}, {config_json, {"unsupported_structure"}}}, filtered},
  };
  // Both n.txt files hold one name, the one at the root for {file:~/n.txt} and the folder's for
  // {file:n.txt}; none.txt is never written.
  Put(path::native::Join({dir_.root(), "n.txt"}), "other");
  for (const Case& c : cases) {
    // Removing the whole opencode folder clears every file of the previous case, so n.txt in it
    // must be written again.
    std::filesystem::remove_all(path::native::Dir(OpenCode()));
    Put(OpenCode("n.txt"), "other");
    if (!c.json.empty()) Put(OpenCode(), c.json);
    if (!c.jsonc.empty()) Put(OpenCode("opencode.jsonc"), c.jsonc);
    if (c.legacy) Put(config_json, *c.legacy);
    std::map<std::string, std::string> env;
    if (c.overridden) {
      // The named file holds the configured document, so it is the file taken and folder files
      // count only through their filters.
      Put(named, kOpenCodeConfigured);
      env["OPENCODE_CONFIG"] = named;
    }
    const AgentState s = Detect(env)[1];
    EXPECT_EQ(s.configured, c.configured) << c.name;
    // None of these cases makes the agent invalid; what blocks the router shows only as per-file
    // reasons.
    EXPECT_FALSE(s.invalid) << c.name;
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const RecoveryFileState& f : s.recovery.files) got.emplace_back(f.path, f.reasons);
    EXPECT_EQ(got, c.files) << c.name;
  }
}

// A config.json or opencode.jsonc that OpenCode cannot read as a file
// stops it (a FIFO holds it for good); a link to nothing it skips.
TEST_F(DetectorTest, OpenCodeFilesBesideThatAreNoRegularFile) {
  // Empty reasons mean the file beside is skipped: it is not listed and the agent stays
  // configured.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> reasons;  // none: not listed
  };
  namespace fs = std::filesystem;
  std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { fs::create_directories(p); }, {"non_regular"}},
  };
#ifndef _WIN32
  // Links, FIFOs and sockets are made only outside Windows; the folder case runs everywhere.
  const std::vector<Case> links = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, {"non_regular"}},
      {"a socket", [](const std::string& p) { ASSERT_TRUE(TempDir::PutSocket(p)); },
       {"non_regular"}},
      {"a link to a folder",
       [](const std::string& p) {
         fs::create_directories(p + ".d");
         fs::create_symlink(p + ".d", p);
       },
       {"non_regular"}},
      {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, {"non_regular"}},
      {"a link to itself", [](const std::string& p) { fs::create_symlink(p, p); }, {"unreadable"}},
      {"a link to nothing", [](const std::string& p) { fs::create_symlink(p + ".none", p); }, {}},
      {"a link to a harmless file",
       [](const std::string& p) {
         TempDir::Put(p + ".f", R"({"theme":"x"})");
         fs::create_symlink(p + ".f", p);
       },
       {}},
  };
  cases.insert(cases.end(), links.begin(), links.end());
#endif
  // The file written, and the one beside it. An opencode.json that is no
  // regular file leaves opencode.jsonc the one written.
  const std::pair<const char*, const char*> layouts[] = {
      {"opencode.json", "config.json"}, {"opencode.json", "opencode.jsonc"}, {"opencode.jsonc", "opencode.json"}};
  for (const auto& [written, beside] : layouts) {
    for (const Case& c : cases) {
      // A link to a regular opencode.json would make that file the one chosen, so this layout's
      // expectation of the jsonc cannot hold.
      if (std::string(written) == "opencode.jsonc" && std::string(c.name) == "a link to a harmless file") continue;
      SCOPED_TRACE(std::string(beside) + ": " + c.name);
      fs::remove_all(path::native::Dir(OpenCode()));
      Put(OpenCode(written), kOpenCodeConfigured);
      // ASSERT_NO_FATAL_FAILURE ends this case when make hit a fatal assertion, such as mkfifo
      // failing.
      ASSERT_NO_FATAL_FAILURE(c.make(OpenCode(beside)));
      const AgentState s = Detect()[1];
      std::vector<std::pair<std::string, std::vector<std::string>>> want = {{OpenCode(written), {}}};
      if (!c.reasons.empty()) want.emplace_back(OpenCode(beside), c.reasons);
      std::vector<std::pair<std::string, std::vector<std::string>>> got;
      for (const RecoveryFileState& f : s.recovery.files) got.emplace_back(f.path, f.reasons);
      EXPECT_EQ(got, want);
      // The agent is configured exactly when the file beside is not listed.
      EXPECT_EQ(s.configured, c.reasons.empty());
      EXPECT_FALSE(s.invalid);
      // No case here yields syntax_invalid, so recovery is never eligible.
      EXPECT_FALSE(s.recovery.eligible);
    }
  }
}

// Claude and Codex both point at the same folder c, and each keeps its own file names inside it.
TEST_F(DetectorTest, LocationVariables) {
  const std::string c = path::native::Join({dir_.root(), "c"});
  auto states = Detect({{"CLAUDE_CONFIG_DIR", c}, {"CODEX_HOME", c}});
  EXPECT_EQ(states[0].path, path::native::Join({c, "settings.json"}));
  EXPECT_EQ(states[2].path, path::native::Join({c, "config.toml"}));
  EXPECT_EQ(states[2].auth_path, path::native::Join({c, "auth.json"}));
  // ClaudePaths resolves ".." in the variable: "/a/../b" gives "/b/settings.json".
  EXPECT_EQ(ClaudePaths("h", platform::kWindows ? "C:\\a\\..\\b" : "/a/../b"),
            platform::kWindows ? "C:\\b\\settings.json" : "/b/settings.json");
  // The ".jsonc" test is case-sensitive and applies only to the last path element.
  EXPECT_EQ(OpenCodeFormat("x.JSONC"), "json");
  EXPECT_EQ(OpenCodeFormat("dir.jsonc/x"), "json");
}

TEST_F(DetectorTest, CodexByContent) {
  // An older layout with a custom provider aimed at the router; with a key-only auth it is
  // migratable, and the fifth root member "extra" stops that.
  const std::string legacy =
      "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\ndisable_response_storage = true\n[model_providers.custom]\n"
      "name = \"5ombrel\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> auth;
    Summary want;
  };
  // "no config, invalid auth" shows auth.json is still read and judged when config.toml is absent,
  // leaving exists false but invalid true.
  const std::vector<Case> cases = {
      {"configured", kCodexConfigured, kAPILogin, {true, true, false, false, false, {}}},
      {"no api login", kCodexConfigured, R"({"OPENAI_API_KEY":"k"})", {true, false, false, false, false, {}}},
      {"context window as integer", "model_context_window = 200000\n" + std::string(kCodexConfigured), kAPILogin,
       {true, true, false, false, false, {}}},
      {"context window as float", "model_context_window = 200000.0\n" + std::string(kCodexConfigured), kAPILogin,
       {true, false, false, false, false, {}}},
      {"legacy", legacy, R"({"OPENAI_API_KEY":"k"})", {true, false, false, true, false, {}}},
      {"legacy with a fifth member", legacy + "extra = 1\n", R"({"OPENAI_API_KEY":"k"})",
       {true, false, false, false, false, {}}},
      {"invalid toml", "a = ", kAPILogin, {true, false, true, false, true, {"syntax_invalid"}}},
      {"invalid auth", kCodexConfigured, "{", {true, false, true, false, true, {"syntax_invalid"}}},
      {"auth not an object", kCodexConfigured, "[]", {true, false, true, false, false, {"unsupported_structure"}}},
      {"auth after a byte-order mark", kCodexConfigured, "\xEF\xBB\xBF" + std::string(kAPILogin),
       {true, true, false, false, false, {}}},
      {"auth after two byte-order marks", kCodexConfigured, "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kAPILogin),
       {true, false, true, false, true, {"syntax_invalid"}}},
      {"no config, invalid auth", std::nullopt, "x", {false, false, true, false, true, {"syntax_invalid"}}},
  };
  for (const Case& c : cases) {
    // Removing .codex each time means an absent config or auth in a case leaves no file behind.
    std::filesystem::remove_all(path::native::Dir(CodexConfig()));
    if (c.config) Put(CodexConfig(), *c.config);
    if (c.auth) Put(CodexAuth(), *c.auth);
    EXPECT_EQ(Summarize(Detect()[2]), c.want) << c.name;
  }
}

// Each case decodes model = "m" plus one line; integer token limits pass, while floats, even whole
// ones like 200000.0, and an integer reasoning effort fail.
TEST(ValidCodexModelSettings, TheCodexSectionRules) {
  struct Case {
    std::string extra;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"model_context_window = 200000\n", true},
      {"model_context_window = 1.5\n", false},
      {"model_context_window = 200000.0\n", false},
      {"model_auto_compact_token_limit = 2.0\n", false},
      {"model_reasoning_effort = 5\n", false},
  };
  for (const Case& c : cases) {
    auto tree = DecodeTOML("model = \"m\"\n" + c.extra);
    ASSERT_TRUE(tree.has_value()) << c.extra;
    EXPECT_EQ(ValidCodexModelSettings(*tree), c.valid) << c.extra;
  }
  // An empty model string and a non-string model both make the settings invalid.
  EXPECT_FALSE(ValidCodexModelSettings(*DecodeTOML("model = \"\"\n")));
  EXPECT_FALSE(ValidCodexModelSettings(*DecodeTOML("model = 1\n")));
}

}  // namespace
}  // namespace korvex::agent
