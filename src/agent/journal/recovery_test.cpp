// Start-up recovery of journals left at each step of a transaction, in
// every version the reader takes, written here in their file form.
#include <gtest/gtest.h>

#include "agent/core/child_process_for_tests.h"
#include "agent/core/lock_holder_for_tests.h"
#include "agent/core/operation_error.h"
#include "agent/files/backup.h"
#include "agent/files/write.h"
#include "agent/journal/journal.h"
#include "agent/journal/new_service.h"
#include "agent/journal/rollback.h"
#include "json/encode.h"
#include "platform/crypto.h"
#include "platform/target.h"

namespace korvex::agent::journal {
namespace {

using testing::TempDir;

// A 32-character hex transaction id. Leftover and rollback-copy names in these tests are built
// from it and matched by prefix.
const std::string kTx = "0123456789abcdef0123456789abcdef";
// Pre and post contents differ, so each check shows which state a file ended in.
const std::string kPre = "{\"a\":1}\n";
const std::string kPost = "{\"a\":2}\n";
// The permission bits a fresh private file reports.
const uint32_t kMode = platform::kWindows ? 0666 : 0600;

// SHA-256 in lower-case hex, the digest form that version 1 revisions record and
// VerifyBackupContent compares against.
std::string Sha(std::string_view s) { return platform::HexLower(*platform::Sha256(s)); }

// Builds a revision object as JSON text. A missing file gets only exists=false, matching
// ValidRevision's rule. For a present file the size comes from the content and the mode from
// kMode; kPre gives size 8.
std::string Rev(bool exists, std::string_view content, std::string_view digest) {
  if (!exists) return R"({"exists":false})";
  return R"({"exists":true,"size":)" + std::to_string(content.size()) + R"(,"mode":)" + std::to_string(kMode) +
         R"(,"digest":")" + std::string(digest) + "\"}";
}

// Only backslashes are escaped, which is enough to put Windows paths in JSON string text. Quotes
// and control characters are left as they are, so paths used here must have none.
std::string J(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // Each test gets a private state directory and a separate agent directory, so the journal and
  // the agent files live in different folders.
  void SetUp() override {
    state_ = tmp_.P("agent-transactions");
    ASSERT_FALSE(platform::MakePrivateDirectories(state_));
    agent_dir_ = tmp_.P("claude");
    ASSERT_FALSE(platform::CreateDirectories(agent_dir_));
    target_ = path::native::Join({agent_dir_, "settings.json"});
    // The backup lies beside the target, as CheckEntry requires.
    backup_ = target_ + ".bak-20250101-000000.000000000-000000000000000000000000";
    journal_ = path::native::Join({state_, kJournalName});
  }
  // The file is written and then made owner-only, so it looks like the service's own private
  // files.
  void PutPrivate(const std::string& p, std::string_view content) {
    TempDir::Put(p, content);
    ASSERT_FALSE(platform::RestrictPrivate(p, false));
  }
  // A version 1 entry for the one agent file.
  std::string V1Entry(bool pre_exists, const std::string& extra = "") {
    // The extra text is inserted before pre_revision, which lets a case add members such as
    // operation, scope, rollback_backup_path or an extra post_revision object.
    std::string e = R"({"agent":"claude","target_path":")" + J(target_) + "\"," + extra;
    e += R"("pre_revision":)" + Rev(pre_exists, kPre, Sha(kPre)) + ",";
    e += R"("post_revision":)" + Rev(true, kPost, Sha(kPost)) + ",";
    // Only a file that existed gets backup_path and restore_from. A created target has neither,
    // which CheckEntry allows.
    if (pre_exists) e += R"("backup_path":")" + J(backup_) + R"(","restore_from":")" + J(target_) + "\",";
    // backup_revision stays absent, which version 1 permits. Progress is set to replaced.
    e += R"("backup_revision":{"exists":false},"target_mode":)" + std::to_string(kMode) + R"(,"progress":"replaced"})";
    return e;
  }
  // The extra text goes before entries and carries header members such as committed.
  std::string V1Journal(const std::string& entries, const std::string& extra = "") {
    return R"({"version":1,"transaction_id":")" + kTx + "\"," + extra + R"("entries":[)" + entries + "]}\n";
  }
  // Sets up a version 1 transaction interrupted after the replacement.
  void InterruptedV1(const std::string& journal) {
    // The target holds the new content and the backup the old, as after an uncommitted
    // replacement.
    PutPrivate(backup_, kPre);
    PutPrivate(target_, kPost);
    PutPrivate(journal_, journal);
  }
  // Starts with empty detector settings, no preset and simplify on.
  NewServiceResult Start() { return NewService(state_, {}, std::nullopt, true); }
  // Rollback copies of this transaction's target, found by name prefix.
  std::vector<std::string> RollbackCopies() { return TempDir::Names(agent_dir_, "settings.json.rollback-" + kTx); }

  TempDir tmp_;
  std::string state_, agent_dir_, target_, backup_, journal_;
};

