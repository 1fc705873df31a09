// Writes the manager must refuse before it changes anything, through the
// manager binary against the stand-in router: two agents pointed at one
// file, and a merge whose result is larger than the manager reads back;
// after each refusal nothing has changed and writes stay enabled. And a
// hand-edited OpenCode file with a comment after its last comma, which
// the agent itself accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "app/agent_e2e_for_tests.h"
#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "platform/file.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-e2e-refusal-key-5678";
const std::map<std::string, std::string> kSections = {
    {"claude", R"("claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
               R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}})"},
    {"opencode", R"("opencode":{"default_model":"m-a","models":{"m-a":{}}})"},
    {"codex", R"("codex":{"model":"m-a"})"},
};
const std::string kSettings = "{\"theme\":\"dark\"}\n";

// The agents of a request as a JSON array, and its model configuration.
std::string AgentList(const std::vector<std::string>& agents) {
  std::string out = "[";
  for (const std::string& a : agents) out += (out.size() > 1 ? ",\"" : "\"") + a + "\"";
  return out + "]";
}
std::string Document(const std::vector<std::string>& agents) {
  std::string out = R"({"version":1)";
  for (const std::string& a : agents) out += "," + kSections.at(a);
  return out + "}";
}

// Every file below the directories: its size, a hash of its content and
// (on POSIX) its mode; small enough to print when a large file differs.
using Tree = std::map<std::string, std::string>;

