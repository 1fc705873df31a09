// The fixture of the agent.write end-to-end tests: a sandbox with the
// stand-in router, the three agents' files at paths of their own, and the
// manager binary started, asked and finished.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent_e2e_for_tests.h"
#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "base/fault_point.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::app {

namespace fs = std::filesystem;

inline constexpr const char* kKey = "sk-e2e-write-key-1234";
inline constexpr const char* kDoc =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"m-a","models":{"m-a":{}}},"codex":{"model":"m-a"}})";
inline constexpr const char* kAgents = R"(["claude","opencode","codex"])";
inline const std::string kSettings = "{\"theme\":\"dark\"}\n";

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
  // nothing of the others; leftovers of earlier runs go. A folder that is a
  // mount point stays, emptied.
  void Seed() {
    for (const char* dir : {"claude", "oc", "codex"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::u8path(P(dir)), ec)) fs::remove_all(e.path());
      fs::remove(fs::u8path(P(dir)), ec);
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

  // A manager of the sandbox; extra adds to its environment.
  std::unique_ptr<Child> Launch(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, env);
  }
  void Start(const std::vector<std::string>& extra = {}) {
    child_ = Launch(extra);
    ASSERT_TRUE(child_);
  }
  Finished Finish() {
    Finished f = child_->Finish();
    child_.reset();
    return f;
  }
  std::string Ask(const std::string& method, const std::string& params, const std::string& id = "q") {
    return child_->Ask(method, params, id);
  }
  // agent.models of the selected agents, as parameters and as a request line.
  std::string ModelsParams() const {
    return R"({"owner":"cli","agents":)" + agents_ + R"(,"api_key":")" + kKey + "\"}";
  }
  std::string ModelsLine() const { return R"({"id":"q","method":"agent.models","params":)" + ModelsParams() + "}\n"; }
  // The catalog token of agent.models; empty, and the answer shown, when it has none.
  std::string Catalog() {
    const std::string answer = Ask("agent.models", ModelsParams());
    const std::string token = Between(answer, R"("catalog_token":")", '"');
    EXPECT_FALSE(token.empty()) << answer;
    return token;
  }
  std::string Preview(const std::string& catalog) {
    return Ask("agent.preview", R"({"agents":)" + agents_ + R"(,"catalog_token":")" + catalog +
                                    R"(","model_config":)" + doc_ + "}");
  }
  std::string WriteParams(const std::string& catalog, const std::string& token, bool drift, bool codex = true) const {
    return R"({"agents":)" + agents_ + R"(,"catalog_token":")" + catalog + R"(","model_config":)" + doc_ +
           R"(,"revision_token":")" + token + R"(","approve_managed_overwrite":)" + (drift ? "true" : "false") +
           R"(,"approve_codex_auth_change":)" + (codex ? "true" : "false") + R"(,"api_key":")" + kKey + "\"}";
  }
  // The catalog token and the preview's revision token, from a manager of
  // their own. Revision tokens are deterministic: the same write request
  // fits the same files at the same paths again.
  struct Tokens {
    std::string catalog, revision;
  };
  Tokens TokensOnce() {
    Start();
    Tokens t;
    t.catalog = Catalog();
    const std::string preview = Preview(t.catalog);
    t.revision = Between(preview, R"("revision_token":")", '"');
    EXPECT_FALSE(t.revision.empty()) << preview;
    Finish();
    return t;
  }
  std::string WriteLine(const std::string& catalog, const std::string& token, bool drift, bool codex = true) const {
    return R"({"id":"w","method":"agent.write","params":)" + WriteParams(catalog, token, drift, codex) + "}\n";
  }
  // The labels of the fault points that one request line reaches in a new
  // manager, in order.
  std::vector<std::string> Steps(const std::string& line, const std::string& expect) {
    const std::string trace = P("fault-trace.txt");
    fs::remove(fs::u8path(trace));
    Start({"KORVEX_FAULT_TRACE=" + trace});
    child_->Send(line);
    const std::string answer = child_->ReadLine();
    EXPECT_NE(answer.find(expect), std::string::npos) << answer;
    Finish();
    std::vector<std::string> steps;
    std::ifstream in(fs::u8path(trace));
    for (std::string l; std::getline(in, l);) steps.push_back(l.substr(l.find(' ') + 1));
    return steps;
  }
  // One write of the selected agents, previewed and then traced by managers
  // of their own: its request line, the files before and after, and the
  // fault points it reached.
  struct TracedWrite {
    std::string line;
    Snapshot pre, post;
    std::vector<std::string> steps;
  };
  TracedWrite TraceWrite() {
    TracedWrite t;
    const auto [catalog, token] = TokensOnce();
    EXPECT_FALSE(token.empty());
    t.line = WriteLine(catalog, token, false);
    t.pre = Take();
    t.steps = Steps(t.line, R"("success":true)");
    t.post = Take();
    return t;
  }
  // A manager that should have died at its fault point; one that answered
  // instead shows its answer.
  static void ExpectKilled(Child& manager) {
    const Finished f = manager.Finish();
    EXPECT_EQ(f.code, 137) << f.out << f.err;
  }
  static long StepOf(const std::vector<std::string>& steps, const std::string& label) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == label) return static_cast<long>(i) + 1;
    }
    ADD_FAILURE() << "no step " << label;
    return 0;
  }
  // A manager that finds `found` made by another program just before the
  // write of `line` moves its own file there: the write is stale, the file
  // stays as found and every other one as it was (`pre`). The manager goes
  // on serving.
  void ExpectFoundFileKept(const std::string& line, const std::vector<std::string>& steps, const Snapshot& pre,
                           const std::string& found) {
    const std::string step = "replace " + path::native::Base(found);
    ASSERT_NO_FATAL_FAILURE(Start({"KORVEX_FAULT_ACTION=plant", "KORVEX_FAULT_PLANT=" + found,
                                   "KORVEX_FAULT_AT=" + std::to_string(StepOf(steps, step))}));
    child_->Send(line);
    EXPECT_EQ(child_->ReadLine(), R"({"id":"w","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})"
                                  "\n");
    EXPECT_EQ(Read(found), fault::kPlantedText);
    Snapshot now = Take();
    now.erase(found);
    Snapshot expected = pre;
    expected.erase(found);
    EXPECT_EQ(now, expected);
    EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
  }
  std::string CleanupToken(const std::string& agent) {
    return Between(Ask("agent.cleanup.preview", R"({"agent":")" + agent + "\"}"), R"("revision_token":")", '"');
  }

  // The selection and the document of the requests.
  std::string agents_ = kAgents;
  std::string doc_ = kDoc;
  std::vector<std::string> env_;
  std::vector<std::string> files_;
  std::unique_ptr<Child> child_;
};

}  // namespace korvex::app
