// The write transaction over hand-made plans: the files of one write end
// all old or all new, whichever step fails, in process and in a child
// process killed at each step and recovered by the next start.
#include "agent/write/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "agent/core/child_process_for_tests.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/files/config_read.h"
#include "agent/files/write.h"
#include "agent/journal/new_service.h"
#include "base/fault_point.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/file_internal.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

constexpr std::string_view kTransactionKey = "sk-transaction-key";
const std::string kOldSettings = "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"old-key\"}}\n";
const std::string kOldToml = "x = 1\n";
const std::string kOldRecord = "{\"version\":0}";

// A planned file: its new content ("$KEY" stands for the key) or a delete.
struct Spec {
  Kind kind = Kind::kClaude;
  std::string role = "config";
  std::string path;
  std::string content;
  bool key = false;
  bool remove = false;
  std::string scope = std::string(kPlanScopeAgent);
};

struct FileState {
  std::string content;
  uint32_t mode = 0;  // POSIX only; 0 on Windows
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, std::optional<FileState>>;
void PrintTo(const FileState& s, std::ostream* os) { *os << "\"" << s.content << "\" mode " << std::oct << s.mode; }

uint32_t ModeOf(const std::string& path) {
  if (platform::kWindows) return 0;
  return platform::Stat(path)->PermissionBits();
}

using platform::internal::FileSystemLacks;

// The file systems a write is tried on: any, and one without the
// no-replace rename and hard links (on POSIX only; Windows needs neither).
std::vector<FileSystemLacks> FileSystems() {
  if (platform::kWindows) return {FileSystemLacks::kNothing};
  return {FileSystemLacks::kNothing, FileSystemLacks::kNoReplaceRenameAndHardLinks};
}
std::string NameOf(FileSystemLacks lacks) {
  return lacks == FileSystemLacks::kNothing ? "any file system" : "without hard links";
}
// Simulates the file system for a scope.
struct OnFileSystem {
  explicit OnFileSystem(FileSystemLacks lacks) { platform::internal::SimulateFileSystemLacksForTests(lacks); }
  ~OnFileSystem() { platform::internal::SimulateFileSystemLacksForTests(FileSystemLacks::kNothing); }
};

std::string Substitute(std::string text, std::string_view key) {
  for (std::size_t at = text.find("$KEY"); at != std::string::npos; at = text.find("$KEY", at + key.size())) {
    text.replace(at, 4, key);
  }
  return text;
}

class TransactionTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp_.emplace();
    Init(tmp_->root());
  }

  void Init(const std::string& root) {
    root_ = root;
    state_ = path::native::Join({root, "state"});
    claude_ = path::native::Join({root, "claude"});
    codex_ = path::native::Join({root, "codex"});
    settings_ = path::native::Join({claude_, "settings.json"});
    toml_ = path::native::Join({codex_, "config.toml"});
    auth_ = path::native::Join({codex_, "auth.json"});
    record_ = path::native::Join({state_, kLastAppliedName});
  }

  // The files as they are before every write; everything else in the
  // agents' directories goes, and in the state directory all but the key
  // and the lock file.
  void Seed() {
    for (const std::string& dir : {claude_, codex_, state_}) {
      ASSERT_FALSE(platform::CreateDirectories(dir));
      for (const std::string& name : TempDir::Names(dir)) {
        if (name == kSigningKeyName || name == kOperationLockName) continue;
        ASSERT_FALSE(platform::Remove(path::native::Join({dir, name}))) << name;
      }
    }
    // The key is made while no record exists, as a first write makes it.
    Service::Options options;
    options.state_dir = state_;
    ASSERT_FALSE(Service(options).EnsureSigner());
    TempDir::Put(settings_, kOldSettings);
    ASSERT_FALSE(platform::Chmod(settings_, 0644));
    TempDir::Put(toml_, kOldToml);
    ASSERT_FALSE(platform::Chmod(toml_, 0644));
    TempDir::Put(record_, kOldRecord);
    ASSERT_FALSE(platform::Chmod(record_, 0600));
  }

  std::unique_ptr<Service> Start() {
    NewServiceResult made = NewService(state_, DetectorSettings{root_, nullptr}, std::nullopt, false);
    EXPECT_FALSE(made.error) << made.error.Message();
    if (made.service) {
      EXPECT_FALSE(made.service->EnsureSigner());
    }
    return std::move(made.service);
  }

  // A write of the three kinds of file and the record: an existing file
  // that gets the key, an existing one without it, a new one and the
  // existing record.
  std::vector<Spec> WriteSpecs() const {
    return {
        {Kind::kClaude, "config", settings_, "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"$KEY\"}}\n", true},
        {Kind::kCodex, "config", toml_, "model = \"m\"\n"},
        {Kind::kCodex, "auth", auth_, "{\"OPENAI_API_KEY\":\"$KEY\"}\n", true},
        {Kind::kClaude, "state", record_, "{\"version\":1}", false, false, std::string(kPlanScopeManagerState)},
    };
  }
  // A cleanup: one file deleted, one rewritten, the record deleted.
  std::vector<Spec> CleanupSpecs() const {
    return {
        {Kind::kClaude, "config", settings_, "", true, true},
        {Kind::kCodex, "config", toml_, "x = 1\n# cleaned\n"},
        {Kind::kClaude, "state", record_, "", false, true, std::string(kPlanScopeManagerState)},
    };
  }

  static WritePlan Plan(Service& service, const std::vector<Spec>& specs) {
    WritePlan plan;
    for (const Spec& s : specs) {
      const bool state = s.scope == kPlanScopeManagerState;
      if (!state && (plan.kinds.empty() || plan.kinds.back() != s.kind)) {
        plan.kinds.push_back(s.kind);
        plan.agent_plans.push_back(AgentPlan{s.kind, ConfigMode::kMerge});
      }
      Result<RevisionRead> read =
          service.ReadKeyedRevision(s.path, state ? kLastAppliedPurpose : kAgentFilePurpose);
      EXPECT_TRUE(read.ok()) << s.path;
      PlannedFile f;
      f.agent = s.kind;
      f.role = s.role;
      f.format = "json";
      f.source_path = f.target_path = s.path;
      f.operation = s.remove ? "delete" : read->revision.exists ? "replace" : "create";
      f.contains_api_key = s.key;
      f.source_revision = f.target_revision = read->revision;
      f.source_content = read->content;
      f.source_mode = f.target_mode = read->mode;
      f.backup_required = read->revision.exists;
      f.backup_source = f.restore_from = s.path;
      f.scope = s.scope;
      if (!s.remove) {
        f.render = [content = s.content](std::string_view key) -> Result<std::string> {
          return Substitute(content, key);
        };
      }
      plan.files.push_back(std::move(f));
    }
    return plan;
  }

  Snapshot Take() const {
    Snapshot out;
    for (const std::string& p : {settings_, toml_, auth_, record_}) {
      if (TempDir::Exists(p)) {
        out[p] = FileState{TempDir::Get(p), ModeOf(p)};
      } else {
        out[p] = std::nullopt;
      }
    }
    return out;
  }
  Snapshot Pre() const {
    const uint32_t wide = platform::kWindows ? 0 : 0644;
    const uint32_t own = platform::kWindows ? 0 : 0600;
    return {{settings_, FileState{kOldSettings, wide}},
            {toml_, FileState{kOldToml, wide}},
            {auth_, std::nullopt},
            {record_, FileState{kOldRecord, own}}};
  }

  // Every file left holding the key is owner-only; the only new names are
  // temporary files, backups and rollback copies; no file's name is left
  // holding a reservation.
  void CheckLeftovers() const {
    const std::map<std::string, std::vector<std::string>> known = {
        {claude_, {"settings.json"}},
        {codex_, {"auth.json", "config.toml"}},
        {state_, {kLastAppliedName, kSigningKeyName, kOperationLockName, kJournalName}}};
    for (const auto& [dir, names] : known) {
      for (const std::string& name : TempDir::Names(dir)) {
        const std::string p = path::native::Join({dir, name});
        bool ok = std::find(names.begin(), names.end(), name) != names.end();
        for (const std::string& base : names) {
          ok = ok || name.rfind("." + base + "-", 0) == 0 || name.rfind(base + ".bak-", 0) == 0 ||
               name.rfind(base + ".rollback-", 0) == 0;
        }
        EXPECT_TRUE(ok) << p;
        // No file's own name is left empty (the operation lock is so by design).
        if (std::find(names.begin(), names.end(), name) != names.end() && name != kOperationLockName) {
          EXPECT_FALSE(platform::IsNoReplaceReservation(p)) << p;
        }
        if (!platform::kWindows && TempDir::Get(p).find(kTransactionKey) != std::string::npos) {
          EXPECT_EQ(ModeOf(p), 0600u) << p;
        }
      }
    }
  }

  bool JournalExists() const { return TempDir::Exists(path::native::Join({state_, kJournalName})); }

  // Nothing of the key is left below the root, and no temporary file or
  // rollback copy of a write.
  void ExpectNoKeyLeft() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(root_))) {
      if (!e.is_regular_file()) continue;
      const std::string p = e.path().string();
      const std::string name = e.path().filename().string();
      EXPECT_EQ(TempDir::Get(p).find(kTransactionKey), std::string::npos) << p;
      EXPECT_EQ(name.find(".rollback-"), std::string::npos) << p;
      const bool temporary = name.size() > 1 && name[0] == '.' && name.find('-') != std::string::npos;
      EXPECT_FALSE(temporary) << p;
    }
  }

  // Made by SetUp only: a child of the kill matrix works in its parent's
  // folder, and a killed child would leave a folder of its own behind.
  std::optional<TempDir> tmp_;
  std::string root_, state_, claude_, codex_, settings_, toml_, auth_, record_;
};