class AgentWriteRefusalsE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override {
    OpenSandbox("korvex-agent-refusals-e2e-");
    Script(kOneModelScript);
    claude_dir_ = P("claude");
    codex_home_ = P("codex");
    for (const char* dir : {"claude", "oc", "codex"}) fs::create_directories(fs::u8path(P(dir)));
    Put(P("claude/settings.json"), kSettings);
    ASSERT_FALSE(platform::Chmod(P("claude/settings.json"), 0644));
  }
  void TearDown() override {
    if (child_) Finish();
    claude_dir_ = P("claude");
    codex_home_ = P("codex");
    Start(P("oc/opencode.json"));
    if (child_) {
      Ask("router.stop", "{}");
      Finish();
    }
    CloseSandbox();
  }
  std::string State(const std::string& name) const { return P("data/agent-transactions/" + name); }

  void Start(const std::string& opencode_config) {
    std::vector<std::string> env = ManagerEnv();
    env.push_back("CLAUDE_CONFIG_DIR=" + claude_dir_);
    env.push_back("CODEX_HOME=" + codex_home_);
    env.push_back("OPENCODE_CONFIG=" + opencode_config);
    child_ = Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, env);
    ASSERT_TRUE(child_);
  }
  Finished Finish() {
    Finished f = child_->Finish();
    child_.reset();
    return f;
  }
  std::string Ask(const std::string& method, const std::string& params) {
    return child_->Ask(method, params, "q");
  }
  // The catalog token of agent.models; empty, and the answer shown, when it has none.
  std::string Catalog(const std::vector<std::string>& agents) {
    const std::string answer =
        Ask("agent.models", R"({"owner":"cli","agents":)" + AgentList(agents) + R"(,"api_key":")" + kKey + "\"}");
    const std::string token = Between(answer, R"("catalog_token":")", '"');
    EXPECT_FALSE(token.empty()) << answer;
    return token;
  }
  std::string Preview(const std::vector<std::string>& agents, const std::string& catalog) {
    return Ask("agent.preview", R"({"agents":)" + AgentList(agents) + R"(,"catalog_token":")" + catalog +
                                    R"(","model_config":)" + Document(agents) + "}");
  }
  std::string Write(const std::vector<std::string>& agents, const std::string& catalog, const std::string& token) {
    const bool codex = std::find(agents.begin(), agents.end(), "codex") != agents.end();
    return Ask("agent.write", R"({"agents":)" + AgentList(agents) + R"(,"catalog_token":")" + catalog +
                                  R"(","model_config":)" + Document(agents) + R"(,"revision_token":")" + token +
                                  R"(","approve_managed_overwrite":false,"approve_codex_auth_change":)" +
                                  (codex ? "true" : "false") + R"(,"api_key":")" + kKey + "\"}");
  }
  // Models, preview and write of the agents; the write's answer.
  std::string PreviewAndWrite(const std::vector<std::string>& agents) {
    const std::string catalog = Catalog(agents);
    const std::string preview = Preview(agents, catalog);
    const std::string token = Between(preview, R"("revision_token":")", '"');
    EXPECT_FALSE(token.empty()) << preview;
    return Write(agents, catalog, token);
  }

  Tree Take() const {
    Tree out;
    for (const char* dir : {"claude", "oc", "codex", "data/agent-transactions"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::u8path(P(dir)), ec)) {
        const std::string p = e.path().string();
        Result<platform::FileInfo> info = platform::Stat(p);
        const std::string content = Read(p);
        const uint32_t mode = platform::kWindows || !info.ok() ? 0u : info->PermissionBits();
        out[p] = std::to_string(content.size()) + " bytes, hash " +
                 std::to_string(std::hash<std::string>{}(content)) + ", mode " + std::to_string(mode);
      }
    }
    for (const std::string& dir : watched_) {
      if (fs::exists(fs::u8path(dir))) out[dir] = "a folder";
    }
    return out;
  }
  // Writes are enabled: detection reports nothing pending or disabled.
  void ExpectWritesEnabled() {
    const std::string detect = Ask("agent.detect", "{}");
    EXPECT_EQ(detect.find("writes_disabled"), std::string::npos) << detect;
    EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos) << detect;
    EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
  }

  // A manager with OPENCODE_CONFIG at `shared` refuses the agents before
  // it changes anything, and writes `alone`, after which `written` holds
  // the key; writes stay enabled all the while.
  void ExpectRefusedThenAloneWrites(const std::string& shared, const std::vector<std::string>& agents,
                                    const std::vector<std::string>& alone, const std::string& written) {
    ASSERT_NO_FATAL_FAILURE(Start(shared));
    const std::string catalog = Catalog(agents);
    ASSERT_FALSE(catalog.empty());
    const Tree before = Take();
    EXPECT_EQ(Preview(agents, catalog), kConfigInvalid);
    // A write that was never previewed is refused the same way, before
    // its token is even compared.
    EXPECT_EQ(Write(agents, catalog, "not-a-token"), kConfigInvalid);
    EXPECT_EQ(Take(), before);
    ExpectWritesEnabled();

    EXPECT_NE(PreviewAndWrite(alone).find(R"("success":true)"), std::string::npos);
    EXPECT_NE(Read(written).find(kKey), std::string::npos);
    ExpectWritesEnabled();
    Finished f = Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
  }

  static constexpr const char* kConfigInvalid =
      R"({"id":"q","error":{"code":"CONFIG_INVALID","message":"Agent configuration is invalid"}})";

  std::unique_ptr<Child> child_;
  // The agents' folders of the managers started from here on.
  std::string claude_dir_, codex_home_;
  // Folders that Take also reports when they exist.
  std::vector<std::string> watched_;
};

TEST_F(AgentWriteRefusalsE2ETest, TwoAgentsOnOneFileAreRefusedAndOneAloneWrites) {
  struct Case {
    const char* name;
    std::string shared;  // OPENCODE_CONFIG
    std::vector<std::string> agents;
    std::vector<std::string> alone;
  };
  const std::vector<Case> cases = {
      {"Claude Code's settings", P("claude/settings.json"), {"claude", "opencode"}, {"claude"}},
      {"Codex's auth.json", P("codex/auth.json"), {"opencode", "codex"}, {"opencode"}},
  };
  Put(P("codex/auth.json"), "{}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusedThenAloneWrites(c.shared, c.agents, c.alone, c.shared);
  }
}