// What the transaction made beside its files goes with the journal: its
// rollback copies and the temporary files a kill left (of this transaction
// by their names; those of journal writes in the state directory). What
// others made stays.
TEST_F(RecoveryTest, ReplacedTargetIsRestoredAndTheTransactionLeavesNothing) {
  InterruptedV1(V1Journal(V1Entry(true)));
  // Each name carries this transaction's id, or is a journal-write temporary in the state
  // directory, so recovery removes it.
  const std::vector<std::string> leftovers = {
      path::native::Join({agent_dir_, ".settings.json-" + kTx + "-123"}),
      path::native::Join({agent_dir_, "settings.json.rollback-" + kTx + "-20250101-000000.000000000-00"}),
      path::native::Join({state_, ".agent-write-journal.json-456"}),
  };
  // These have no id, another transaction's id, or belong to another state file, so they must
  // survive.
  const std::vector<std::string> others = {
      path::native::Join({agent_dir_, ".settings.json-789"}),
      path::native::Join({agent_dir_, ".settings.json-fedcba9876543210fedcba9876543210-1"}),
      path::native::Join({agent_dir_, "settings.json.rollback-fedcba9876543210fedcba9876543210-x"}),
      path::native::Join({state_, ".last-applied-model-config.json-1"}),
  };
  for (const std::string& p : leftovers) PutPrivate(p, kPost);
  for (const std::string& p : others) PutPrivate(p, kPost);
  NewServiceResult r = Start();
  ASSERT_NE(r.service, nullptr);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_FALSE(r.service->writesDisabled());
  // The target is restored from the backup, and the backup itself is kept.
  EXPECT_EQ(TempDir::Get(target_), kPre);
  EXPECT_FALSE(TempDir::Exists(journal_));
  EXPECT_EQ(TempDir::Get(backup_), kPre);
  EXPECT_TRUE(RollbackCopies().empty());
  for (const std::string& p : leftovers) EXPECT_FALSE(TempDir::Exists(p)) << p;
  for (const std::string& p : others) EXPECT_TRUE(TempDir::Exists(p)) << p;
  // On POSIX the restored target is owner-only.
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(target_)->PermissionBits(), 0600u);
  }
  // A version 1 journal needs no key, so recovery creates no signing key.
  EXPECT_FALSE(TempDir::Exists(path::native::Join({state_, kSigningKeyName})));
}

// A kill after a finished rollback removed its copies but before the
// journal went: the journal names a copy that is gone.
TEST_F(RecoveryTest, AJournalNamingARemovedCopyIsStillRecovered) {
  // A copy name shaped like a rollback copy's, but the file is never created.
  const std::string copy = target_ + ".rollback-" + kTx + "-20250101-000000.000000000-000000000000000000000000";
  PutPrivate(backup_, kPre);
  PutPrivate(target_, kPre);
  // The target already holds the pre content, so only the journal is left to go.
  PutPrivate(journal_, V1Journal(V1Entry(true, R"("rollback_backup_path":")" + J(copy) + "\",")));
  NewServiceResult r = Start();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_FALSE(TempDir::Exists(journal_));
  EXPECT_EQ(TempDir::Get(target_), kPre);
}