TEST_F(TransactionTest, WritesEveryFileWithBackupsAndPrivateKeyFiles) {
  Seed();
  auto service = Start();
  WritePlan plan = Plan(*service, WriteSpecs());
  TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
  ASSERT_FALSE(out.error) << out.error.Message();

  Snapshot after = Take();
  EXPECT_EQ(after[settings_]->content, "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk-transaction-key\"}}\n");
  EXPECT_EQ(after[auth_]->content, "{\"OPENAI_API_KEY\":\"sk-transaction-key\"}\n");
  EXPECT_EQ(after[record_]->content, "{\"version\":1}");
  if (!platform::kWindows) {
    // The key file loses group and other bits; the file without the key keeps them.
    EXPECT_EQ(after[settings_]->mode, 0600u);
    EXPECT_EQ(after[toml_]->mode, 0644u);
    EXPECT_EQ(after[auth_]->mode, 0600u);
  }
  EXPECT_FALSE(JournalExists());
  CheckLeftovers();

  const WriteResult& r = out.result;
  EXPECT_EQ(r.transaction_id.size(), 32u);
  ASSERT_EQ(r.agents.size(), 2u);
  EXPECT_EQ(r.agents[0].agent, "claude");
  EXPECT_EQ(r.agents[1].agent, "codex");
  EXPECT_TRUE(r.agents[0].success && r.agents[1].success);
  EXPECT_EQ(r.agents[1].changed, (std::vector<std::string>{toml_, auth_}));
  ASSERT_EQ(r.agents[0].backups.size(), 1u);
  ASSERT_EQ(r.agents[1].backups.size(), 1u);
  EXPECT_EQ(r.agents[1].files[0].backup_path, r.agents[1].backups[0]);
  EXPECT_TRUE(r.agents[1].files[1].backup_path.empty());
  EXPECT_TRUE(r.agents[1].files[1].replaced);
  EXPECT_EQ(TempDir::Get(r.agents[0].backups[0]), kOldSettings);
  EXPECT_EQ(TempDir::Get(r.agents[1].backups[0]), kOldToml);
  if (!platform::kWindows) {
    EXPECT_EQ(ModeOf(r.agents[0].backups[0]), 0600u);
  }
  ASSERT_TRUE(r.state_change && r.state_backup);
  EXPECT_EQ(r.state_change->operation, "replace");
  EXPECT_TRUE(r.state_change->replaced);
  EXPECT_EQ(r.state_backup->operation, "backup");
  EXPECT_EQ(TempDir::Get(r.state_backup->path), kOldRecord);
  EXPECT_EQ(plan.files[0].backup_path, r.agents[0].backups[0]);
}

