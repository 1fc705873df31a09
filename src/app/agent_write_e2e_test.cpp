// agent.write and the cleanup methods through the manager binary against
// the stand-in router: models, preview, write, cleanup preview and cleanup
// write over fresh and existing agent files; and the write killed before
// each of its file steps, with the next manager's start checked to leave
// every file all old or all new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/agent_write_e2e_for_tests.h"
#include "base/fault_point.h"
#include "platform/file.h"

namespace korvex::app {
namespace {

// One manager runs the whole cycle: preview, two refused writes that leave Claude Code's settings
// untouched, the accepted write, a stale repeat, and cleanup agent by agent until nothing is
// managed.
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
  // Ends in 'B' when the token ends in 'A' and in 'A' otherwise, so the copy always differs from
  // the token in its last character only.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Ask("agent.write", WriteParams(catalog, flipped, false)),
            R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");
  std::string no_codex = WriteParams(catalog, token, false);
  // 32 is the length of "approve_codex_auth_change":true with its quotes, so only that field
  // becomes false.
  no_codex.replace(no_codex.find("\"approve_codex_auth_change\":true"), 32, "\"approve_codex_auth_change\":false");
  EXPECT_EQ(Ask("agent.write", no_codex),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"invalid Agent parameters"}})");
  EXPECT_EQ(Read(P("claude/settings.json")), kSettings);

  const std::string written = Ask("agent.write", WriteParams(catalog, token, false), "w");
  const std::string tx = Between(written, R"("transaction_id":")", '"');
  ASSERT_EQ(tx.size(), 32u) << written;
  const std::string settings = P("claude/settings.json");
  // Doubles every backslash, as the reply's JSON escapes paths, so a Windows path like C:\x
  // matches the reply's C:\\x; POSIX paths pass unchanged.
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
  // Each key-bearing file holds the key and, outside Windows, is owner-only (0600), whether it was
  // updated or made.
  for (const char* p : {"claude/settings.json", "oc/opencode.json", "codex/auth.json"}) {
    EXPECT_NE(Read(P(p)).find(kKey), std::string::npos) << p;
    if (!platform::kWindows) {
      EXPECT_EQ(platform::Stat(P(p))->PermissionBits(), 0600u) << p;
    }
  }
  // The Codex config must not carry the key, and no journal is left once the write succeeded.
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
  // The Claude Code cleanup token offered for OpenCode is refused as stale, so a cleanup token
  // fits only the agent it was previewed for.
  EXPECT_EQ(Ask("agent.cleanup.write", R"({"agent":"opencode","revision_token":")" + ct +
                                           R"(","approve_managed_overwrite":false})"),
            R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");
  EXPECT_NE(Ask("agent.cleanup.write",
                R"({"agent":"claude","revision_token":")" + ct + R"(","approve_managed_overwrite":false})")
                .find(R"("success":true)"),
            std::string::npos);
  // Only the managed member is removed; the user's own theme stays.
  EXPECT_EQ(Read(settings), "{\"theme\":\"dark\"}\n");
  // Each remaining agent gets a cleanup token of its own, fetched just before its cleanup write.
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
  // With the last agent cleaned, the applied record is removed too, and the agents read as
  // unmanaged.
  EXPECT_FALSE(fs::exists(fs::u8path(State("last-applied-model-config.json"))));
  EXPECT_EQ(Ask("agent.cleanup.preview", R"({"agent":"claude"})"),
            R"({"id":"q","error":{"code":"AGENT_NOT_MANAGED","message":"Agent is not managed by VelmorantRouter"}})");
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

// Records the step names of one full write, then for each step n kills a manager before step n and
// checks that the next manager recovers the files to exactly the old or the new snapshot.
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
  // The files before any write; post, taken after the traced write, is what forward recovery must
  // reach.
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
    // Keeps what follows the first space: "3 replace settings.json" gives "replace settings.json";
    // a line without a space stays whole, since npos + 1 wraps to 0.
    for (std::string line; std::getline(in, line);) steps.push_back(line.substr(line.find(' ') + 1));
  }
  long commit = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // commit becomes the 1-based number of the last journal replacement: with the journal replaced
    // at index 5, commit is 6.
    if (steps[i] == "replace agent-write-journal.json") commit = static_cast<long>(i) + 1;
  }
  ASSERT_GT(commit, 0);

  for (long n = 1; n <= static_cast<long>(steps.size()); ++n) {
    SCOPED_TRACE("killed before step " + std::to_string(n) + " " + steps[n - 1]);
    Seed();
    // The killed manager's own trace names the step it died at.
    const std::string killed_trace = P("killed-trace.txt");
    fs::remove(fs::u8path(killed_trace));
    // The trace is removed first so a leftover from the previous kill cannot be read as this
    // one's.
    ASSERT_NO_FATAL_FAILURE(Start({"KORVEX_FAULT_AT=" + std::to_string(n), "KORVEX_FAULT_TRACE=" + killed_trace}));
    child_->Send(request);
    Finished killed = Finish();
    // 137 is 128 plus SIGKILL's 9: the manager dies at the fault point without answering, so its
    // output stays empty.
    EXPECT_EQ(killed.code, 137) << killed.err;
    EXPECT_EQ(killed.out, "");
    std::string died_at = Read(killed_trace);
    // Drops the final newline so rfind finds the separator before the last line; with a single
    // line rfind gives npos, and npos + 1 is 0, the whole text.
    if (!died_at.empty()) died_at.pop_back();
    SCOPED_TRACE("the killed manager's last step: " + died_at.substr(died_at.rfind('\n') + 1));

    // The new manager must have finished recovery at its start: writes enabled, nothing pending,
    // no journal left.
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string detect = Ask("agent.detect", "{}");
    EXPECT_EQ(detect.find("writes_disabled"), std::string::npos) << detect;
    EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos) << detect;
    EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
    // Killed at or before the journal's last replacement, the write had not committed and is
    // rolled back; after it, it is completed. With commit 6, n = 6 gives old, n = 7 new.
    const bool old = n <= commit;
    EXPECT_EQ(Take(), old ? pre : post);
    const std::string cleanup = Ask("agent.cleanup.preview", R"({"agent":"claude"})");
    if (old) {
      EXPECT_NE(cleanup.find("AGENT_NOT_MANAGED"), std::string::npos) << cleanup;
      // The same request goes through now.
      child_->Send(request);
      const std::string again = child_->ReadLine();
      EXPECT_NE(again.find(R"("success":true)"), std::string::npos) << again;
      EXPECT_EQ(Take(), post);
    } else {
      EXPECT_NE(cleanup.find(R"("managed_config_drift":false)"), std::string::npos) << cleanup;
      // Recovered forward, the files have already changed, so the same token is stale.
      EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false)),
                R"({"id":"q","error":{"code":"PREVIEW_STALE","message":"Agent preview is stale"}})");
    }
    // Whatever holds the key beside the files is private.
    if (!platform::kWindows) {
      // Every file in the agents' folders that holds the key, backups and leftovers included, must
      // be owner-only.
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