TEST_F(RecoveryTest, MemberNamesFoldAsTheReaderRequires) {
  std::string entry = V1Entry(true);
  // 13 is the length of the quoted member name. The header's version name is changed too, and the
  // journal still parses because member names match regardless of case.
  entry.replace(entry.find("\"target_path\""), 13, "\"TARGET_PATH\"");
  InterruptedV1(R"({"Version":1,"transaction_id":")" + kTx + R"(","entries":[)" + entry + "]}\n");
  NewServiceResult r = Start();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(TempDir::Get(target_), kPre);
}

TEST_F(RecoveryTest, TargetEditedAfterTheCrashKeepsJournalAndDisablesWrites) {
  const std::string journal = V1Journal(V1Entry(true));
  InterruptedV1(journal);
  // The target now matches neither revision. Recovery keeps both the journal and the edited target
  // as found, and makes no rollback copy.
  PutPrivate(target_, "{\"a\":3}\n");
  NewServiceResult r = Start();
  ASSERT_NE(r.service, nullptr);
  EXPECT_EQ(CodeOf(r.error), ErrorCode::kRollbackFailed);
  EXPECT_EQ(r.error.Message(), "Agent transaction recovery could not prove restoration");
  EXPECT_TRUE(r.service->writesDisabled());
  EXPECT_EQ(TempDir::Get(journal_), journal);
  EXPECT_EQ(TempDir::Get(target_), "{\"a\":3}\n");
  EXPECT_TRUE(RollbackCopies().empty());
}

TEST_F(RecoveryTest, CommittedJournalIsRemovedAndFilesStay) {
  // committed:true marks a finished transaction, so recovery only removes the journal and the
  // target keeps its new content.
  InterruptedV1(V1Journal(V1Entry(true), R"("committed":true,)"));
  NewServiceResult r = Start();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_FALSE(TempDir::Exists(journal_));
  EXPECT_EQ(TempDir::Get(target_), kPost);
  EXPECT_TRUE(RollbackCopies().empty());
}

TEST_F(RecoveryTest, CreatedTargetIsRemovedWithItsCopy) {
  // No file existed before, so rolling back removes the created target and leaves the agent
  // directory empty.
  PutPrivate(target_, kPost);
  PutPrivate(journal_, V1Journal(V1Entry(false)));
  NewServiceResult r = Start();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_FALSE(TempDir::Exists(target_));
  EXPECT_TRUE(RollbackCopies().empty());
  EXPECT_TRUE(TempDir::Names(agent_dir_).empty());
}

TEST_F(RecoveryTest, AlteredBackupIsNotRestored) {
  InterruptedV1(V1Journal(V1Entry(true)));
  // The backup no longer matches the recorded digest, so it is not used.
  PutPrivate(backup_, "{\"a\":9}\n");
  NewServiceResult r = Start();
  EXPECT_EQ(CodeOf(r.error), ErrorCode::kRollbackFailed);
  EXPECT_EQ(TempDir::Get(target_), kPost);
  ASSERT_EQ(RollbackCopies().size(), 1u);  // made before the backup was checked
  EXPECT_EQ(TempDir::Get(path::native::Join({agent_dir_, RollbackCopies()[0]})), kPost);
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(path::native::Join({agent_dir_, RollbackCopies()[0]}))->PermissionBits(), 0600u);
  }
  EXPECT_TRUE(TempDir::Exists(journal_));
  // The rewritten journal names the copy, and a second start does not copy again.
  EXPECT_NE(TempDir::Get(journal_).find("rollback_backup_path"), std::string::npos);
  // With the backup's content restored, the second start succeeds, and the copy named in the
  // rewritten journal is removed.
  PutPrivate(backup_, kPre);
  NewServiceResult again = Start();
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(TempDir::Get(target_), kPre);
  EXPECT_TRUE(RollbackCopies().empty());
}