// A journal there already is another transaction's: it is neither written
// over nor removed, and nothing else changes.
TEST_F(TransactionTest, AJournalFoundIsNeverWrittenOver) {
  Seed();
  auto service = Start();
  const std::string journal = path::native::Join({state_, kJournalName});
  const std::string foreign = "{\"version\":3,\"transaction_id\":\"another\"}\n";
  TempDir::Put(journal, foreign);
  WritePlan plan = Plan(*service, WriteSpecs());
  TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
  EXPECT_EQ(CodeOf(out.error), ErrorCode::kWriteFailed);
  EXPECT_EQ(out.error.Message(), "could not persist Agent transaction journal");
  EXPECT_EQ(TempDir::Get(journal), foreign);
  EXPECT_EQ(Take(), Pre());
  EXPECT_FALSE(service->writesDisabled());
  // The backups made for it are gone again.
  EXPECT_TRUE(TempDir::Names(claude_, "settings.json.bak-").empty());
  EXPECT_TRUE(TempDir::Names(codex_, "config.toml.bak-").empty());
  EXPECT_TRUE(TempDir::Names(state_, std::string(kLastAppliedName) + ".bak-").empty());
}

TEST_F(TransactionTest, FailureAtEveryStepLeavesAllOldOrAllNew) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  for (const FileSystemLacks lacks : FileSystems()) {
    const OnFileSystem on(lacks);
    for (const bool cleanup : {false, true}) {
      const std::vector<Spec> specs = cleanup ? CleanupSpecs() : WriteSpecs();
      const std::string_view key = cleanup ? "" : kTransactionKey;
      Seed();
      fault::Arm({});
      {
        auto service = Start();
        WritePlan plan = Plan(*service, specs);
        ASSERT_FALSE(ExecutePlan(*service, Background(), key, plan).error);
      }
      const std::vector<std::string> steps = fault::Labels();
      const Snapshot post = Take();
      ASSERT_GT(steps.size(), 10u);
      for (long n = 1; n <= static_cast<long>(steps.size()); ++n) {
        SCOPED_TRACE(NameOf(lacks) + ", cleanup " + std::to_string(cleanup) + ", step " + std::to_string(n) + " " +
                     steps[n - 1]);
        Seed();
        auto service = Start();
        WritePlan plan = Plan(*service, specs);
        fault::Arm({n});
        TransactionOutcome out = ExecutePlan(*service, Background(), key, plan);
        fault::Arm({});
        EXPECT_FALSE(service->writesDisabled());
        if (n == static_cast<long>(steps.size())) {
          // Only the removal of the committed journal failed: the write stands
          // and the next start removes the journal.
          EXPECT_FALSE(out.error);
          EXPECT_EQ(Take(), post);
          service.reset();
          Start();
          EXPECT_FALSE(JournalExists());
          continue;
        }
        ASSERT_TRUE(out.error);
        const ErrorCode code = CodeOf(out.error);
        EXPECT_TRUE(code == ErrorCode::kWriteFailed || code == ErrorCode::kBackupFailed) << out.error.Message();
        EXPECT_EQ(code == ErrorCode::kBackupFailed, steps[n - 1].rfind("backup", 0) == 0);
        for (const AgentWriteStatus& a : out.result.agents) {
          EXPECT_FALSE(a.success);
          EXPECT_EQ(a.error_code, CodeText(code));
        }
        EXPECT_EQ(Take(), Pre());
        EXPECT_FALSE(JournalExists());
        CheckLeftovers();
      }
    }
  }
}

