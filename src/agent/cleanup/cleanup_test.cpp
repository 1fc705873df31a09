// Cleanup after real writes: it removes exactly what was written, guards
// the files it saw, and refuses what no longer matches its preview.
#include "agent/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/write/agent_sandbox_for_tests.h"
#include "agent/write/two_managers_for_tests.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

constexpr std::string_view kKey = "sk-cleanup-test";

class CleanupTest : public testing::AgentSandboxTest {
 protected:
  // The model configuration sets reasoning_effort, which is why the Codex cleanup later lists
  // model_reasoning_effort among its removed paths.
  CleanupTest() : AgentSandboxTest(kKey, R"({"model":"m","reasoning_effort":"high"})") {}

  void SetUp() override {
    AgentSandboxTest::SetUp();
    record_ = path::native::Join({tmp_.P("state"), kLastAppliedName});
  }

  // A fatal assertion inside a helper ends only the helper, so a failed write shows as a failure
  // here while the calling test keeps running.
  void WriteAgents(const std::vector<Kind>& kinds) {
    TransactionOutcome out = PreviewAndWrite(kinds);
    ASSERT_FALSE(out.error) << out.error.Message();
  }

  TransactionOutcome Clean(std::string_view agent, const std::string& token, bool approve) {
    return WriteCleanup(*service_, Background(), CleanupWriteRequest{std::string(agent), token, approve});
  }

  std::string record_;
};

TEST_F(CleanupTest, RemovesExactlyWhatWasWritten) {
  TempDir::Put(settings_, "{\"theme\":\"dark\",\"env\":{\"MY_VAR\":\"1\"}}\n");
  TempDir::Put(toml_, "[profiles.x]\nmodel = \"other\"\n");
  WriteAgents({Kind::kClaude, Kind::kCodex});

  Result<CleanupPreview> claude = PreviewCleanup(*service_, Background(), "claude");
  ASSERT_TRUE(claude.ok()) << claude.error().Message();
  EXPECT_FALSE(claude->managed_config_drift);
  ASSERT_EQ(claude->files.size(), 1u);
  EXPECT_EQ(claude->files[0].path, settings_);
  EXPECT_EQ(claude->files[0].operation, "replace");
  // The backup is marked sensitive because the file being rewritten still holds the key.
  EXPECT_TRUE(claude->files[0].backup.sensitive);
  EXPECT_EQ(claude->files[0].backup.pattern, settings_ + ".bak-<timestamp>-<random>");
  EXPECT_TRUE(std::is_sorted(claude->removed_paths.begin(), claude->removed_paths.end()));
  EXPECT_NE(std::find(claude->removed_paths.begin(), claude->removed_paths.end(), "env.ANTHROPIC_AUTH_TOKEN"),
            claude->removed_paths.end());
  // The record is replaced, not deleted, because Codex is still recorded in it.
  ASSERT_TRUE(claude->state_change && claude->state_backup);
  EXPECT_EQ(claude->state_change->operation, "replace");
  EXPECT_FALSE(claude->state_change->backup.sensitive);
  EXPECT_EQ(claude->state_backup->operation, "backup");

  TransactionOutcome out = Clean("claude", claude->revision_token, false);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(TempDir::Get(settings_), "{\"env\":{\"MY_VAR\":\"1\"},\"theme\":\"dark\"}\n");
  // Once cleaned, Claude Code is no longer in the record, so a second preview is refused.
  EXPECT_EQ(CodeOf(PreviewCleanup(*service_, Background(), "claude").error()), ErrorCode::kAgentNotManaged);

  // Codex: the written auth file goes whole, config.toml keeps the profile;
  // the record goes with the last agent.
  Result<CleanupPreview> codex = PreviewCleanup(*service_, Background(), "codex");
  ASSERT_TRUE(codex.ok()) << codex.error().Message();
  // Codex is the last recorded agent, so the record is deleted rather than rewritten.
  EXPECT_EQ(codex->state_change->operation, "delete");
  EXPECT_NE(std::find(codex->removed_paths.begin(), codex->removed_paths.end(), "model_reasoning_effort"),
            codex->removed_paths.end());
  out = Clean("codex", codex->revision_token, false);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_FALSE(TempDir::Exists(auth_));
  EXPECT_EQ(TempDir::Get(toml_).find("korvex-router"), std::string::npos);
  EXPECT_NE(TempDir::Get(toml_).find("[profiles.x]"), std::string::npos);
  EXPECT_FALSE(TempDir::Exists(record_));
  EXPECT_EQ(PreviewCleanup(*service_, Background(), "codex").error().Message(), "Codex is not managed by VelmorantRouter");
}