// A version 3 transaction over an agent file that was replaced, one that
// was never reached and the last-applied record it created.
TEST_F(RecoveryTest, KeyedJournalRollsBackEveryEntryInReverse) {
  // A second service on the same state directory creates the signing key that the keyed revisions
  // below are computed under, and Start later reads that same key.
  Service keys({state_, {}, std::nullopt, true});
  ASSERT_FALSE(keys.EnsureSigner());
  const std::string untouched = path::native::Join({agent_dir_, "other.json"});
  const std::string state_file = path::native::Join({state_, kLastAppliedName});
  PutPrivate(backup_, kPre);
  PutPrivate(target_, kPost);
  PutPrivate(untouched, kPre);
  const std::string untouched_backup = untouched + ".bak-20250101-000000.000000000-111111111111111111111111";
  PutPrivate(untouched_backup, kPre);
  PutPrivate(state_file, "{}\n");

  // Keyed revisions depend on purpose and path: entries use the journal-entry purpose with the
  // target, backups the verification purpose with the backup path.
  auto rev = [&](std::string_view content, std::string_view purpose, const std::string& p) {
    return *json::Marshal(*keys.KeyedRevisionForContent(content, kMode, purpose, p));
  };
  auto entry = [&](const std::string& scope_agent, const std::string& t, const std::string& b, std::string_view pre,
                   std::string_view post) {
    std::string e = "{" + scope_agent + R"("target_path":")" + J(t) + R"(","operation":"replace",)";
    // An empty pre means the file did not exist, as for the created manager_state record.
    e += R"("pre_revision":)" + (pre.empty() ? std::string(R"({"exists":false})") : rev(pre, kJournalEntryPurpose, t));
    e += R"(,"post_revision":)" + rev(post, kJournalEntryPurpose, t) + ",";
    if (!b.empty()) {
      e += R"("backup_path":")" + J(b) + R"(","backup_revision":)" + rev(pre, kBackupVerificationPurpose, b) +
           R"(,"restore_from":")" + J(t) + "\",";
    } else {
      e += R"("backup_revision":{"exists":false},)";
    }
    return e + R"("target_mode":)" + std::to_string(kMode) + R"(,"progress":"pending"})";
  };
  // The entries, in order: a replaced agent file, an agent file still at its pre content, and a
  // created manager_state record, which must come last.
  const std::string journal =
      R"({"version":3,"key_generation":")" + keys.keyGeneration() + R"(","transaction_id":")" + kTx +
      R"(","entries":[)" + entry(R"("scope":"agent","agent":"claude",)", target_, backup_, kPre, kPost) + "," +
      entry(R"("scope":"agent","agent":"opencode",)", untouched, untouched_backup, kPre, kPost) + "," +
      entry(R"("scope":"manager_state",)", state_file, "", "", "{}\n") + "]}\n";
  PutPrivate(journal_, journal);
  // The journal is checked directly first, so a shape error shows its own message rather than a
  // bare recovery failure.
  ASSERT_TRUE(ParseJournal(journal).ok()) << ParseJournal(journal).error().Message();

  NewServiceResult r = Start();
  ASSERT_FALSE(r.error) << r.error.Message();
  // Every entry is undone: the replaced file is restored, the other agent file stays at its pre
  // content, and the created record is removed.
  EXPECT_EQ(TempDir::Get(target_), kPre);
  EXPECT_EQ(TempDir::Get(untouched), kPre);
  EXPECT_FALSE(TempDir::Exists(state_file));
  EXPECT_FALSE(TempDir::Exists(journal_));
  EXPECT_TRUE(RollbackCopies().empty());
  EXPECT_TRUE(TempDir::Names(agent_dir_, "other.json.rollback-").empty());
  // The restarted service uses the key generation found on disk.
  EXPECT_EQ(r.service->keyGeneration(), keys.keyGeneration());

  // The same journal under another key generation is not trusted.
  PutPrivate(target_, kPost);
  std::string other = journal;
  // Overwriting 32 characters of the key generation with f makes the journal name a generation the
  // stored key does not have.
  other.replace(other.find(keys.keyGeneration()), 32, std::string(32, 'f'));
  PutPrivate(journal_, other);
  NewServiceResult refused = Start();
  EXPECT_EQ(CodeOf(refused.error), ErrorCode::kRollbackFailed);
  EXPECT_EQ(TempDir::Get(target_), kPost);
  // With the key removed, the original journal cannot be verified either, and recovery does not
  // create a new key for it.
  ASSERT_FALSE(platform::Remove(path::native::Join({state_, kSigningKeyName})));
  PutPrivate(journal_, journal);
  refused = Start();
  EXPECT_EQ(CodeOf(refused.error), ErrorCode::kRollbackFailed);
  EXPECT_FALSE(TempDir::Exists(path::native::Join({state_, kSigningKeyName})));
  EXPECT_EQ(TempDir::Get(journal_), journal);
}