TEST_F(TransactionTest, UnprovenCleanupDisablesWritesAndKeepsBackups) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  Seed();
  fault::Arm({});
  {
    auto service = Start();
    WritePlan plan = Plan(*service, WriteSpecs());
    ASSERT_FALSE(ExecutePlan(*service, Background(), kTransactionKey, plan).error);
  }
  const std::vector<std::string> steps = fault::Labels();
  auto step = [&](std::string_view label, int occurrence) -> long {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == label && occurrence-- == 0) return static_cast<long>(i) + 1;
    }
    ADD_FAILURE() << label;
    return 0;
  };
  const std::string journal = std::string("replace ") + kJournalName;

  // The journal can be neither written nor removed.
  {
    Seed();
    auto service = Start();
    WritePlan plan = Plan(*service, WriteSpecs());
    const long n = step(journal, 0);
    fault::Arm({n, n + 1});
    TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
    fault::Arm({});
    EXPECT_EQ(CodeOf(out.error), ErrorCode::kRollbackFailed);
    EXPECT_TRUE(service->writesDisabled());
    EXPECT_EQ(out.result.agents[0].backups.size(), 1u);
    EXPECT_TRUE(out.result.state_backup.has_value());
    EXPECT_TRUE(TempDir::Exists(out.result.agents[0].backups[0]));
    EXPECT_EQ(Take(), Pre());
  }
  // The second file cannot be written and the rollback cannot write the
  // journal: the journal stays, the first file is new, and the next start
  // restores every file.
  {
    Seed();
    auto service = Start();
    WritePlan plan = Plan(*service, WriteSpecs());
    const long n = step("replace config.toml", 0);
    std::vector<long> rest;
    for (long i = n; i < n + 200; ++i) rest.push_back(i);
    fault::Arm(rest);
    TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
    fault::Arm({});
    EXPECT_EQ(CodeOf(out.error), ErrorCode::kRollbackFailed);
    EXPECT_EQ(out.error.Message(), "Agent transaction recovery could not prove restoration");
    EXPECT_TRUE(service->writesDisabled());
    EXPECT_TRUE(JournalExists());
    EXPECT_NE(Take(), Pre());
    service.reset();
    auto restarted = Start();
    EXPECT_FALSE(restarted->writesDisabled());
    EXPECT_FALSE(JournalExists());
    EXPECT_EQ(Take(), Pre());
    CheckLeftovers();
  }
}

