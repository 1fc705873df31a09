// Write requests against their previews: approvals in both directions, the
// revision token, files changed in between, and the writes that follow.
#include "agent/write/request.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/lastapplied/service_detect.h"
#include "agent/write/agent_sandbox_for_tests.h"
#include "agent/write/two_managers_for_tests.h"
#include "base/fault_point.h"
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

// OpenCode reads both files and lets the JSONC one win: the migration
// takes the JSONC file away in the same transaction, after backing it up.
TEST_F(WriteRequestTest, JsoncMigrationLeavesOneFile) {
  const std::string jsonc = opencode_ + "c";
  const std::string original = "{ // mine\n  \"theme\": \"x\",\n}\n";
  TempDir::Put(jsonc, original);
  const std::vector<Kind> oc = {Kind::kOpenCode};
  TransactionOutcome out = PreviewAndWrite(oc);
  ASSERT_FALSE(out.error) << out.error.Message();

  EXPECT_FALSE(TempDir::Exists(jsonc));
  const std::string written = TempDir::Get(opencode_);
  EXPECT_NE(written.find("\"theme\": \"x\""), std::string::npos) << written;
  EXPECT_NE(written.find(kKey), std::string::npos);
  const AgentWriteStatus& a = out.result.agents[0];
  ASSERT_EQ(a.files.size(), 2u);
  EXPECT_EQ(a.files[0].path, opencode_);
  EXPECT_EQ(a.files[0].operation, "create");
  EXPECT_TRUE(a.files[0].backup_path.empty());
  EXPECT_EQ(a.files[1].path, jsonc);
  EXPECT_EQ(a.files[1].operation, "delete");
  EXPECT_TRUE(a.files[1].replaced);
  EXPECT_EQ(a.changed, (std::vector<std::string>{opencode_, jsonc}));
  ASSERT_EQ(a.backups.size(), 1u);
  EXPECT_EQ(a.files[1].backup_path, a.backups[0]);
  EXPECT_EQ(TempDir::Get(a.backups[0]), original);

  // Detection sees the one file, configured; the record owns only it, so a
  // new preview has nothing to migrate and nothing drifted.
  Result<std::vector<AgentState>> states = DetectService(*service_, Background());
  ASSERT_TRUE(states.ok());
  EXPECT_EQ((*states)[1].path, opencode_);
  EXPECT_TRUE((*states)[1].configured);
  EXPECT_TRUE((*states)[1].cleanup.available);
  Result<Preview> again = DoPreview(oc);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_EQ(again->agents[0].files.size(), 1u);
  EXPECT_EQ(again->agents[0].files[0].operation, "replace");
  EXPECT_FALSE(again->managed_config_drift);
}

TEST_F(WriteRequestTest, FailedJsoncMigrationRestoresItsSource) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const std::string jsonc = opencode_ + "c";
  const std::string original = "{ /* mine */ \"theme\": \"x\" }";
  auto seed = [&] {
    for (const std::string& n : TempDir::Names(path::native::Dir(opencode_))) {
      ASSERT_FALSE(platform::Remove(path::native::Join({path::native::Dir(opencode_), n})));
    }
    (void)platform::Remove(tmp_.P("state/" + std::string(kLastAppliedName)));
    TempDir::Put(jsonc, original);
    ASSERT_FALSE(platform::Chmod(jsonc, 0640));
  };
  const std::vector<Kind> oc = {Kind::kOpenCode};
  seed();
  Result<Preview> preview = DoPreview(oc);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  fault::Arm({});
  ASSERT_FALSE(Write(*service_, Background(), Request(oc, *preview)).error);
  const std::vector<std::string> steps = fault::Labels();
  // The record is written after both OpenCode files changed.
  long record = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "replace " + std::string(kLastAppliedName)) record = static_cast<long>(i) + 1;
  }
  ASSERT_GT(record, 0);

  seed();
  fault::Arm({record});
  TransactionOutcome out = Write(*service_, Background(), Request(oc, *preview));
  fault::Arm({});
  EXPECT_EQ(CodeOf(out.error), ErrorCode::kWriteFailed) << out.error.Message();
  EXPECT_FALSE(service_->writesDisabled());
  EXPECT_TRUE(out.result.agents[0].rolled_back);
  EXPECT_EQ(TempDir::Get(jsonc), original);
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(jsonc)->PermissionBits(), 0640u);
  }
  EXPECT_FALSE(TempDir::Exists(opencode_));
  // The same request goes through now.
  EXPECT_FALSE(Write(*service_, Background(), Request(oc, *preview)).error);
  EXPECT_FALSE(TempDir::Exists(jsonc));
}

constexpr std::string_view kOtherKey = "sk-other-manager";
const std::string kTheme = "{\"theme\":\"dark\"}\n";

class InterruptedWriteTest : public testing::TwoManagersTest {
 protected:
  InterruptedWriteTest() : TwoManagersTest(kKey, R"({"model":"m"})") {}

