// agent.write and the cleanup methods through the manager binary against
// the stand-in router: models, preview, write, cleanup preview and cleanup
// write over fresh and existing agent files; and the write killed before
// each of its file steps, with the next manager's start checked to leave
// every file all old or all new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "app/agent_e2e_for_tests.h"
#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "base/fault_point.h"
#include "platform/file.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-e2e-write-key-1234";
constexpr const char* kDoc =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"m-a","models":{"m-a":{}}},"codex":{"model":"m-a"}})";
constexpr const char* kAgents = R"(["claude","opencode","codex"])";
const std::string kSettings = "{\"theme\":\"dark\"}\n";

struct FileState {
  std::string content;
  uint32_t mode = 0;
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, std::optional<FileState>>;

class AgentWriteE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override {
    OpenSandbox("korvex-agent-write-e2e-");
    Script(kOneModelScript);
    env_ = ManagerEnv();
    env_.push_back("CLAUDE_CONFIG_DIR=" + P("claude"));
    env_.push_back("CODEX_HOME=" + P("codex"));
    env_.push_back("OPENCODE_CONFIG=" + P("oc/opencode.json"));
    files_ = {P("claude/settings.json"), P("oc/opencode.json"), P("codex/config.toml"), P("codex/auth.json"),
              State("last-applied-model-config.json")};
    Seed();
  }
  void TearDown() override {
    if (child_) Finish();
    Start();
    if (child_) {
      Ask("router.stop", "{}");
      Finish();
    }
    CloseSandbox();
  }
  std::string State(const std::string& name) const { return P("data/agent-transactions/" + name); }

  // The agent files before a write: an existing Claude Code settings file,
  // nothing of the others; leftovers of earlier runs go.
  void Seed() {
    for (const char* dir : {"claude", "oc", "codex"}) {
      fs::remove_all(fs::u8path(P(dir)));
      fs::create_directories(fs::u8path(P(dir)));
    }
    Put(P("claude/settings.json"), kSettings);
    ASSERT_FALSE(platform::Chmod(P("claude/settings.json"), 0644));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(State("")), ec)) {
      const std::string name = e.path().filename().string();
      if (name != "token-signing-key.json" && name != "agent-operation.lock") fs::remove(e.path());
    }
  }
  Snapshot Take() const {
    Snapshot out;
    for (const std::string& p : files_) {
      Result<platform::FileInfo> info = platform::Stat(p);
      if (!info.ok()) {
        out[p] = std::nullopt;
      } else {
        out[p] = FileState{Read(p), platform::kWindows ? 0u : info->PermissionBits()};
      }
    }
    return out;
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    child_ = Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, env);
    ASSERT_TRUE(child_);
  }
  Finished Finish() {
    Finished f = child_->Finish();
    child_.reset();
    return f;
  }
  std::string Ask(const std::string& method, const std::string& params, const std::string& id = "q") {
    child_->Send(R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}\n");
    std::string line = child_->ReadLine();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string Catalog() {
    return Between(Ask("agent.models", R"({"owner":"cli","agents":)" + std::string(kAgents) + R"(,"api_key":")" +
                                           kKey + "\"}"),
                   R"("catalog_token":")", '"');
  }
  std::string Preview(const std::string& catalog) {
    return Ask("agent.preview", R"({"agents":)" + std::string(kAgents) + R"(,"catalog_token":")" + catalog +
                                    R"(","model_config":)" + kDoc + "}");
  }
  static std::string WriteParams(const std::string& catalog, const std::string& token, bool drift) {
    return R"({"agents":)" + std::string(kAgents) + R"(,"catalog_token":")" + catalog + R"(","model_config":)" +
           kDoc + R"(,"revision_token":")" + token + R"(","approve_managed_overwrite":)" + (drift ? "true" : "false") +
           R"(,"approve_codex_auth_change":true,"api_key":")" + kKey + "\"}";
  }
  std::string CleanupToken(const std::string& agent) {
    return Between(Ask("agent.cleanup.preview", R"({"agent":")" + agent + "\"}"), R"("revision_token":")", '"');
  }

  std::vector<std::string> env_;
  std::vector<std::string> files_;
  std::unique_ptr<Child> child_;
};