TEST_F(RecoveryTest, RefusedJournalsChangeNothing) {
  const std::string v1 = V1Entry(true);
  std::string other_dir = V1Entry(true);
  // A backup path moved into the state directory, so it is no longer beside its target.
  const std::string moved = path::native::Join({state_, "settings.json.bak-x"});
  other_dir.replace(other_dir.find(J(backup_)), J(backup_).size(), J(moved));
  std::string state_first = V1Entry(true);
  // 17 is the length of the agent member text replaced. The entry becomes an agent-less
  // manager_state entry and is placed first below.
  state_first.replace(state_first.find(R"("agent":"claude",)"), 17, R"("scope":"manager_state",)");
  // An entry with an explicit operation but no scope, used below under version 3 headers.
  std::string v3_no_scope = V1Entry(true, R"("operation":"replace",)");
  std::string v3_delete = V1Entry(true, R"("scope":"agent","operation":"delete",)");
  // 34 is the length of the absent backup revision text replaced. The result is a delete of a file
  // that existed, with a backup revision, whose post revision still exists.
  v3_delete.replace(v3_delete.find(R"("backup_revision":{"exists":false})"), 34,
                    R"("backup_revision":{"exists":true,"size":1,"digest":"d"})");
  struct Case {
    std::string name;
    std::string journal;
    std::string reason;
  };
  // An empty reason means the failure comes from decoding, and its message is not pinned.
  const std::vector<Case> cases = {
      {"not json", "not json", ""},
      {"v1 entry with an operation", V1Journal(V1Entry(true, R"("operation":"replace",)")),
       "legacy journal has explicit operation"},
      {"unknown member", V1Journal(v1, R"("x":1,)"), ""},
      {"unknown member inside a revision", V1Journal(V1Entry(true, R"("post_revision":{"exists":true,"x":1},)")), ""},
      {"second object", V1Journal(v1) + "{}", "trailing journal data"},
      {"backup in another directory", V1Journal(other_dir), "backup is not beside its source"},
      {"manager_state entry not last", V1Journal(state_first + "," + v1), "invalid journal entry"},
      {"v3 without key generation", R"({"version":3,"transaction_id":")" + kTx + R"(","entries":[)" + v3_no_scope + "]}",
       "missing journal key generation"},
      {"v3 without scope",
       R"({"version":3,"key_generation":"g","transaction_id":")" + kTx + R"(","entries":[)" + v3_no_scope + "]}",
       "invalid journal entry"},
      {"no entries", V1Journal(""), "invalid journal"},
      {"version 4", R"({"version":4,"transaction_id":"x","entries":[)" + v1 + "]}", "invalid journal"},
      {"byte-order mark", "\xEF\xBB\xBF" + V1Journal(v1), ""},
      {"mode as text", V1Journal(V1Entry(true)).replace(V1Journal(V1Entry(true)).find(R"("target_mode":)"), 14,
                                                         R"("target_mode":"1",)"),
       ""},
  };
  for (const Case& c : cases) {
    // Each case starts again from an interrupted replacement, so any refusal must leave the
    // journal and target byte for byte.
    InterruptedV1(c.journal);
    if (!c.reason.empty()) {
      Result<TransactionJournal> parsed = ParseJournal(c.journal);
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().Message(), c.reason) << c.name;
    }
    // Every refusal gives ROLLBACK_FAILED, disables writes and makes no rollback copy.
    NewServiceResult r = Start();
    ASSERT_NE(r.service, nullptr) << c.name;
    EXPECT_EQ(CodeOf(r.error), ErrorCode::kRollbackFailed) << c.name;
    EXPECT_TRUE(r.service->writesDisabled()) << c.name;
    EXPECT_EQ(TempDir::Get(journal_), c.journal) << c.name;
    EXPECT_EQ(TempDir::Get(target_), kPost) << c.name;
    EXPECT_TRUE(RollbackCopies().empty()) << c.name;
  }
  // The delete rule, read directly: a delete whose post revision exists.
  Result<TransactionJournal> del = ParseJournal(R"({"version":3,"key_generation":"g","transaction_id":")" + kTx +
                                                R"(","entries":[)" + v3_delete + "]}");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().Message(), "invalid journal operation revision");
}