TEST_F(TransactionTest, RefusalsBeforeTheJournalLeaveNoBackup) {
  Seed();
  auto service = Start();
  struct Case {
    const char* name;
    std::function<void(WritePlan&)> change;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"source changed before backup", [&](WritePlan&) { TempDir::Put(toml_, "y = 2\n"); }, ErrorCode::kPreviewStale,
       "Agent configuration changed before backup"},
      {"one path planned with two revisions",
       [&](WritePlan& plan) {
         PlannedFile again = plan.files[1];
         again.target_path = again.source_path = toml_;
         again.source_revision.size += 1;
         again.target_revision = again.source_revision;
         again.backup_required = false;
         plan.files.insert(plan.files.begin() + 2, again);
       },
       ErrorCode::kPreviewStale, "Agent configuration changed before transaction journal"},
      {"render fails",
       [&](WritePlan& plan) {
         plan.files[2].render = [](std::string_view) -> Result<std::string> { return Error::New("no"); };
       },
       ErrorCode::kWriteFailed, "could not render an Agent configuration file"},
      // Larger than its read-back and a rollback read: refused as the
      // TOML writer's own bound refuses.
      {"output over the read-back bound",
       [&](WritePlan& plan) {
         plan.files[2].render = [](std::string_view) -> Result<std::string> {
           return "{}" + std::string(files::kMaxConfigBytes - 1, ' ');
         };
       },
       ErrorCode::kWriteFailed, "could not render an Agent configuration file"},
      {"deadline passed", [&](WritePlan&) {}, ErrorCode::kOperationTimeout, "Agent operation deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    WritePlan plan = Plan(*service, WriteSpecs());
    c.change(plan);
    auto [ctx, cancel] = WithCancel(Background());
    if (c.code == ErrorCode::kOperationTimeout) {
      // Cancelled while the third file renders in phase 0.
      plan.files[2].render = [cancel = cancel](std::string_view) -> Result<std::string> {
        cancel();
        return std::string("x");
      };
    }
    const Snapshot before = Take();
    TransactionOutcome out = ExecutePlan(*service, ctx, kTransactionKey, plan);
    EXPECT_EQ(CodeOf(out.error), c.code);
    EXPECT_EQ(out.error.Message(), c.message);
    EXPECT_EQ(Take(), before);
    EXPECT_FALSE(JournalExists());
    EXPECT_TRUE(out.result.agents.empty() || out.result.agents[0].backups.empty());
    EXPECT_FALSE(out.result.state_backup.has_value());
    for (const std::string& dir : {claude_, codex_, state_}) {
      for (const std::string& name : TempDir::Names(dir)) EXPECT_EQ(name.find(".bak-"), std::string::npos) << name;
    }
    EXPECT_FALSE(service->writesDisabled());
  }
}

TEST_F(TransactionTest, AnOutputOfExactlyTheReadBackBoundIsWritten) {
  Seed();
  auto service = Start();
  WritePlan plan = Plan(*service, WriteSpecs());
  const std::string largest = "{}" + std::string(files::kMaxConfigBytes - 2, ' ');
  plan.files[2].render = [&](std::string_view) -> Result<std::string> { return largest; };
  TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(TempDir::Get(auth_), largest);
  EXPECT_FALSE(JournalExists());
}

TEST_F(TransactionTest, CancelAfterTheFirstReplacementRollsBack) {
  Seed();
  auto service = Start();
  WritePlan plan = Plan(*service, WriteSpecs());
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  // The second render of the first file happens as it is written.
  PlannedRender first = plan.files[0].render;
  plan.files[0].render = [&, cancel = cancel](std::string_view key) {
    if (++calls == 2) cancel();
    return first(key);
  };
  TransactionOutcome out = ExecutePlan(*service, ctx, kTransactionKey, plan);
  EXPECT_EQ(CodeOf(out.error), ErrorCode::kOperationTimeout);
  EXPECT_EQ(Take(), Pre());
  EXPECT_FALSE(JournalExists());
  EXPECT_TRUE(out.result.agents[0].rolled_back);
  // The copy of the written file, which holds the key, went with the journal.
  EXPECT_TRUE(out.result.agents[0].rollback_backups.empty());
  EXPECT_TRUE(TempDir::Names(path::native::Dir(out.result.agents[0].files[0].path),
                             "settings.json.rollback-" + out.result.transaction_id)
                  .empty());
  // The backups of the failed write stay beside their files.
  EXPECT_TRUE(TempDir::Exists(out.result.agents[0].backups[0]));
  EXPECT_FALSE(service->writesDisabled());
}

