// Write requests against their previews: approvals in both directions, the
// revision token, files changed in between, and the writes that follow.
#include "agent/write/request.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/write/agent_sandbox_for_tests.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

constexpr std::string_view kKey = "sk-write-request";

class WriteRequestTest : public testing::AgentSandboxTest {
 protected:
  WriteRequestTest() : AgentSandboxTest(kKey, R"({"model":"m"})") {}

  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const std::string& dir : {path::native::Dir(settings_), path::native::Dir(opencode_), path::native::Dir(toml_), tmp_.P("state")}) {
      for (const std::string& n : TempDir::Names(dir)) {
        if (n.find(".bak-") != std::string::npos) out.push_back(n);
      }
    }
    return out;
  }
};

TEST_F(WriteRequestTest, FirstAndSecondWrite) {
  const std::vector<Kind> all = {Kind::kClaude, Kind::kOpenCode, Kind::kCodex};
  TransactionOutcome first = PreviewAndWrite(all);
  ASSERT_FALSE(first.error) << first.error.Message();
  EXPECT_NE(TempDir::Get(settings_).find(kKey), std::string::npos);
  EXPECT_NE(TempDir::Get(auth_).find(kKey), std::string::npos);
  EXPECT_EQ(TempDir::Get(toml_).find(kKey), std::string::npos);
  if (!platform::kWindows) {
    for (const std::string& p : {settings_, opencode_, toml_, auth_}) {
      EXPECT_EQ(platform::Stat(p)->PermissionBits(), 0600u) << p;
    }
  }
  ASSERT_TRUE(first.result.state_change);
  EXPECT_EQ(first.result.state_change->operation, "create");
  EXPECT_FALSE(first.result.state_backup);
  EXPECT_TRUE(Backups().empty());
  const std::string record = TempDir::Get(tmp_.P("state/" + std::string(kLastAppliedName)));
  EXPECT_EQ(record.back(), '}');

  // Written again: everything replaced, each old file backed up.
  TransactionOutcome second = PreviewAndWrite(all);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(second.result.state_change->operation, "replace");
  ASSERT_TRUE(second.result.state_backup);
  EXPECT_EQ(TempDir::Get(second.result.state_backup->path), record);
  EXPECT_EQ(Backups().size(), 5u);
  for (const AgentWriteStatus& a : second.result.agents) EXPECT_TRUE(a.success) << a.agent;
}

TEST_F(WriteRequestTest, RefusalsTouchNoFile) {
  TempDir::Put(settings_, "{\"env\":{\"ANTHROPIC_MODEL\":\"x\"},\"theme\":\"dark\"}\n");
  const std::vector<Kind> kinds = {Kind::kClaude, Kind::kCodex};
  Result<Preview> preview = DoPreview(kinds);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  // A managed key the manager does not own yet: drifted.
  ASSERT_TRUE(preview->managed_config_drift);
  ASSERT_TRUE(preview->requires_codex_auth_approval);

  struct Case {
    const char* name;
    std::function<void(WriteRequest&)> change;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"drift not approved", [](WriteRequest& r) { r.approve_managed_overwrite = false; },
       ErrorCode::kManagedConfigDrift, "managed Agent configuration drift requires approval"},
      {"codex approval missing", [](WriteRequest& r) { r.approve_codex_auth_change = false; },
       ErrorCode::kInvalidParams, "Codex authentication approval does not match preview"},
      {"token byte flipped",
       [](WriteRequest& r) { r.revision_token.back() = r.revision_token.back() == 'A' ? 'B' : 'A'; },
       ErrorCode::kPreviewStale, "Agent configuration changed after preview"},
      {"token longer", [](WriteRequest& r) { r.revision_token += "A"; }, ErrorCode::kPreviewStale,
       "Agent configuration changed after preview"},
      {"no key", [](WriteRequest& r) { r.api_key.Clear(); }, ErrorCode::kInvalidParams,
       "API key and revision token are required"},
      {"rebuild approval without rebuild", [](WriteRequest& r) { r.approve_rebuild = {Kind::kClaude}; },
       ErrorCode::kInvalidParams, "rebuild approval must exactly match rebuild Agents"},
      {"file changed after preview",
       [&](WriteRequest&) { TempDir::Put(settings_, "{\"env\":{\"ANTHROPIC_MODEL\":\"y\"},\"theme\":\"dark\"}\n"); },
       ErrorCode::kPreviewStale, "Agent configuration changed after preview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRequest r = Request(kinds, *preview);
    c.change(r);
    const std::string before = TempDir::Get(settings_);
    TransactionOutcome out = Write(*service_, Background(), r);
    EXPECT_EQ(CodeOf(out.error), c.code);
    EXPECT_EQ(out.error.Message(), c.message);
    EXPECT_TRUE(out.result.agents.empty());
    EXPECT_EQ(TempDir::Get(settings_), before);
    EXPECT_FALSE(TempDir::Exists(auth_));
    EXPECT_TRUE(Backups().empty());
  }

  // Approvals that nothing needs are refused like missing ones.
  TempDir::Put(settings_, "{\"theme\":\"dark\"}\n");
  Result<Preview> clean = DoPreview({Kind::kClaude});
  ASSERT_TRUE(clean.ok());
  ASSERT_FALSE(clean->managed_config_drift);
  WriteRequest surplus = Request({Kind::kClaude}, *clean);
  surplus.approve_managed_overwrite = true;
  EXPECT_EQ(CodeOf(Write(*service_, Background(), surplus).error), ErrorCode::kManagedConfigDrift);
  surplus = Request({Kind::kClaude}, *clean);
  surplus.approve_codex_auth_change = true;
  EXPECT_EQ(CodeOf(Write(*service_, Background(), surplus).error), ErrorCode::kInvalidParams);

  // Once writes are disabled even a good request is refused.
  service_->DisableWrites(Error::New("x"));
  TransactionOutcome disabled = Write(*service_, Background(), Request({Kind::kClaude}, *clean));
  EXPECT_EQ(disabled.error.Message(), "Agent writes are disabled because transaction recovery failed");
  EXPECT_EQ(TempDir::Get(settings_), "{\"theme\":\"dark\"}\n");
}

// OpenCode puts "$schema" first into its file on its first run: the next
// preview finds the recorded file changed and asks once for the overwrite
// approval; the member stays, and nothing drifts any more.
TEST_F(WriteRequestTest, OpenCodeSchemaMemberDriftsOnce) {
  const std::vector<Kind> oc = {Kind::kOpenCode};
  ASSERT_FALSE(PreviewAndWrite(oc).error);
  std::string written = TempDir::Get(opencode_);
  ASSERT_EQ(written.rfind("{\n", 0), 0u);
  TempDir::Put(opencode_, "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n" + written.substr(2));

  Result<Preview> drifted = DoPreview(oc);
  ASSERT_TRUE(drifted.ok());
  EXPECT_TRUE(drifted->managed_config_drift);
  EXPECT_EQ(drifted->drifted_agents, std::vector<std::string>{"opencode"});
  ASSERT_FALSE(Write(*service_, Background(), Request(oc, *drifted)).error);
  EXPECT_NE(TempDir::Get(opencode_).find("\"$schema\": \"https://opencode.ai/config.json\""), std::string::npos);

  Result<Preview> settled = DoPreview(oc);
  ASSERT_TRUE(settled.ok());
  EXPECT_FALSE(settled->managed_config_drift);
}

}  // namespace
}  // namespace korvex::agent