TEST_F(RecoveryTest, ConstructionRules) {
  // A whitespace-only path is refused before anything is created.
  NewServiceResult none = NewService("  ", {}, std::nullopt, true);
  EXPECT_EQ(none.service, nullptr);
  EXPECT_EQ(CodeOf(none.error), ErrorCode::kInvalidParams);
  EXPECT_EQ(none.error.Message(), "Agent transaction state directory is required");

  // A state directory that does not exist yet, inside a parent that does not either.
  const std::string fresh = tmp_.P("data") + std::string(1, path::native::Separator()) + "agent-transactions";
  NewServiceResult r = NewService(fresh, {}, std::nullopt, true);
  ASSERT_NE(r.service, nullptr);
  ASSERT_FALSE(r.error) << r.error.Message();
  // The operation lock file is created on the way in, but no signing key is made without a keyed
  // journal.
  EXPECT_TRUE(TempDir::Exists(path::native::Join({fresh, kOperationLockName})));
  EXPECT_FALSE(TempDir::Exists(path::native::Join({fresh, kSigningKeyName})));
  if (!platform::kWindows) {
    // Owner-only: 0700 for the directory and 0600 for the lock file.
    EXPECT_EQ(platform::Stat(fresh)->PermissionBits(), 0700u);
    EXPECT_EQ(platform::Stat(path::native::Join({fresh, kOperationLockName}))->PermissionBits(), 0600u);
  }
}

TEST_F(RecoveryTest, AnotherProcessHoldingTheLockDisablesWritesWithoutLookingAtTheJournal) {
  const std::string journal = V1Journal(V1Entry(true));
  InterruptedV1(journal);
  // A child process runs HoldUntilReleased. It creates "held" once it has the lock and waits for
  // "release".
  auto child = testing::StartChildTest(testing::kLockHolderTest, "hold", state_);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(testing::WaitForFile(path::native::Join({state_, "held"})));
  NewServiceResult r = Start();
  // "release" is written only after Start returned, so the child held the lock through the whole
  // wait.
  TempDir::Put(path::native::Join({state_, "release"}), "1");
  ASSERT_NE(r.service, nullptr);
  // The lock's failure comes through as AGENT_OPERATION_BUSY, and the journal and target are left
  // as found.
  EXPECT_EQ(CodeOf(r.error), ErrorCode::kAgentOperationBusy);
  EXPECT_TRUE(r.service->writesDisabled());
  EXPECT_EQ(TempDir::Get(journal_), journal);
  EXPECT_EQ(TempDir::Get(target_), kPost);
  ASSERT_TRUE((*child)->Wait().ok());
}

// The holder of the lock in another process.
TEST(OperationLockChild, HoldUntilReleased) { testing::HoldLockUntilReleased(); }