// The same, for a file that does not exist yet, reached under another
// spelling: through a linked folder or a dangling chain of links (POSIX),
// with a device prefix (Windows); and a manager state file reached so.
TEST_F(AgentWriteRefusalsE2ETest, OneFileStillToBeMadeUnderTwoSpellingsIsRefused) {
  fs::remove(fs::u8path(P("claude/settings.json")));
  struct Case {
    const char* name;
    std::string shared;  // OPENCODE_CONFIG
    std::vector<std::string> agents;
  };
  std::vector<Case> cases;
  if (platform::kWindows) {
    for (const std::string prefix : {R"(\\?\)", R"(\\.\)"}) {
      cases.push_back({"Claude Code's settings", prefix + P("claude/settings.json"), {"claude", "opencode"}});
      cases.push_back({"the journal", prefix + State("agent-write-journal.json"), {"opencode"}});
      cases.push_back({"the record", prefix + State("last-applied-model-config.json"), {"opencode"}});
    }
  } else {
    // Claude Code's folder is a link into a dotfiles folder.
    fs::remove_all(fs::u8path(P("claude")));
    fs::create_directories(fs::u8path(P("dot/claude")));
    fs::create_symlink("dot/claude", fs::u8path(P("claude")));
    fs::create_symlink("l2", fs::u8path(P("l1")));
    fs::create_symlink(P("claude/settings.json"), fs::u8path(P("l2")));
    fs::create_directories(fs::u8path(State("")));
    fs::create_symlink(State(""), fs::u8path(P("state-link")));
    cases = {
        {"the link's target folder", P("dot/claude/settings.json"), {"claude", "opencode"}},
        {"a dangling chain of links", P("l1"), {"claude", "opencode"}},
        {"the journal through a linked folder", P("state-link/agent-write-journal.json"), {"opencode"}},
        {"the record through a linked folder", P("state-link/last-applied-model-config.json"), {"opencode"}},
    };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::u8path(P("claude/settings.json")));
    fs::remove(fs::u8path(State("last-applied-model-config.json")));
    ExpectRefusedThenAloneWrites(c.shared, c.agents, {"claude"}, P("claude/settings.json"));
  }
  // Files of their own in one folder are no one file.
  fs::remove(fs::u8path(P("claude/settings.json")));
  fs::remove(fs::u8path(State("last-applied-model-config.json")));
  ASSERT_NO_FATAL_FAILURE(Start(P("claude/opencode.json")));
  const std::string both = PreviewAndWrite({"claude", "opencode"});
  EXPECT_NE(both.find(R"("success":true)"), std::string::npos) << both;
  EXPECT_NE(Read(P("claude/opencode.json")).find(kKey), std::string::npos);
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
}

// Windows drops the dots and spaces that end each element of a path: a
// folder still to be made, spelled with them, is that folder without
// them, and two agents on one file in it are refused before anything,
// the folder included, is made.
TEST_F(AgentWriteRefusalsE2ETest, TrailingDotsAndSpacesOfFoldersStillToBeMadeAreDropped) {
  if (!platform::kWindows) GTEST_SKIP() << "POSIX names keep their dots and spaces";
  auto in = [&](const std::string& dir, const char* name) { return P(dir) + "\\" + name; };
  struct Case {
    const char* name;
    std::string claude_dir, codex_home, opencode_config;
    std::vector<std::string> agents, alone;
    std::string written;  // holds the key after the agents of `alone` wrote
  };
  const std::vector<Case> cases = {
      {"a dot after OpenCode's folder", P("newc"), P("codex"), in("newc.", "settings.json"), {"claude", "opencode"},
       {"claude"}, in("newc", "settings.json")},
      {"a dot after Claude Code's folder", P("newc."), P("codex"), in("newc", "settings.json"),
       {"claude", "opencode"}, {"opencode"}, in("newc", "settings.json")},
      {"a dot after Codex's folder", P("claude"), P("newx"), in("newx.", "config.toml"), {"opencode", "codex"},
       {"opencode"}, in("newx", "config.toml")},
      {"a dot after each of two folders", P("a\\b"), P("codex"), in("a.\\b.", "settings.json"),
       {"claude", "opencode"}, {"claude"}, in("a\\b", "settings.json")},
      {"a space", P("newc"), P("codex"), in("newc ", "settings.json"), {"claude", "opencode"}, {"claude"},
       in("newc", "settings.json")},
      {"dots and spaces", P("newc"), P("codex"), in("newc. .", "settings.json"), {"claude", "opencode"},
       {"claude"}, in("newc", "settings.json")},
      {"a space and dots after each of two folders", P("a\\b"), P("codex"), in("a \\b..", "settings.json"),
       {"claude", "opencode"}, {"claude"}, in("a\\b", "settings.json")},
  };
  watched_ = {P("newc"), P("newx"), P("a")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : watched_) fs::remove_all(fs::u8path(dir));
    fs::remove(fs::u8path(State("last-applied-model-config.json")));
    claude_dir_ = c.claude_dir;
    codex_home_ = c.codex_home;
    ExpectRefusedThenAloneWrites(c.opencode_config, c.agents, c.alone, c.written);
  }
}