TEST_F(TransactionTest, ReadBackMismatchCannotBeUndoneAndDisablesWrites) {
  Seed();
  auto service = Start();
  WritePlan plan = Plan(*service, WriteSpecs());
  // The second render of the new auth file differs from the first: what is
  // written is not what was journaled, so the file is in neither revision
  // and a rollback cannot prove it restored; every other file is restored.
  int calls = 0;
  plan.files[2].render = [&](std::string_view) -> Result<std::string> {
    return std::string(++calls == 1 ? "{}\n" : "{\"x\":1}\n");
  };
  TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
  EXPECT_EQ(CodeOf(out.error), ErrorCode::kRollbackFailed);
  EXPECT_TRUE(service->writesDisabled());
  EXPECT_TRUE(JournalExists());
  Snapshot now = Take();
  EXPECT_EQ(now[auth_]->content, "{\"x\":1}\n");
  now[auth_] = std::nullopt;
  EXPECT_EQ(now, Pre());
}

// A file to be made that is found at its name by the time it is moved
// there (another program made it meanwhile, or it is a file the write
// made already, reached under a spelling that planning could not tell
// apart) is kept as it is: the write is stale, every file before it is
// rolled back, nothing of the key stays and writes stay enabled.
TEST_F(TransactionTest, AFileFoundWhereOneIsToBeMadeIsKept) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  Seed();
  // The second spelling of Claude Code's folder: a link to it (POSIX), or
  // its name with a dot that Windows drops.
  const std::string alias_dir = platform::kWindows ? claude_ + "." : path::native::Join({root_, "claude-link"});
  if (!platform::kWindows) std::filesystem::create_symlink(claude_, std::filesystem::u8path(alias_dir));
  const std::string alias = path::native::Join({alias_dir, "settings.json"});
  const Spec record{Kind::kClaude, "state", record_, "{\"version\":1}", false, false,
                    std::string(kPlanScopeManagerState)};
  const Spec auth{Kind::kCodex, "auth", auth_, "{\"OPENAI_API_KEY\":\"$KEY\"}\n", true};
  struct Case {
    const char* name;
    std::vector<Spec> specs;
    // auth.json is made by another program at this step; null: not at all.
    const char* planted_at;
  };
  const std::vector<Case> cases = {
      {"made just before its move, after two files were written", WriteSpecs(), "replace auth.json"},
      {"made just before its move, before anything was written", {auth, WriteSpecs()[0], record},
       "replace auth.json"},
      {"made while an earlier file was written", WriteSpecs(), "replace config.toml"},
      {"the first file again under another spelling",
       {{Kind::kClaude, "config", settings_, "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"$KEY\"}}\n", true},
        {Kind::kOpenCode, "config", alias, "{\"provider\":{\"k\":\"$KEY\"}}\n", true},
        record},
       nullptr},
  };
  for (const FileSystemLacks lacks : FileSystems()) {
    const OnFileSystem on(lacks);
    for (const Case& c : cases) {
      SCOPED_TRACE(NameOf(lacks) + ", " + c.name);
      const bool planted = c.planted_at != nullptr;
      Seed();
      auto service = Start();
      long at = 0;
      if (planted) {
        fault::Arm({});
        {
          WritePlan plan = Plan(*service, c.specs);
          ASSERT_FALSE(ExecutePlan(*service, Background(), kTransactionKey, plan).error);
        }
        const std::vector<std::string> steps = fault::Labels();
        at = static_cast<long>(std::find(steps.begin(), steps.end(), c.planted_at) - steps.begin()) + 1;
        ASSERT_LE(at, static_cast<long>(steps.size()));
        Seed();
      } else {
        ASSERT_FALSE(platform::Remove(settings_));
      }
      const Snapshot before = Take();
      WritePlan plan = Plan(*service, c.specs);
      fault::Arm({});
      if (planted) fault::Plant({at}, auth_);
      TransactionOutcome out = ExecutePlan(*service, Background(), kTransactionKey, plan);
      fault::Arm({});
      EXPECT_EQ(CodeOf(out.error), ErrorCode::kPreviewStale) << out.error.Message();
      EXPECT_FALSE(service->writesDisabled());
      EXPECT_FALSE(JournalExists());
      Snapshot expected = before;
      if (planted) expected[auth_] = FileState{std::string(fault::kPlantedText), ModeOf(auth_)};
      EXPECT_EQ(Take(), expected);
      ExpectNoKeyLeft();
      CheckLeftovers();
      for (const AgentWriteStatus& a : out.result.agents) {
        EXPECT_FALSE(a.success);
        EXPECT_EQ(a.error_code, "PREVIEW_STALE");
      }
      // Planned again over what is there now, the write goes through.
      std::vector<Spec> again = c.specs;
      if (!planted) again.erase(again.begin() + 1);
      WritePlan next = Plan(*service, again);
      TransactionOutcome done = ExecutePlan(*service, Background(), kTransactionKey, next);
      EXPECT_FALSE(done.error) << done.error.Message();
      EXPECT_NE(TempDir::Get(planted ? auth_ : settings_).find(kTransactionKey), std::string::npos);
    }
  }
}