TEST_F(RecoveryTest, FailedTransactionRollsBackOrRemovesTheJournal) {
  // The service starts with writes enabled, so the test shows which failures disable them.
  Service service({state_, {}, std::nullopt, true});
  WriteResult result;
  result.transaction_id = kTx;
  AgentWriteStatus status;
  status.agent = "claude";
  // One file status for the target, listed as changed and backed up, which FailAndRollback
  // updates.
  status.files.push_back({target_, "replace", backup_, "", true, false});
  status.changed = {target_};
  status.backups = {backup_};
  result.agents.push_back(status);
  const Error cause = OperationError(ErrorCode::kWriteFailed, "could not verify an Agent configuration file change");

  // A failure after the commit mark: the mark is cleared and the files restored.
  InterruptedV1(V1Journal(V1Entry(true), R"("committed":true,)"));
  Result<TransactionJournal> j = DecodeJournal(journal_);
  ASSERT_TRUE(j.ok()) << j.error().Message();
  // The fourth argument separates a failure after the target was replaced (true) from one before
  // (false). The returned error is the cause node itself, not a new error.
  Error err = FailAndRollback(service, *j, cause, true, result);
  EXPECT_TRUE(err.SameNode(cause));
  EXPECT_EQ(TempDir::Get(target_), kPre);
  EXPECT_FALSE(TempDir::Exists(journal_));
  // The copy went with the journal, and the result lists none.
  EXPECT_TRUE(RollbackCopies().empty());
  // The copy is gone from disk, so the result lists none. The status reports restored and rolled
  // back, with the cause's code.
  EXPECT_TRUE(result.agents[0].rollback_backups.empty());
  EXPECT_EQ(result.agents[0].files[0].rollback_backup_path, "");
  EXPECT_TRUE(result.agents[0].files[0].restored);
  EXPECT_TRUE(result.agents[0].rolled_back);
  EXPECT_EQ(result.agents[0].error_code, "WRITE_FAILED");
  EXPECT_FALSE(service.writesDisabled());

  // Nothing replaced yet: only the journal goes; the backups stay.
  PutPrivate(journal_, V1Journal(V1Entry(true)));
  j = DecodeJournal(journal_);
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(FailAndRollback(service, *j, cause, false, result).SameNode(cause));
  EXPECT_FALSE(TempDir::Exists(journal_));
  EXPECT_TRUE(TempDir::Exists(backup_));

  // A target that matches neither revision: writes are disabled.
  PutPrivate(target_, "{\"a\":3}\n");
  PutPrivate(journal_, V1Journal(V1Entry(true)));
  j = DecodeJournal(journal_);
  ASSERT_TRUE(j.ok());
  err = FailAndRollback(service, *j, cause, true, result);
  EXPECT_EQ(CodeOf(err), ErrorCode::kRollbackFailed);
  EXPECT_TRUE(service.writesDisabled());
  EXPECT_EQ(result.agents[0].error_code, "ROLLBACK_FAILED");
  EXPECT_TRUE(TempDir::Exists(journal_));
}

TEST(JournalFormTest, WrittenIndentedHtmlSafeAndLegacyWithoutOperations) {
  TransactionJournal j;
  j.version = 3;
  j.key_generation = "g";
  j.transaction_id = kTx;
  JournalEntry e;
  e.scope = "agent";
  e.agent = "claude";
  e.target_path = "/t/<a>&.json";
  e.operation = "replace";
  // 0600 octal is 384 decimal, which is how the mode appears in the text.
  e.post_revision = {true, 1, 0600, "d"};
  e.target_mode = 0600;
  e.progress = "pending";
  j.entries.push_back(e);
  Result<std::string> text = EncodeJournal(j);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"version\": 3,\n  \"key_generation\": \"g\",\n  \"transaction_id\": \"" + kTx +
                       "\",\n  \"entries\": [\n    {\n      \"scope\": \"agent\",\n      \"agent\": \"claude\",\n"
                       "      \"target_path\": \"/t/\\u003ca\\u003e\\u0026.json\",\n      \"operation\": \"replace\",\n"
                       "      \"pre_revision\": {\n        \"exists\": false\n      },\n"
                       "      \"post_revision\": {\n        \"exists\": true,\n        \"size\": 1,\n"
                       "        \"mode\": 384,\n        \"digest\": \"d\"\n      },\n"
                       "      \"backup_revision\": {\n        \"exists\": false\n      },\n"
                       "      \"target_mode\": 384,\n      \"progress\": \"pending\"\n    }\n  ]\n}\n");
  // Changing only the version to 2 drops the operation member from the output.
  j.version = 2;
  EXPECT_EQ(EncodeJournal(j)->find("operation"), std::string::npos);
}

}  // namespace
}  // namespace korvex::agent::journal
