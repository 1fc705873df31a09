// agent.models and agent.write through the manager binary on Linux where
// the agents' folders or the agent state folder lie on a file system that
// keeps no permission bits, as VirtualBox shared folders and cloud-drive
// and network mounts do: every file reports one mode and chmod changes
// nothing, rename has no no-replace form and, on some, there are no hard
// links. A FUSE file system of the tests (testtools/fixed-modes-fs) is
// mounted over the sandbox's folders for that. Where every file reads
// owner-only the key is made and the writes go through, also after kills;
// where every file reads as the group's, nothing holding the key is left
// there and the writes fail cleanly, with writes still enabled.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_write_e2e_for_tests.h"
#include "base/fault_point.h"
#include "base/path.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::app {
namespace {

// The modes a mount reports for every file and folder, and whether it has
// hard links.
struct FixedModes {
  const char* name;
  const char* file_mode;
  const char* dir_mode;
  bool links;
};
constexpr FixedModes kOwnerOnly = {"owner-only, no hard links", "0600", "0700", false};
constexpr FixedModes kGroupModes[] = {
    {"the group's, hard links", "0770", "0770", true},
    {"the group's, no hard links", "0770", "0770", false},
};

constexpr const char* kKeyName = "token-signing-key.json";
constexpr const char* kKeyTempPrefix = ".token-signing-key-";
constexpr const char* kJournal = "agent-write-journal.json";
const std::string kWriteFailed =
    R"({"id":"w","error":{"code":"WRITE_FAILED","message":"Agent configuration write failed"}})"
    "\n";
const std::string kClaudeOnly =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})";

class AgentWriteModesE2ETest : public AgentWriteE2ETest {
 protected:
  void SetUp() override {
    if (!platform::kPosix) GTEST_SKIP() << "mounts a FUSE file system";
    AgentWriteE2ETest::SetUp();
    // Built beside the test on Linux, where the test must never be skipped.
    tool_ = path::native::Join({path::native::Dir(Self().Executable), "korvex-fixed-modes-fs"});
    ASSERT_TRUE(fs::exists(fs::u8path(tool_))) << tool_ << " (build the korvex-fixed-modes-fs target)";
  }
  void TearDown() override {
    if (!platform::kPosix) return;
    if (child_) Finish();
    Unmount();
    AgentWriteE2ETest::TearDown();
  }

  std::string StateDir() const { return P("data/agent-transactions"); }
  std::string Key() const { return State(kKeyName); }
  std::vector<std::string> AgentDirs() const { return {P("claude"), P("oc"), P("codex")}; }

  // The file system over each of `dirs` (one instance each, over a backing
  // folder of its own, empty), and the agent files seeded again on it.
  void Mount(const FixedModes& modes, const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
      const std::string backing = P("backing/" + std::to_string(++backings_));
      fs::create_directories(fs::u8path(backing));
      fs::create_directories(fs::u8path(dir));
      std::vector<std::string> args = {backing, dir, "--file-mode", modes.file_mode, "--dir-mode", modes.dir_mode,
                                       "--stop-at-input-end"};
      if (!modes.links) args.push_back("--no-links");
      std::unique_ptr<Child> daemon = Child::Start(tool_, args, DaemonEnv());
      ASSERT_TRUE(daemon);
      if (!WaitUntil(dir, true)) FAIL() << dir << " was not mounted: " << daemon->Finish().err;
      mounts_.push_back({dir, std::move(daemon)});
    }
    Seed();
  }
  // A sanitizer build's file system ends without leak checks: libfuse drops
  // the handle of a folder whose release the kernel had not yet sent when
  // the mount went, which depends on the machine's load alone.
  static std::vector<std::string> DaemonEnv() {
    std::vector<std::string> env = platform::Environ();
    AddSanitizerOption(env, "detect_leaks=0");
    return env;
  }
  // Every mount ends with its standard input, and is gone before this returns.
  void Unmount() {
    for (Mounted& m : mounts_) {
      const Finished f = m.daemon->Finish();
      EXPECT_EQ(f.code, 0) << m.dir << ": " << f.err;
      EXPECT_TRUE(WaitUntil(m.dir, false)) << m.dir << " is still mounted";
    }
    mounts_.clear();
  }
  static bool IsMountPoint(const std::string& dir) {
    Result<platform::FileInfo> here = platform::Stat(dir);
    Result<platform::FileInfo> parent = platform::Stat(fs::u8path(dir).parent_path().string());
    return here.ok() && parent.ok() && here->id.device != parent->id.device;
  }
  static bool WaitUntil(const std::string& dir, bool mounted) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (IsMountPoint(dir) != mounted && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return IsMountPoint(dir) == mounted;
  }

  // The state folder as a fresh one: nothing signed and no key.
  void ClearState() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(StateDir()), ec)) fs::remove_all(e.path());
  }
  // What a write or the key's making can leave behind: no temporary file in
  // the write's folders, no empty file (a name taken and never filled) at an
  // agent file's name or the key's, no journal.
  void ExpectNothingHalfMade(const std::string& after) {
    SCOPED_TRACE(after);
    std::vector<std::string> dirs = AgentDirs();
    dirs.push_back(StateDir());
    for (const std::string& dir : dirs) {
      for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path() << " is a temporary file left";
      }
    }
    std::vector<std::string> named = files_;
    named.push_back(Key());
    for (const std::string& p : named) {
      std::error_code ec;
      EXPECT_NE(fs::file_size(fs::u8path(p), ec), 0u) << p << " is an empty file left";
    }
    EXPECT_FALSE(fs::exists(fs::u8path(State(kJournal))));
  }
  // No file of the agents' folders holds the API key.
  void ExpectKeyNowhere() {
    for (const std::string& dir : AgentDirs()) {
      for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
        EXPECT_EQ(Read(e.path().string()).find(kKey), std::string::npos) << e.path() << " holds the key";
      }
    }
  }
  // The write of the selected agents, previewed by a manager of its own,
  // asked of a new manager, which goes on serving; its answer line.
  std::string PreviewedWrite(bool codex = true) {
    const auto [catalog, token] = TokensOnce();
    EXPECT_FALSE(token.empty());
    Start();
    return Ask("agent.write", WriteParams(catalog, token, false, codex), "w") + "\n";
  }
  void ExpectWritesEnabled() {
    const std::string detect = Ask("agent.detect", "{}");
    EXPECT_EQ(detect.find("writes_disabled"), std::string::npos) << detect;
    EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos) << detect;
  }

  struct Mounted {
    std::string dir;
    std::unique_ptr<Child> daemon;
  };
  std::string tool_;
  std::vector<Mounted> mounts_;
  int backings_ = 0;
};