TEST_F(CleanupTest, RefusalsLeaveEverything) {
  EXPECT_EQ(PreviewCleanup(*service_, Background(), "claude").error().Message(),
            "Claude Code is not managed by VelmorantRouter");
  WriteAgents({Kind::kClaude, Kind::kOpenCode});
  Result<CleanupPreview> claude = PreviewCleanup(*service_, Background(), "claude");
  Result<CleanupPreview> opencode = PreviewCleanup(*service_, Background(), "opencode");
  ASSERT_TRUE(claude.ok() && opencode.ok());
  const std::string settings = TempDir::Get(settings_);
  const std::string record = TempDir::Get(record_);

  // Each case must be refused with its code and message and leave the settings file and the record
  // byte for byte as they were.
  struct Case {
    const char* name;
    std::string agent, token;
    bool approve;
    ErrorCode code;
    const char* message;
  };
  // A token from another agent's preview is stale; an empty one is invalid; an approval without
  // drift does not match; agent names are case-sensitive.
  const std::vector<Case> cases = {
      {"another agent's token", "claude", opencode->revision_token, false, ErrorCode::kPreviewStale,
       "Agent cleanup preview is stale"},
      {"no token", "claude", "", false, ErrorCode::kInvalidParams, "cleanup revision token is required"},
      {"surplus approval", "claude", claude->revision_token, true, ErrorCode::kManagedConfigDrift,
       "managed Agent configuration drift approval does not match preview"},
      {"unknown agent", "Claude", claude->revision_token, false, ErrorCode::kInvalidParams,
       "unsupported Agent cleanup selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionOutcome out = Clean(c.agent, c.token, c.approve);
    EXPECT_EQ(CodeOf(out.error), c.code);
    EXPECT_EQ(out.error.Message(), c.message);
    EXPECT_EQ(TempDir::Get(settings_), settings);
    EXPECT_EQ(TempDir::Get(record_), record);
  }

  // A file edited after the preview.
  TempDir::Put(settings_, settings.substr(0, settings.size() - 2) + ",\"x\":1}\n");
  EXPECT_EQ(Clean("claude", claude->revision_token, false).error.Message(),
            "Agent configuration changed after cleanup preview");

  // A deleted recorded file drifts, needs the approval, and is guarded.
  ASSERT_FALSE(platform::Remove(settings_));
  Result<CleanupPreview> vanished = PreviewCleanup(*service_, Background(), "claude");
  ASSERT_TRUE(vanished.ok());
  EXPECT_TRUE(vanished->managed_config_drift);
  // A recorded file that is gone has nothing to replace, so it adds no file entry but sets the
  // drift flag.
  EXPECT_TRUE(vanished->files.empty());
  EXPECT_EQ(Clean("claude", vanished->revision_token, false).error.Message(),
            "managed Agent configuration drift approval does not match preview");
  TempDir::Put(settings_, "{}\n");
  // Even with approval, a file recreated after the preview no longer matches the guard taken for
  // its absence.
  EXPECT_EQ(Clean("claude", vanished->revision_token, true).error.Message(),
            "Agent configuration changed after cleanup preview");
  ASSERT_FALSE(platform::Remove(settings_));
  // Removed again, the file matches the guard and the approved cleanup succeeds; the record stays
  // because OpenCode is still in it.
  ASSERT_FALSE(Clean("claude", vanished->revision_token, true).error);
  EXPECT_FALSE(TempDir::Exists(settings_));
  EXPECT_TRUE(TempDir::Exists(record_));

  // Without the lock file the preview refuses; the write makes it again.
  opencode = PreviewCleanup(*service_, Background(), "opencode");
  ASSERT_TRUE(opencode.ok());
  // The write is expected to succeed even so, per the comment above, while the preview must
  // refuse.
  ASSERT_FALSE(platform::Remove(tmp_.P("state/" + std::string(kOperationLockName))));
  Result<CleanupPreview> unlocked = PreviewCleanup(*service_, Background(), "opencode");
  EXPECT_EQ(unlocked.error().Message(), "Agent cleanup coordination state is invalid");
  EXPECT_FALSE(Clean("opencode", opencode->revision_token, false).error);
  // Nothing else was in the OpenCode file, so it is deleted, and with the last agent gone the
  // record goes too.
  EXPECT_FALSE(TempDir::Exists(opencode_));
  EXPECT_FALSE(TempDir::Exists(record_));
}

// The migration leaves the one file, which a cleanup works on as on any.
TEST_F(CleanupTest, OfAMigratedOpenCodeFile) {
  // A .jsonc sibling holding a comment and a trailing comma; after the write the preview lists
  // only the plain file.
  const std::string jsonc = opencode_ + "c";
  TempDir::Put(jsonc, "{ // mine\n  \"theme\": \"x\",\n}\n");
  WriteAgents({Kind::kOpenCode});
  Result<CleanupPreview> preview = PreviewCleanup(*service_, Background(), "opencode");
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->files.size(), 1u);
  EXPECT_EQ(preview->files[0].path, opencode_);
  TransactionOutcome out = Clean("opencode", preview->revision_token, false);
  ASSERT_FALSE(out.error) << out.error.Message();
  const std::string left = TempDir::Get(opencode_);
  EXPECT_NE(left.find("\"theme\""), std::string::npos) << left;
  EXPECT_EQ(left.find(kKey), std::string::npos) << left;
  // The .jsonc file is not there after the cleanup either.
  EXPECT_FALSE(TempDir::Exists(jsonc));
}