TEST_F(AgentWriteRefusalsE2ETest, MergeLargerThanTheReadBackIsRefusedWithNothingChanged) {
  // Each of these merges into more than its bound from a file far below
  // it, so that reading and previewing it stays quick: a compact array 64
  // arrays deep comes out one element a line behind 130 spaces, over
  // 16 MiB; an inline array of empty tables 80 tables deep comes out one
  // header line of some 320 bytes an element, over the TOML writer's own,
  // smaller bound.
  constexpr int kNesting = 64;
  std::string array = R"({"theme":"dark","big":)" + std::string(kNesting, '[');
  for (int i = 0; i < 140'000; ++i) array += i == 0 ? "0" : ",0";
  array += std::string(kNesting, ']') + "}\n";
  std::string tables = "t";
  for (int i = 1; i < 80; ++i) tables += ".t";
  tables += " = [{}";
  for (int i = 1; i < 7'500; ++i) tables += ",{}";
  tables += "]\n";
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::vector<std::string> agents;
  };
  const std::vector<Case> cases = {
      {"Claude Code settings", P("claude/settings.json"), array, {"claude"}},
      {"OpenCode configuration", P("oc/opencode.json"), array, {"opencode"}},
      {"Codex config.toml", P("codex/config.toml"), tables, {"codex"}},
  };
  ASSERT_NO_FATAL_FAILURE(Start(P("oc/opencode.json")));
  ASSERT_FALSE(Catalog({"claude"}).empty());  // the state directory and its key exist from here on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file, c.content);
    const Tree before = Take();
    EXPECT_EQ(PreviewAndWrite(c.agents),
              R"({"id":"q","error":{"code":"WRITE_FAILED","message":"Agent configuration write failed"}})");
    EXPECT_EQ(Take(), before);
    ExpectWritesEnabled();
    fs::remove(fs::u8path(c.file));
  }
  // Writes go on: the same agents with files that fit.
  Put(P("claude/settings.json"), kSettings);
  EXPECT_NE(PreviewAndWrite({"claude", "opencode", "codex"}).find(R"("success":true)"), std::string::npos);
  EXPECT_NE(Read(P("claude/settings.json")).find("\"theme\": \"dark\""), std::string::npos);
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(AgentWriteRefusalsE2ETest, TrailingCommaBeforeACommentIsAccepted) {
  const std::string jsonc = P("oc/opencode.jsonc");
  Put(jsonc, "{\n  \"theme\": \"dark\", // the last one\n  /* nothing after it */\n}\n");
  ASSERT_NO_FATAL_FAILURE(Start(jsonc));
  const std::string detect = Ask("agent.detect", "{}");
  EXPECT_EQ(detect.find("syntax_invalid"), std::string::npos) << detect;
  EXPECT_NE(PreviewAndWrite({"opencode"}).find(R"("success":true)"), std::string::npos);
  const std::string written = Read(jsonc);
  EXPECT_NE(written.find("\"theme\": \"dark\""), std::string::npos) << written;
  EXPECT_NE(written.find(kKey), std::string::npos);
  EXPECT_EQ(written.find("the last one"), std::string::npos);
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

}  // namespace
}  // namespace korvex::app