// Owner-only modes, with the agents' folders and the state folder on the
// mount: a fresh state folder gets its key, and a write that updates one file
// and makes the others goes through, the files as on any file system.
TEST_F(AgentWriteModesE2ETest, OwnerOnlyModesMakeTheKeyAndWrite) {
  // The files of the write on an ordinary file system, to compare with.
  Seed();
  ClearState();
  const std::string plain = PreviewedWrite();
  Finish();
  ASSERT_NE(plain.find(R"("success":true)"), std::string::npos) << plain;
  // The record is signed with the state folder's own key.
  std::map<std::string, std::string> expected;
  for (const std::string& p : files_) {
    if (p != State("last-applied-model-config.json")) expected[p] = Read(p);
  }

  std::vector<std::string> dirs = AgentDirs();
  dirs.push_back(StateDir());
  ASSERT_NO_FATAL_FAILURE(Mount(kOwnerOnly, dirs));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(Catalog().empty());
  Finish();
  EXPECT_FALSE(Read(Key()).empty());
  ExpectNothingHalfMade("the key made");

  const std::string written = PreviewedWrite();
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  ExpectWritesEnabled();
  Finish();
  for (const auto& [p, content] : expected) EXPECT_EQ(Read(p), content) << p;
  for (const char* p : {"claude/settings.json", "oc/opencode.json", "codex/auth.json"}) {
    EXPECT_NE(Read(P(p)).find(kKey), std::string::npos) << p;
  }
  EXPECT_TRUE(fs::exists(fs::u8path(State("last-applied-model-config.json"))));
  ExpectNothingHalfMade("the write");

  // An empty key where nothing was signed yet is a name taken for a key
  // and never filled: the next manager makes the key.
  Seed();
  ClearState();
  Put(Key(), "");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(Catalog().empty());
  Finish();
  EXPECT_FALSE(Read(Key()).empty());
  ExpectNothingHalfMade("an empty key replaced");
}

