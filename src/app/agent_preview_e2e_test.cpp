// agent.preview through the manager binary: the catalog token from
// agent.models against the stand-in router, previews of fixture trees
// pointed at by the agents' location variables, the revision token across
// a restart of the manager, and nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_sandbox_for_tests.h"
#include "app/ask_patiently_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "platform/file.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

// The preview refuses the bad case below, which swaps the 12 characters of "test-model-b" for
// "zzz", with rule "catalog" at /codex/model.
constexpr std::string_view kDocument =
    R"({"version":1,"claude":{"primary":{"model":"test-model-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"test-model-b"}})";
// This is the existing Claude settings file. Its env.ANTHROPIC_MODEL shows up as drift and as a
// fixed managed-path collision at /env/ANTHROPIC_MODEL. Its non-env field "theme" is what "all
// non-env top-level fields" preserves. The test later compares it byte for byte to show nothing
// was written.
constexpr std::string_view kSettings = R"({"env":{"ANTHROPIC_MODEL":"mine"},"theme":"dark"})";

// s as a JSON string.
std::string Quoted(const std::string& s) {
  // Only backslash and double quote are escaped, which is enough for the sandbox paths to match
  // their JSON form in the answers. For example, the path C:\t becomes "C:\\t".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The text of a string member of a response line ("" when absent).
std::string Member(const std::string& line, const std::string& name) {
  // The value is the text from the first occurrence of "name":" up to the next double quote. For
  // example, Member(R"({"catalog_token":"abc"})", "catalog_token") skips the 17-character key and
  // returns abc. A member that is missing or is not a string gives "".
  const std::string key = "\"" + name + "\":\"";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

class AgentPreviewE2ETest : public AppSandboxTest {
 protected:
  // Each agent's location variable points into the sandbox. The claude and codex folders are made,
  // but oc is not. Only Claude has a file in place, so its file is planned as a replace and
  // Codex's files as creates.
  void SetUp() override {
    OpenSandbox("korvex-agent-preview-e2e-");
    env_ = ManagerEnv();
    env_.push_back("CLAUDE_CONFIG_DIR=" + P("claude"));
    env_.push_back("CODEX_HOME=" + P("codex"));
    env_.push_back("OPENCODE_CONFIG=" + P("oc/opencode.json"));
    fs::create_directories(fs::u8path(P("claude")));
    fs::create_directories(fs::u8path(P("codex")));
    Put("claude/settings.json", kSettings);
  }
  void TearDown() override {
    // The router is stopped before the manager is finished, so that Stop's checks of a zero exit
    // code and an empty stderr apply to a normal shutdown.
    if (child_) {
      Ask(R"({"id":"s","method":"router.stop","params":{}})");
      Stop();
    }
    CloseSandbox();
  }
  void Put(const std::string& rel, std::string_view content) const {
    // The file is written in binary and truncated, so its bytes are exactly content and later
    // comparisons are exact.
    std::ofstream(fs::u8path(P(rel)), std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Get(const std::string& p) {
    std::ifstream in(fs::u8path(p), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Start() {
    child_ = Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, env_);
    ASSERT_TRUE(child_);
  }
  void Stop() {
    Finished f = child_->Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
    child_.reset();
  }
  std::string Ask(const std::string& request) {
    // AskPatiently is given the request's method name along with the exchange to retry.
    return AskPatiently(Member(request, "method"), [&] { return child_->Exchange(request); });
  }
  std::string Catalog() {
    // The API key is sent here. The preview test then checks that no part of it ("sk-test") comes
    // back.
    std::string line = Ask(
        R"({"id":"m","method":"agent.models","params":{"owner":"cli","agents":["codex","claude"],)"
        R"("api_key":"sk-test-abcdefgh1234"}})");
    std::string token = Member(line, "catalog_token");
    EXPECT_FALSE(token.empty()) << line;
    return token;
  }
  std::string Preview(const std::string& token, std::string_view document = kDocument,
                      const std::string& extra = "") {
    // extra is spliced in after model_config inside params, so it must begin with a comma.
    return Ask(R"({"id":"p","method":"agent.preview","params":{"agents":["claude","codex"],"catalog_token":)" +
               Quoted(token) + R"(,"model_config":)" + std::string(document) + extra + "}}");
  }

  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
};

TEST_F(AgentPreviewE2ETest, PreviewAndItsRevisionToken) {
  Start();
  const std::string catalog = Catalog();
  const std::string first = Preview(catalog);
  const std::string token = Member(first, "revision_token");
  ASSERT_FALSE(token.empty()) << first;

  const std::string settings = P("claude/settings.json");
  const std::string files =
      R"("files":[{"agent":"claude","mode":"merge","path":)" + Quoted(settings) +
      R"(,"role":"config","format":"json","operation":"replace","backup_required":true,"backup_pattern":)" +
      Quoted(settings).substr(0, Quoted(settings).size() - 1) + R"(.bak-\u003ctimestamp\u003e-\u003crandom\u003e")" +
      R"(,"backup_sensitive":true,"preserves":["all non-env top-level fields"]},)"
      R"({"agent":"codex","mode":"merge","path":)" + Quoted(P("codex/config.toml")) +
      R"(,"role":"config","format":"toml","operation":"create","preserves":["unrelated root keys and sections"]},)"
      R"({"agent":"codex","mode":"merge","path":)" + Quoted(P("codex/auth.json")) +
      R"(,"role":"auth","format":"json","operation":"create","warning":"Codex authentication changes to )"
      R"(file-backed API-key login and requires separate approval"}],)"
      R"("managed_config_drift":true,"drifted_agents":["claude"],"managed_collisions":[{"agent":"claude",)"
      R"("path":"/env/ANTHROPIC_MODEL","type":"fixed_managed_path","action":"replace"}],)"
      R"("requires_codex_auth_approval":true,"state_change":{"path":)" +
      Quoted(P("data/agent-transactions/last-applied-model-config.json")) +
      R"(,"role":"state","format":"json","operation":"create"}}})";
  // This is a plain substring match, so the members must appear in exactly this order and
  // spelling.
  EXPECT_NE(first.find(files), std::string::npos) << first << "\n" << files;
  // Fragments carry the placeholder, HTML-safe on the wire, and never the key.
  EXPECT_NE(first.find("\\u003credacted-api-key\\u003e"), std::string::npos);
  // No raw '<' anywhere shows that every angle bracket in the answer is escaped, not only those in
  // the fragments.
  EXPECT_EQ(first.find('<'), std::string::npos);
  EXPECT_EQ(first.find("sk-test"), std::string::npos);

  // The same request gives the same token; so does a new manager.
  EXPECT_EQ(Member(Preview(catalog), "revision_token"), token);
  // The token computed by a new manager process must equal the first one, so it cannot depend on
  // anything held only in the process.
  Stop();
  Start();
  EXPECT_EQ(Member(Preview(catalog), "revision_token"), token);

  // Refusals carry the Agent error table's texts.
  EXPECT_EQ(Preview(catalog, kDocument, R"(,"modes":{"codex":"merge"})"),
            R"({"id":"p","error":{"code":"INVALID_PARAMS","message":"invalid Agent parameters"}})");
  std::string bad(kDocument);
  bad.replace(bad.find("test-model-b"), 12, "zzz");
  EXPECT_EQ(Preview(catalog, bad),
            R"({"id":"p","error":{"code":"MODEL_CONFIG_INVALID","message":"Agent model configuration is invalid",)"
            R"("details":{"path":"/codex/model","rule":"catalog"}}})");
  EXPECT_EQ(Preview(catalog, kDocument, R"(,"modes":{"claude":"Merge"})"),
            R"({"id":"p","error":{"code":"INVALID_PARAMS","message":"unsupported Agent mode"}})");
  std::string other = catalog;
  // The last character becomes 'A' or 'B', whichever differs, so the token is always changed in
  // exactly one place.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Preview(other), R"({"id":"p","error":{"code":"MODEL_CATALOG_STALE","message":"Agent model catalog is stale"}})");

  // Nothing was written; a change to a planned file changes the token.
  EXPECT_EQ(Get(settings), kSettings);
  EXPECT_FALSE(fs::exists(fs::u8path(P("codex/config.toml"))));
  EXPECT_FALSE(fs::exists(fs::u8path(P("data/agent-transactions/last-applied-model-config.json"))));
  // settings.json being the only entry shows that the preview made no backup.
  for (const auto& e : fs::directory_iterator(fs::u8path(P("claude")))) {
    EXPECT_EQ(e.path().filename().string(), "settings.json");
  }
  // One trailing space changes the planned file's bytes. A different token shows that the revision
  // token covers the content of the files it plans.
  Put("claude/settings.json", std::string(kSettings) + " ");
  const std::string changed = Member(Preview(catalog), "revision_token");
  EXPECT_FALSE(changed.empty());
  EXPECT_NE(changed, token);
}

}  // namespace
}  // namespace korvex::app