TEST_F(AgentWriteE2ETest, ModelsPreviewWriteAndCleanup) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  ASSERT_FALSE(catalog.empty());
  std::string preview = Preview(catalog);
  const std::string token = Between(preview, R"("revision_token":")", '"');
  ASSERT_FALSE(token.empty()) << preview;
  EXPECT_NE(preview.find(R"("requires_codex_auth_approval":true)"), std::string::npos);

  // A token that differs in one character, and a missing Codex approval.
  std::string flipped = token;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Ask("agent.write", WriteParams(catalog, flipped, false)),
            R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");
  std::string no_codex = WriteParams(catalog, token, false);
  no_codex.replace(no_codex.find("\"approve_codex_auth_change\":true"), 32, "\"approve_codex_auth_change\":false");
  EXPECT_EQ(Ask("agent.write", no_codex),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"invalid Agent parameters"}})");
  EXPECT_EQ(Read(P("claude/settings.json")), kSettings);

  const std::string written = Ask("agent.write", WriteParams(catalog, token, false), "w");
  const std::string tx = Between(written, R"("transaction_id":")", '"');
  ASSERT_EQ(tx.size(), 32u) << written;
  const std::string settings = P("claude/settings.json");
  const std::string esc = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\\') out += "\\\\";
      else out.push_back(c);
    }
    return out;
  }(settings);
  EXPECT_NE(written.find(R"({"agent":"claude","success":true,"changed":[")" + esc + R"("],"backups":[")" + esc +
                         ".bak-"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("state_change":{"path":")"), std::string::npos);
  EXPECT_NE(written.find(R"("operation":"create"})"), std::string::npos);
  for (const char* p : {"claude/settings.json", "oc/opencode.json", "codex/auth.json"}) {
    EXPECT_NE(Read(P(p)).find(kKey), std::string::npos) << p;
    if (!platform::kWindows) {
      EXPECT_EQ(platform::Stat(P(p))->PermissionBits(), 0600u) << p;
    }
  }
  EXPECT_EQ(Read(P("codex/config.toml")).find(kKey), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
  // The same token again: the files changed, so the preview is stale.
  EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false)),
            R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");

  // Cleanup, agent by agent: Claude Code keeps its own member, the other
  // files were made by the write and go whole, and the record goes last.
  const std::string cleanup = Ask("agent.cleanup.preview", R"({"agent":"claude"})");
  EXPECT_NE(cleanup.find(R"("files":[{"path":")" + esc +
                         R"(","role":"config","format":"json","operation":"replace","backup_required":true,)"
                         R"("backup_pattern":")" + esc + R"(.bak-\u003ctimestamp\u003e-\u003crandom\u003e","backup_sensitive":true}])"),
            std::string::npos)
      << cleanup;
  EXPECT_NE(cleanup.find(R"("managed_config_drift":false)"), std::string::npos);
  const std::string ct = Between(cleanup, R"("revision_token":")", '"');
  EXPECT_EQ(Ask("agent.cleanup.write", R"({"agent":"opencode","revision_token":")" + ct +
                                           R"(","approve_managed_overwrite":false})"),
            R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");
  EXPECT_NE(Ask("agent.cleanup.write",
                R"({"agent":"claude","revision_token":")" + ct + R"(","approve_managed_overwrite":false})")
                .find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(Read(settings), "{\"theme\":\"dark\"}\n");
  for (const char* agent : {"opencode", "codex"}) {
    const std::string t = CleanupToken(agent);
    EXPECT_NE(Ask("agent.cleanup.write",
                  std::string(R"({"agent":")") + agent + R"(","revision_token":")" + t +
                      R"(","approve_managed_overwrite":false})")
                  .find(R"("success":true)"),
              std::string::npos)
        << agent;
  }
  EXPECT_FALSE(fs::exists(fs::u8path(P("oc/opencode.json"))));
  EXPECT_FALSE(fs::exists(fs::u8path(P("codex/auth.json"))));
  EXPECT_FALSE(fs::exists(fs::u8path(State("last-applied-model-config.json"))));
  EXPECT_EQ(Ask("agent.cleanup.preview", R"({"agent":"claude"})"),
            R"({"id":"q","error":{"code":"AGENT_NOT_MANAGED","message":"Agent is not managed by VelmorantRouter"}})");
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(AgentWriteE2ETest, KilledBeforeEachFileStep) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  // Tokens once: revision tokens are deterministic, so the same write
  // request fits the same files at the same paths again.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  const std::string token = Between(Preview(catalog), R"("revision_token":")", '"');
  ASSERT_FALSE(token.empty());
  Finish();
  const std::string request = R"({"id":"w","method":"agent.write","params":)" + WriteParams(catalog, token, false) +
                              "}\n";
  const Snapshot pre = Take();

  const std::string trace = P("fault-trace.txt");
  ASSERT_NO_FATAL_FAILURE(Start({"KORVEX_FAULT_TRACE=" + trace}));
  child_->Send(request);
  ASSERT_NE(child_->ReadLine().find(R"("success":true)"), std::string::npos);
  Finish();
  const Snapshot post = Take();
  std::vector<std::string> steps;
  {
    std::ifstream in(fs::u8path(trace));
    for (std::string line; std::getline(in, line);) steps.push_back(line.substr(line.find(' ') + 1));
  }
  long commit = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "replace agent-write-journal.json") commit = static_cast<long>(i) + 1;
  }
  ASSERT_GT(commit, 0);

  for (long n = 1; n <= static_cast<long>(steps.size()); ++n) {
    SCOPED_TRACE("killed before step " + std::to_string(n) + " " + steps[n - 1]);
    Seed();
    ASSERT_NO_FATAL_FAILURE(Start({"KORVEX_FAULT_AT=" + std::to_string(n)}));
    child_->Send(request);
    Finished killed = Finish();
    EXPECT_EQ(killed.code, 137);
    EXPECT_EQ(killed.out, "");

    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string detect = Ask("agent.detect", "{}");
    EXPECT_EQ(detect.find("writes_disabled"), std::string::npos);
    EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
    const bool old = n <= commit;
    EXPECT_EQ(Take(), old ? pre : post);
    const std::string cleanup = Ask("agent.cleanup.preview", R"({"agent":"claude"})");
    if (old) {
      EXPECT_NE(cleanup.find("AGENT_NOT_MANAGED"), std::string::npos);
      // The same request goes through now.
      child_->Send(request);
      EXPECT_NE(child_->ReadLine().find(R"("success":true)"), std::string::npos);
      EXPECT_EQ(Take(), post);
    } else {
      EXPECT_NE(cleanup.find(R"("managed_config_drift":false)"), std::string::npos) << cleanup;
      EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false)),
                R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");
    }
    // Whatever holds the key beside the files is private.
    if (!platform::kWindows) {
      for (const char* dir : {"claude", "oc", "codex"}) {
        for (const auto& e : fs::directory_iterator(fs::u8path(P(dir)))) {
          if (Read(e.path().string()).find(kKey) != std::string::npos) {
            EXPECT_EQ(platform::Stat(e.path().string())->PermissionBits(), 0600u) << e.path();
          }
        }
      }
    }
    Finished f = Finish();
    EXPECT_EQ(f.err, "");
  }
}

}  // namespace
}  // namespace korvex::app