  void Seed() {
    Clear();
    TempDir::Put(settings_, kTheme);
    ASSERT_FALSE(platform::Chmod(settings_, 0644));
  }
  // The service-wide reason detection adds to every agent ("" for none).
  std::string ServiceReason() {
    Result<std::vector<AgentState>> states = DetectService(*service_, Background());
    EXPECT_TRUE(states.ok());
    if (!states.ok()) return "?";
    for (const std::string& r : (*states)[0].recovery.reasons) {
      if (r == kReasonRecoveryPending || r == kReasonWritesDisabled) return r;
    }
    return "";
  }

  // This manager's preview of the old files, then the other manager's
  // write of them, stopped with the Claude Code file holding its key.
  Preview PreviewThenInterruptOther() {
    Seed();
    Result<Preview> preview = DoPreview(kinds_);
    EXPECT_TRUE(preview.ok()) << preview.error().Message();
    InterruptOther(kinds_, kOtherKey, "replace config.toml", [&] { Seed(); });
    EXPECT_TRUE(JournalExists());
    EXPECT_NE(TempDir::Get(settings_).find(kOtherKey), std::string::npos);
    return preview.ok() ? *preview : Preview{};
  }

  const std::vector<Kind> kinds_ = {Kind::kClaude, Kind::kCodex};
};

// The other manager died with the Claude Code file holding its key; this
// one's write, previewed on the old files, first brings every file back
// and then writes its own change.
TEST_F(InterruptedWriteTest, ItsJournalIsRecoveredBeforeTheNextWrite) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const Preview preview = PreviewThenInterruptOther();
  EXPECT_EQ(ServiceReason(), kReasonRecoveryPending);

  const WriteRequest request = Request(kinds_, preview);
  ASSERT_FALSE(ValidatePreview(*service_, Background(), request));
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(TempDir::Get(settings_), kTheme);
  EXPECT_EQ(ServiceReason(), "");
  TransactionOutcome out = Write(*service_, Background(), request);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_NE(TempDir::Get(settings_).find(kKey), std::string::npos);
  EXPECT_EQ(TempDir::Get(settings_).find(kOtherKey), std::string::npos);
  EXPECT_NE(TempDir::Get(auth_).find(kKey), std::string::npos);
  EXPECT_FALSE(JournalExists());
  // What the other manager had written, with its key, went with its journal.
  EXPECT_TRUE(TempDir::Names(path::native::Dir(settings_), "settings.json.rollback-").empty());
  for (const std::string& name : TempDir::Names(path::native::Dir(settings_))) {
    EXPECT_EQ(TempDir::Get(path::native::Join({path::native::Dir(settings_), name})).find(kOtherKey),
              std::string::npos)
        << name;
  }
}

// A journal that cannot be recovered stays, and so does the file the user
// changed since; writes are disabled as at start-up.
TEST_F(InterruptedWriteTest, AFailedRecoveryDisablesWrites) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const Preview preview = PreviewThenInterruptOther();
  const std::string edited = "{\"edited\":true}\n";
  TempDir::Put(settings_, edited);

  for (int attempt = 0; attempt < 2; ++attempt) {
    TransactionOutcome out = Write(*service_, Background(), Request(kinds_, preview));
    EXPECT_EQ(CodeOf(out.error), ErrorCode::kRollbackFailed);
    EXPECT_EQ(out.error.Message(), "Agent writes are disabled because transaction recovery failed");
  }
  EXPECT_EQ(CodeOf(ValidatePreview(*service_, Background(), Request(kinds_, preview))), ErrorCode::kRollbackFailed);
  EXPECT_TRUE(service_->writesDisabled());
  EXPECT_EQ(service_->recoveryErr().Message(), "Agent transaction recovery could not prove restoration");
  EXPECT_TRUE(JournalExists());
  EXPECT_EQ(TempDir::Get(settings_), edited);
  EXPECT_EQ(ServiceReason(), kReasonWritesDisabled);
}

// A manager that died after the migration deleted the JSONC file: the
// next start brings the JSONC file back and takes the new one away.
TEST_F(InterruptedWriteTest, AnInterruptedMigrationIsRecoveredAtStart) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const std::string jsonc = opencode_ + "c";
  const std::string original = "{ // mine\n \"theme\": \"x\", }\n";
  auto seed = [&] {
    Clear();
    TempDir::Put(jsonc, original);
    ASSERT_FALSE(platform::Chmod(jsonc, 0640));
  };
  seed();
  InterruptOther({Kind::kOpenCode}, kOtherKey, "replace " + std::string(kLastAppliedName), seed);
  ASSERT_TRUE(JournalExists());
  ASSERT_FALSE(TempDir::Exists(jsonc));
  ASSERT_NE(TempDir::Get(opencode_).find(kOtherKey), std::string::npos);

  other_.reset();
  Restart();
  EXPECT_FALSE(service_->writesDisabled());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(TempDir::Get(jsonc), original);
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(jsonc)->PermissionBits(), 0640u);
  }
  EXPECT_FALSE(TempDir::Exists(opencode_));
}

}  // namespace
}  // namespace korvex::agent