class InterruptedBeforeCleanupTest : public testing::TwoManagersTest {
 protected:
  InterruptedBeforeCleanupTest() : TwoManagersTest(kKey, R"({"model":"m"})") {}
};

// The other manager died in a second write of Claude Code, its key already
// in the settings; the cleanup previewed before brings the file back first,
// finds it as it previewed it, and takes out what the first write put in.
TEST_F(InterruptedBeforeCleanupTest, TheOtherManagersWriteIsRecoveredFirst) {
  // InterruptOther depends on fault points, so without them the test is skipped.
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const std::string theme = "{\"theme\":\"dark\"}\n";
  // Resets the sandbox and writes Claude Code over a settings file holding only a theme; it is run
  // here and handed to InterruptOther as well.
  auto seed = [&] {
    Clear();
    TempDir::Put(settings_, theme);
    TransactionOutcome first = PreviewAndWrite({Kind::kClaude});
    ASSERT_FALSE(first.error) << first.error.Message();
  };
  seed();
  Result<CleanupPreview> preview = PreviewCleanup(*service_, Background(), "claude");
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  // The other manager's write is cut off at the replacement of the record, leaving its journal and
  // its own key in the settings.
  InterruptOther({Kind::kClaude}, "sk-other-manager", "replace " + std::string(kLastAppliedName), seed);
  ASSERT_TRUE(JournalExists());
  ASSERT_NE(TempDir::Get(settings_).find("sk-other-manager"), std::string::npos);

  TransactionOutcome out =
      WriteCleanup(*service_, Background(), CleanupWriteRequest{"claude", preview->revision_token, false});
  ASSERT_FALSE(out.error) << out.error.Message();
  // Recovery puts back the first write's file, and the cleanup then strips that write's entries,
  // leaving only the theme.
  EXPECT_EQ(TempDir::Get(settings_), theme);
  EXPECT_FALSE(JournalExists());
  EXPECT_FALSE(TempDir::Exists(tmp_.P("state/" + std::string(kLastAppliedName))));
  // A recovered interruption must not leave writes disabled for the service.
  EXPECT_FALSE(service_->writesDisabled());
}

}  // namespace
}  // namespace korvex::agent