// --- The kill matrix: a child process runs the write and is killed before
// the chosen step; the next start recovers. ---

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

class TransactionKillTest : public TransactionTest {
 protected:
  // Runs the plan in a child: "<write|cleanup>[-without-links]:<fail
  // step>:<kill step>", on the file system lacks_ simulates.
  // "...:<plant step>" also makes auth.json at that step.
  int RunChild(bool cleanup, long fail, long kill, long plant = 0) {
    std::string action = std::string(cleanup ? "cleanup" : "write") +
                         (lacks_ == FileSystemLacks::kNothing ? "" : "-without-links") + ":" + std::to_string(fail) +
                         ":" + std::to_string(kill);
    if (plant) action += ":" + std::to_string(plant);
    auto child = testing::StartChildTest("TransactionChild.RunUntilKilled", action, root_);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return -1;
    auto status = (*child)->Wait(std::chrono::minutes(2));
    EXPECT_TRUE(status.ok() && status->has_value());
    return status.ok() && status->has_value() ? (*status)->code : -1;
  }
  std::vector<std::string> Trace(bool cleanup, long fail, long plant = 0) {
    Seed();
    auto service = Start();
    WritePlan plan = Plan(*service, cleanup ? CleanupSpecs() : WriteSpecs());
    fault::Arm(fail ? std::vector<long>{fail} : std::vector<long>{});
    if (plant) fault::Plant({plant}, auth_);
    (void)ExecutePlan(*service, Background(), cleanup ? "" : kTransactionKey, plan);
    std::vector<std::string> labels = fault::Labels();
    fault::Arm({});
    return labels;
  }
  // After a restart: nothing pending, writes enabled, and the files all old
  // or all new.
  void CheckRecovered(const Snapshot& expected) {
    auto service = Start();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->writesDisabled());
    EXPECT_FALSE(JournalExists());
    EXPECT_EQ(Take(), expected);
    CheckLeftovers();
  }
  FileSystemLacks lacks_ = FileSystemLacks::kNothing;
};

TEST_F(TransactionKillTest, KilledAtEveryStepRecoversAllOldOrAllNew) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  for (const FileSystemLacks lacks : FileSystems()) {
    const OnFileSystem on(lacks);
    lacks_ = lacks;
    for (const bool cleanup : {false, true}) {
      const std::vector<std::string> steps = Trace(cleanup, 0);
      const Snapshot post = Take();
      // The commit is the last journal replacement.
      long commit = 0;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == std::string("replace ") + kJournalName) commit = static_cast<long>(i) + 1;
      }
      ASSERT_GT(commit, 0);
      // Without hard links the create stops between its reservation and its rename too.
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "reserved auth.json"),
                lacks == FileSystemLacks::kNothing || cleanup ? 0 : 1);
      for (long n = 1; n <= static_cast<long>(steps.size()); ++n) {
        SCOPED_TRACE(NameOf(lacks) + ", cleanup " + std::to_string(cleanup) + ", killed before step " +
                     std::to_string(n) + " " + steps[n - 1]);
        Seed();
        EXPECT_EQ(RunChild(cleanup, 0, n), 137);
        CheckRecovered(n <= commit ? Pre() : post);
        if (n <= commit) {
          // The same plan goes through after the restart.
          auto service = Start();
          WritePlan plan = Plan(*service, cleanup ? CleanupSpecs() : WriteSpecs());
          EXPECT_FALSE(ExecutePlan(*service, Background(), cleanup ? "" : kTransactionKey, plan).error);
          EXPECT_EQ(Take(), post);
        }
      }
    }
  }
}