// Owner-only modes: a file found at a name the write makes is kept, and a
// manager killed at any step of making the key or of a write is recovered by
// the next one, which then makes the key or writes.
TEST_F(AgentWriteModesE2ETest, OwnerOnlyModesKeepAFoundFileAndRecoverKills) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  std::vector<std::string> dirs = AgentDirs();
  dirs.push_back(StateDir());
  ASSERT_NO_FATAL_FAILURE(Mount(kOwnerOnly, dirs));

  // The key's steps, each one killed on a fresh state folder, the router
  // already running.
  ASSERT_NO_FATAL_FAILURE(Start());
  Catalog();
  Finish();
  ClearState();
  const std::vector<std::string> key_steps = Steps(ModelsLine(), "catalog_token");
  ASSERT_GT(StepOf(key_steps, "reserved token-signing-key.json"), 0);
  for (std::size_t n = 1; n <= key_steps.size(); ++n) {
    SCOPED_TRACE("making the key, killed at step " + std::to_string(n) + " " + key_steps[n - 1]);
    ClearState();
    std::unique_ptr<Child> killed = Launch({"KORVEX_FAULT_AT=" + std::to_string(n)});
    ASSERT_TRUE(killed);
    killed->Send(ModelsLine());
    ExpectKilled(*killed);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(Catalog().empty());
    Finish();
    EXPECT_FALSE(Read(Key()).empty());
    ExpectNothingHalfMade("the key made after the kill");
  }

  Seed();
  ClearState();
  const auto [line, pre, post, steps] = TraceWrite();
  ASSERT_FALSE(steps.empty());
  for (const char* made : {"opencode.json", "config.toml", "auth.json"}) {
    for (const char* step : {"write ", "reserved ", "replace "}) EXPECT_GT(StepOf(steps, step + std::string(made)), 0);
  }
  // The journal's last replacement commits the write: a kill after it is
  // recovered forward.
  long commit = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "replace agent-write-journal.json") commit = static_cast<long>(i) + 1;
  }
  ASSERT_GT(commit, 0);

  Seed();
  ASSERT_NO_FATAL_FAILURE(ExpectFoundFileKept(line, steps, pre, P("oc/opencode.json")));
  ExpectWritesEnabled();
  Finish();

  for (long n = 1; n <= static_cast<long>(steps.size()); ++n) {
    SCOPED_TRACE("the write killed at step " + std::to_string(n) + " " + steps[n - 1]);
    Seed();
    std::unique_ptr<Child> killed = Launch({"KORVEX_FAULT_AT=" + std::to_string(n)});
    ASSERT_TRUE(killed);
    killed->Send(line);
    ExpectKilled(*killed);
    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectWritesEnabled();
    const bool old = n <= commit;
    EXPECT_EQ(Take(), old ? pre : post);
    ExpectNothingHalfMade("recovered");
    if (old) {
      child_->Send(line);
      const std::string again = child_->ReadLine();
      EXPECT_NE(again.find(R"("success":true)"), std::string::npos) << again;
      EXPECT_EQ(Take(), post);
    }
    Finished f = Finish();
    EXPECT_EQ(f.err, "");
  }
}

// The group's modes on the agents' folders, the state folder on an ordinary
// file system: no file there can be made owner-only, so a write that would
// put the key there fails, leaves the key in no file and every file as it
// was, and writes stay enabled, for this manager and the next. When
// another agent's file on an ordinary file system was replaced first, that
// one is rolled back.
TEST_F(AgentWriteModesE2ETest, GroupModesFailWritesOfTheKeyCleanly) {
  for (const FixedModes& modes : kGroupModes) {
    SCOPED_TRACE(modes.name);
    ASSERT_NO_FATAL_FAILURE(Mount(modes, AgentDirs()));
    agents_ = R"(["claude"])";
    doc_ = kClaudeOnly;
    fs::remove(fs::u8path(State("last-applied-model-config.json")));
    const auto [catalog, token] = TokensOnce();
    ASSERT_FALSE(token.empty());
    for (int manager = 1; manager <= 2; ++manager) {
      SCOPED_TRACE("manager " + std::to_string(manager));
      ASSERT_NO_FATAL_FAILURE(Start());
      EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false, false), "w") + "\n", kWriteFailed);
      EXPECT_EQ(Read(P("claude/settings.json")), kSettings);
      EXPECT_FALSE(fs::exists(fs::u8path(State(kJournal))));
      ExpectKeyNowhere();
      ExpectWritesEnabled();
      Finish();
    }
    Unmount();

    // Claude Code's settings on an ordinary file system, replaced first;
    // OpenCode's file to be made on the mount.
    ASSERT_NO_FATAL_FAILURE(Mount(modes, {P("oc")}));
    agents_ = R"(["claude","opencode"])";
    doc_ = R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
           R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
           R"("opencode":{"default_model":"m-a","models":{"m-a":{}}}})";
    const auto [catalog2, token2] = TokensOnce();
    ASSERT_FALSE(token2.empty());
    const Snapshot pre = Take();
    const std::vector<std::string> steps = Steps(WriteLine(catalog2, token2, false, false), kWriteFailed);
    // Claude Code's settings held the key by the time OpenCode's file failed.
    EXPECT_LT(StepOf(steps, "replace settings.json"), StepOf(steps, "write opencode.json"));
    EXPECT_EQ(Take(), pre);
    EXPECT_FALSE(fs::exists(fs::u8path(State(kJournal))));
    ExpectKeyNowhere();
    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectWritesEnabled();
    Finish();
    Unmount();
    agents_ = kAgents;
    doc_ = kDoc;
  }
}

// The group's modes on the state folder: the key cannot be made private
// there, so none is made and nothing of one is left.
TEST_F(AgentWriteModesE2ETest, GroupModesOnTheStateFolderMakeNoKey) {
  for (const FixedModes& modes : kGroupModes) {
    SCOPED_TRACE(modes.name);
    ASSERT_NO_FATAL_FAILURE(Mount(modes, {StateDir()}));
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Ask("agent.models", ModelsParams()),
              R"({"id":"q","error":{"code":"MODEL_STATE_INVALID","message":"Agent model state is invalid"}})");
    Finish();
    for (const auto& e : fs::directory_iterator(fs::u8path(StateDir()))) {
      const std::string name = e.path().filename().string();
      EXPECT_NE(name, kKeyName);
      EXPECT_NE(name.rfind(kKeyTempPrefix, 0), 0u) << e.path();
    }
    Unmount();
  }
}

}  // namespace
}  // namespace korvex::app
