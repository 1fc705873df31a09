// One whole session through the manager binary with a distinctive API key:
// start, models, preview, write for all three agents, cleanup, usage,
// diagnostics, logs and stop. The key may rest only in the agent files that
// must hold it (and in the backups of those files); no answer, no line of
// standard error and no other file may hold it, plain, in hexadecimal or in
// base64 at any alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/app_sandbox_for_tests.h"
#include "app/ask_patiently_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "base/base64.h"
#include "platform/crypto.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

// No "sk-" prefix: the redaction rules must not be what keeps it out.
constexpr const char* kKey = "kx-Session-Key-7Q2w9Z4r8T1y5U3iPqLm";
constexpr const char* kAgents = R"(["claude","opencode","codex"])";
constexpr const char* kDoc =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"m-a","models":{"m-a":{}}},"codex":{"model":"m-a"}})";

// The texts that would show the key: itself, its hexadecimal forms, and the
// part of its base64 forms that does not depend on the bytes around it, for
// each of the three alignments.
std::vector<std::string> KeyForms(const std::string& key) {
  std::vector<std::string> forms = {key};
  std::string hex = platform::HexLower(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  forms.push_back(hex);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  forms.push_back(hex);
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string shifted = std::string(shift, '\0') + key;
    const std::size_t groups = shifted.size() / 3;
    for (base64::Encoding enc : {base64::kRawStd, base64::kRawUrl}) {
      const std::string text = base64::Encode(shifted, enc);
      const std::size_t first = shift == 0 ? 0 : 4;
      forms.push_back(text.substr(first, groups * 4 - first));
    }
  }
  return forms;
}

bool HoldsKey(const std::string& text) {
  static const std::vector<std::string> forms = KeyForms(kKey);
  for (const std::string& f : forms) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Between(const std::string& s, const std::string& open, char close) {
  std::size_t at = s.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return s.substr(at, s.find(close, at) - at);
}

class SessionE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override {
    OpenSandbox("korvex-session-e2e-");
    Script(R"(models_body={"object":"list","data":[{"id":"m-a","object":"model"}]})"
           "\n"
           R"(usage_body={"period":"7d","summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":0},"by_model":[]})"
           "\n");
    env_ = ManagerEnv();
    env_.push_back("CLAUDE_CONFIG_DIR=" + P("claude"));
    env_.push_back("CODEX_HOME=" + P("codex"));
    env_.push_back("OPENCODE_CONFIG=" + P("oc/opencode.json"));
    for (const char* dir : {"claude", "oc", "codex"}) fs::create_directories(fs::u8path(P(dir)));
    std::ofstream(fs::u8path(P("claude/settings.json")), std::ios::binary) << "{\"theme\":\"dark\"}\n";
  }
  void TearDown() override { CloseSandbox(); }

  std::string Ask(const std::string& method, const std::string& params) {
    return AskPatiently(method, [&] {
      std::string line = child_->Exchange(R"({"id":"s","method":")" + method + R"(","params":)" + params + "}");
      answers_.push_back(line);
      return line;
    });
  }

  // Every file in the sandbox that holds the key, relative to it, sorted.
  std::set<std::string> Holders() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(fs::u8path(root_))) {
      if (e.is_regular_file() && HoldsKey(Read(e.path()))) {
        out.insert(fs::relative(e.path(), fs::u8path(root_)).generic_string());
      }
    }
    return out;
  }
  // Backups of the three agent files, which keep what the file held.
  static bool IsAgentBackup(const std::string& rel) {
    for (const char* file : {"claude/settings.json", "oc/opencode.json", "codex/auth.json"}) {
      if (rel.rfind(std::string(file) + ".bak-", 0) == 0) return true;
    }
    return false;
  }

  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
  std::vector<std::string> answers_;
};

TEST_F(SessionE2ETest, TheKeyStaysInTheAgentFiles) {
  ASSERT_TRUE(HoldsKey(std::string("x") + base64::Encode(std::string("{\"k\":\"") + kKey + "\"}", base64::kStd)));
  child_ = Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, env_);
  ASSERT_TRUE(child_);
  const std::string key = std::string(R"("api_key":")") + kKey + "\"";

  ASSERT_NE(Ask("router.start", R"({"owner":"cli"})").find(R"("state":"external_compatible")"), std::string::npos);
  EXPECT_NE(Ask("agent.detect", "{}").find(R"("agents":[)"), std::string::npos);
  const std::string models = Ask("agent.models", std::string(R"({"owner":"cli","agents":)") + kAgents + "," + key + "}");
  const std::string catalog = Between(models, R"("catalog_token":")", '"');
  ASSERT_FALSE(catalog.empty()) << models;
  const std::string selection = std::string(R"({"agents":)") + kAgents + R"(,"catalog_token":")" + catalog +
                                R"(","model_config":)" + kDoc;
  const std::string preview = Ask("agent.preview", selection + "}");
  const std::string token = Between(preview, R"("revision_token":")", '"');
  ASSERT_FALSE(token.empty()) << preview;
  const std::string written =
      Ask("agent.write", selection + R"(,"revision_token":")" + token +
                             R"(","approve_managed_overwrite":false,"approve_codex_auth_change":true,)" + key + "}");
  ASSERT_NE(written.find(R"("transaction_id":")"), std::string::npos) << written;

  // Exactly the files that carry the key for their agent hold it now.
  EXPECT_EQ(Holders(), (std::set<std::string>{"claude/settings.json", "codex/auth.json", "oc/opencode.json"}));

  for (const char* agent : {"claude", "opencode", "codex"}) {
    const std::string cleanup = Ask("agent.cleanup.preview", std::string(R"({"agent":")") + agent + "\"}");
    const std::string t = Between(cleanup, R"("revision_token":")", '"');
    ASSERT_FALSE(t.empty()) << cleanup;
    EXPECT_NE(Ask("agent.cleanup.write", std::string(R"({"agent":")") + agent + R"(","revision_token":")" + t +
                                             R"(","approve_managed_overwrite":false})")
                  .find(R"("success":true)"),
              std::string::npos)
        << agent;
  }
  EXPECT_NE(Ask("apikey.usage", R"({"owner":"cli","period":"7d",)" + key + "}").find(R"("result":{"period":"7d")"),
            std::string::npos);
  EXPECT_NE(Ask("diagnostics.collect", "{}").find(R"("router_state":"external_compatible")"), std::string::npos);
  EXPECT_NE(Ask("router.logs", "{}").find(R"({"lines":[)"), std::string::npos);
  EXPECT_EQ(Ask("router.stop", "{}"), R"({"id":"s","result":{"state":"absent"}})");
  Finished f = child_->Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");

  EXPECT_EQ(f.out, "");
  for (const std::string& line : answers_) EXPECT_FALSE(HoldsKey(line)) << line;
  EXPECT_FALSE(HoldsKey(f.err)) << f.err;
  // Only the backups that cleanup made of the written files keep the key.
  for (const std::string& rel : Holders()) {
    EXPECT_TRUE(IsAgentBackup(rel)) << rel;
    if (!platform::kWindows) {
      EXPECT_EQ(fs::status(fs::u8path(P(rel))).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << rel;
    }
  }
}

}  // namespace
}  // namespace korvex::app