TEST_F(TransactionKillTest, KilledDuringTheRollbackOfAFailedWrite) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const std::vector<std::string> steps = Trace(false, 0);
  std::vector<long> failures;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The second file's replacement, and the commit record.
    if (steps[i] == "replace config.toml" || steps[i] == std::string("replace ") + kJournalName) {
      failures.push_back(static_cast<long>(i) + 1);
    }
  }
  for (long fail : {failures.front(), failures.back()}) {
    const std::vector<std::string> failed = Trace(false, fail);
    ASSERT_GT(failed.size(), static_cast<std::size_t>(fail));
    for (long kill = fail + 1; kill <= static_cast<long>(failed.size()); ++kill) {
      SCOPED_TRACE("failed at " + steps[fail - 1] + ", killed before " + failed[kill - 1]);
      Seed();
      EXPECT_EQ(RunChild(false, fail, kill), 137);
      CheckRecovered(Pre());
    }
  }
}

// Killed at each step once auth.json, to be made, was made by another
// program: no start deletes or replaces that file. Until the
// journal no longer names it, the next start cannot prove the write undone
// and keeps writes disabled (the file matches neither revision); once it is
// gone, every other file is back as it was.
TEST_F(TransactionKillTest, KilledAfterAFileWasFoundWhereOneWasToBeMade) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const std::vector<std::string> steps = Trace(false, 0);
  const long plant =
      static_cast<long>(std::find(steps.begin(), steps.end(), "replace auth.json") - steps.begin()) + 1;
  ASSERT_LE(plant, static_cast<long>(steps.size()));
  const std::vector<std::string> failed = Trace(false, 0, plant);
  // The first journal in place after the find names the found file no more.
  const std::string journal = std::string("replace ") + kJournalName;
  const long rewritten =
      static_cast<long>(std::find(failed.begin() + plant, failed.end(), journal) - failed.begin()) + 1;
  ASSERT_LE(rewritten, static_cast<long>(failed.size()));
  Snapshot expected = Pre();
  // From a kill right after the file was made, before the move.
  for (long kill = plant; kill <= static_cast<long>(failed.size()); ++kill) {
    SCOPED_TRACE("killed before " + failed[kill - 1] + " (step " + std::to_string(kill) + ")");
    Seed();
    EXPECT_EQ(RunChild(false, 0, kill, plant), 137);
    expected[auth_] = FileState{std::string(fault::kPlantedText), ModeOf(auth_)};
    NewServiceResult made = NewService(state_, DetectorSettings{root_, nullptr}, std::nullopt, false);
    ASSERT_TRUE(made.service);
    EXPECT_EQ(TempDir::Get(auth_), fault::kPlantedText);
    EXPECT_EQ(static_cast<bool>(made.error), kill <= rewritten) << made.error.Message();
    if (made.error) {
      // The file found goes; the next start finishes the recovery.
      made.service.reset();
      ASSERT_FALSE(platform::Remove(auth_));
      expected[auth_] = std::nullopt;
    } else {
      EXPECT_FALSE(JournalExists());
      EXPECT_EQ(Take(), expected);
      made.service.reset();
    }
    CheckRecovered(expected);
    ExpectNoKeyLeft();
  }
}

// The child's side of the kill matrix.
TEST(TransactionChild, RunUntilKilled) {
  const std::string action = testing::ChildAction();
  if (action.empty()) GTEST_SKIP() << "runs only as a child";
  const std::vector<std::string> parts = Split(action, ':');
  ASSERT_TRUE(parts.size() == 3u || parts.size() == 4u);
  struct Child : TransactionTest {
    void TestBody() override {}
  } child;
  child.Init(testing::ChildDir());
  auto service = child.Start();
  ASSERT_TRUE(service);
  const bool cleanup = parts[0].starts_with("cleanup");
  const OnFileSystem on(parts[0].ends_with("-without-links") ? FileSystemLacks::kNoReplaceRenameAndHardLinks
                                                             : FileSystemLacks::kNothing);
  WritePlan plan = child.Plan(*service, cleanup ? child.CleanupSpecs() : child.WriteSpecs());
  const long fail = std::stol(parts[1]);
  fault::Arm(fail ? std::vector<long>{fail} : std::vector<long>{}, {std::stol(parts[2])});
  if (parts.size() == 4) fault::Plant({std::stol(parts[3])}, child.auth_);
  (void)ExecutePlan(*service, Background(), cleanup ? "" : kTransactionKey, plan);
}

}  // namespace
}  // namespace korvex::agent
