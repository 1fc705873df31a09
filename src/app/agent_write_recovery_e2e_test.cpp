// agent.write through the manager binary where a write could lose a file or
// leave a key readable: two managers on one desktop data directory, the
// first killed in the middle of a write and the second recovering it before
// its own; the OpenCode JSONC migration, which leaves one file, and its
// rollback; and, on Linux, every file the write creates or renames into
// place traced by its system calls, never wider than owner-only while it
// holds the key; and, on Linux, writes on a file system without hard links.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/agent_write_e2e_for_tests.h"
#include "base/fault_point.h"
#include "base/path.h"
#include "platform/environment.h"
#include "platform/file.h"

namespace korvex::app {
namespace {

class AgentWriteRecoveryE2ETest : public AgentWriteE2ETest {
 protected:
  static std::string Escaped(const std::string& p) {
    std::string out;
    for (char c : p) {
      if (c == '\\') out += "\\\\";
      else out.push_back(c);
    }
    return out;
  }
};

TEST_F(AgentWriteRecoveryE2ETest, SecondManagerRecoversTheFirstsWriteBeforeItsOwn) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const auto [catalog, token] = TokensOnce();
  ASSERT_FALSE(token.empty());
  const std::string line = WriteLine(catalog, token, false);
  const Snapshot pre = Take();
  const std::vector<std::string> steps = Steps(line, R"("success":true)");
  const Snapshot post = Take();
  // By the second agent file's replacement the first one holds the key.
  const long stop = StepOf(steps, "replace opencode.json");
  ASSERT_GT(stop, StepOf(steps, "replace settings.json"));
  Seed();
  ASSERT_EQ(Take(), pre);

  // The second manager serves all the while.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask("agent.detect", "{}").find("transaction_recovery_pending"), std::string::npos);
  std::unique_ptr<Child> first = Launch({"KORVEX_FAULT_AT=" + std::to_string(stop)});
  ASSERT_TRUE(first);
  first->Send(line);
  ExpectKilled(*first);
  ASSERT_TRUE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
  EXPECT_NE(Read(P("claude/settings.json")).find(kKey), std::string::npos);
  EXPECT_NE(Ask("agent.detect", "{}").find("transaction_recovery_pending"), std::string::npos);

  // Its write, previewed on the old files, finds them old again and goes on.
  const std::string written = Ask("agent.write", WriteParams(catalog, token, false), "w");
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_EQ(Take(), post);
  EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
  const std::string detect = Ask("agent.detect", "{}");
  EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos) << detect;
  EXPECT_EQ(detect.find("writes_disabled"), std::string::npos) << detect;
  // The half-written file's copy, which held the key, went with the journal.
  for (const auto& e : fs::directory_iterator(fs::u8path(P("claude")))) {
    EXPECT_EQ(e.path().filename().string().find(".rollback-"), std::string::npos) << e.path();
  }
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

// After writes killed in the middle, recovered at the next start or by the
// next write, and rolled back, the key is only where it belongs: in the
// agent files that hold it by design and in owner-only backups.
TEST_F(AgentWriteRecoveryE2ETest, KeyIsOnlyInAgentFilesAndBackupsAfterFailedWrites) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const auto [catalog, token] = TokensOnce();
  ASSERT_FALSE(token.empty());
  const std::string line = WriteLine(catalog, token, false);
  const std::vector<std::string> steps = Steps(line, R"("success":true)");
  Seed();
  const std::set<std::string> by_design = {P("claude/settings.json"), P("oc/opencode.json"), P("codex/auth.json")};
  // Every file below the sandbox that holds the key and is not meant to.
  auto sweep = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const auto& e : fs::recursive_directory_iterator(fs::u8path(P("")))) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string p = e.path().string();
      if (Read(p).find(kKey) == std::string::npos) continue;
      const std::string name = e.path().filename().string();
      const bool backup = name.find(".bak-") != std::string::npos;
      EXPECT_TRUE(by_design.count(p) == 1 || backup) << p << " holds the key";
      if (!platform::kWindows) {
        EXPECT_EQ(platform::Stat(p)->PermissionBits(), 0600u) << p;
      }
    }
  };
  // Killed after the temporary file of the second agent file was written,
  // before its rename; recovered at the next start.
  std::unique_ptr<Child> killed = Launch({"KORVEX_FAULT_AT=" + std::to_string(StepOf(steps, "replace opencode.json"))});
  ASSERT_TRUE(killed);
  killed->Send(line);
  ExpectKilled(*killed);
  ASSERT_TRUE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask("agent.detect", "{}").find("transaction_recovery_pending"), std::string::npos);
  sweep("a killed write recovered at start-up");

  // Rolled back when the record fails.
  Finish();
  ASSERT_NO_FATAL_FAILURE(Start({"KORVEX_FAULT_ACTION=fail",
                                 "KORVEX_FAULT_AT=" + std::to_string(StepOf(steps, "replace last-applied-model-config.json"))}));
  child_->Send(line);
  EXPECT_NE(child_->ReadLine().find("WRITE_FAILED"), std::string::npos);
  sweep("a rolled-back write");

  // Killed before the record's rename, with every agent file written, and
  // recovered by the next write of a manager that served all the while.
  std::unique_ptr<Child> second =
      Launch({"KORVEX_FAULT_AT=" + std::to_string(StepOf(steps, "replace last-applied-model-config.json"))});
  ASSERT_TRUE(second);
  second->Send(line);
  ExpectKilled(*second);
  const std::string written = Ask("agent.write", WriteParams(catalog, token, false), "w");
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  for (const std::string& p : by_design) EXPECT_NE(Read(p).find(kKey), std::string::npos) << p;
  sweep("a killed write recovered by the next");
  Finished f = Finish();
  EXPECT_EQ(f.err, "");
}

// A file that another program makes where the write is to make one, just
// before the write moves its own there, as the write would also find the
// same file reached under a spelling that no comparison can know ahead (a
// short name a file still to be made will get): the write is stale, every
// file it wrote is back as it was, the file found stays byte for byte,
// nothing of the key is left, and the next write goes through.
TEST_F(AgentWriteRecoveryE2ETest, AFileFoundWhereOneIsToBeMadeIsKept) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const auto [catalog, token] = TokensOnce();
  ASSERT_FALSE(token.empty());
  const std::string line = WriteLine(catalog, token, false);
  const Snapshot pre = Take();
  const std::vector<std::string> steps = Steps(line, R"("success":true)");
  Seed();
  // Made after Claude Code's settings were written.
  const std::string found = P("oc/opencode.json");
  ASSERT_NO_FATAL_FAILURE(ExpectFoundFileKept(line, steps, pre, found));
  for (const auto& e : fs::recursive_directory_iterator(fs::u8path(P("")))) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_EQ(Read(e.path().string()).find(kKey), std::string::npos) << e.path() << " holds the key";
    EXPECT_EQ(name.find(".rollback-"), std::string::npos) << e.path();
  }
  for (const char* dir : {"claude", "oc", "codex"}) {
    for (const auto& e : fs::directory_iterator(fs::u8path(P(dir)))) {
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path() << " is a temporary file left";
    }
  }
  const std::string detect = Ask("agent.detect", "{}");
  EXPECT_EQ(detect.find("writes_disabled"), std::string::npos) << detect;
  EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos) << detect;

  // Previewed again, the file found is merged into.
  const std::string preview = Preview(catalog);
  const std::string again = Between(preview, R"("revision_token":")", '"');
  ASSERT_FALSE(again.empty()) << preview;
  const std::string written = Ask("agent.write", WriteParams(catalog, again, false), "w");
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_NE(Read(found).find(kKey), std::string::npos);
  EXPECT_NE(Read(found).find("\"made_by\""), std::string::npos);
  Finished f = Finish();
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
}

// Where the file system has no no-replace rename and refuses hard links
// (a preloaded library makes renameat2 fail with EINVAL and link with each
// error such file systems answer), a fresh state folder gets its key, a
// write that only updates files and one that makes them both go through,
// a file found at a name to be made is kept, and a manager killed between
// taking a name and its rename, for the key or for a file, is recovered by
// the next one: nothing of the half-made file is left or taken for a key.
TEST_F(AgentWriteRecoveryE2ETest, WritesWhereHardLinksAreUnsupported) {
  if (!platform::kPosix) GTEST_SKIP() << "the file system is stood for by a preloaded library";
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  const std::string shim = BinPath("libkorvex-no-links.so");
  if (shim.empty()) GTEST_SKIP() << "KORVEX_TEST_BIN_DIR is not set";
  ASSERT_TRUE(fs::exists(fs::u8path(shim))) << shim << " (build the korvex-no-links target)";
  // No temporary file, second name or reservation is left in any folder of the write.
  auto expect_clean = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const std::string& dir : {P("claude"), P("oc"), P("codex"), State("")}) {
      for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name.front(), '.') << e.path() << " is a temporary file left";
        // The operation lock is empty by design.
        if (name == "agent-operation.lock") continue;
        EXPECT_FALSE(platform::IsNoReplaceReservation(e.path().string())) << e.path() << " is a reservation left";
      }
    }
  };
  const std::vector<std::string> plain = env_;
  for (const char* error : {"EPERM", "EOPNOTSUPP", "ENOSYS"}) {
    SCOPED_TRACE(error);
    env_ = plain;
    Preload(env_, shim);
    env_.push_back(std::string("NO_LINKS_ERRNO=") + error);
    agents_ = R"(["claude"])";
    doc_ = R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
           R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})";
    // The router runs, and the agent state folder is fresh.
    ASSERT_NO_FATAL_FAILURE(Start());
    Catalog();
    Finish();
    fs::remove_all(fs::u8path(State("")));
    Seed();

    // Killed while the key took its name: the next manager makes a key.
    const std::string models = ModelsLine();
    const long reserved_key = StepOf(Steps(models, "catalog_token"), "reserved token-signing-key.json");
    fs::remove_all(fs::u8path(State("")));
    Seed();
    std::unique_ptr<Child> killed = Launch({"KORVEX_FAULT_AT=" + std::to_string(reserved_key)});
    ASSERT_TRUE(killed);
    killed->Send(models);
    ExpectKilled(*killed);
    EXPECT_TRUE(platform::IsNoReplaceReservation(State("token-signing-key.json")));

    // Only Claude Code's existing settings: an update, and the record made.
    {
      const auto [catalog, token] = TokensOnce();
      ASSERT_FALSE(token.empty());
      expect_clean("the key made");
      ASSERT_NO_FATAL_FAILURE(Start());
      const std::string written = Ask("agent.write", WriteParams(catalog, token, false, false), "w");
      EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
      EXPECT_NE(Read(P("claude/settings.json")).find(kKey), std::string::npos);
      EXPECT_TRUE(fs::exists(fs::u8path(State("last-applied-model-config.json"))));
      Finish();
      expect_clean("an update");
    }

    // Every agent: files made.
    agents_ = kAgents;
    doc_ = kDoc;
    Seed();
    const auto [line, pre, post, steps] = TraceWrite();
    ASSERT_FALSE(steps.empty());
    EXPECT_NE(Read(P("oc/opencode.json")).find(kKey), std::string::npos);
    expect_clean("files made");

    // A file found where one is to be made.
    Seed();
    const std::string found = P("oc/opencode.json");
    ASSERT_NO_FATAL_FAILURE(ExpectFoundFileKept(line, steps, pre, found));
    Finish();
    expect_clean("a file found");

    // Killed between taking a name and the rename.
    Seed();
    killed = Launch({"KORVEX_FAULT_AT=" + std::to_string(StepOf(steps, "reserved opencode.json"))});
    ASSERT_TRUE(killed);
    killed->Send(line);
    ExpectKilled(*killed);
    EXPECT_TRUE(platform::IsNoReplaceReservation(found));
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string detect = Ask("agent.detect", "{}");
    EXPECT_EQ(detect.find("writes_disabled"), std::string::npos) << detect;
    EXPECT_EQ(detect.find("transaction_recovery_pending"), std::string::npos) << detect;
    EXPECT_FALSE(fs::exists(fs::u8path(State("agent-write-journal.json"))));
    EXPECT_EQ(Take(), pre);
    expect_clean("a kill between a reservation and its rename");
    child_->Send(line);
    const std::string again = child_->ReadLine();
    EXPECT_NE(again.find(R"("success":true)"), std::string::npos) << again;
    EXPECT_EQ(Take(), post);
    Finished f = Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
  }
  env_ = plain;
}

// OpenCode reads opencode.json and opencode.jsonc and lets the latter win:
// the migration deletes the JSONC file in the same transaction, and a
// rollback brings it back.
TEST_F(AgentWriteRecoveryE2ETest, JsoncMigrationLeavesOneFileAndARollbackRestoresIt) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  // The default location, under the home: Wine gives every program the
  // prefix's own profile, which no other test writes to; the suite runs this
  // case alone there, since every other manager reads it.
  const std::string home = platform::kWindows ? platform::GetEnvOr("USERPROFILE") : P("home");
  ASSERT_FALSE(home.empty());
  const std::string dir = path::native::Join({home, ".config", "opencode"});
  if (platform::kWindows) {
    ASSERT_FALSE(fs::exists(fs::u8path(dir))) << dir << " holds an OpenCode configuration of its own";
  }
  struct RemoveAfter {
    std::string dir;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(fs::u8path(dir), ec);
      fs::remove(fs::u8path(dir).parent_path(), ec);  // only when empty
    }
  } remove_after{dir};
  std::erase_if(env_, [](const std::string& e) { return e.rfind("OPENCODE_CONFIG=", 0) == 0; });
  if (!platform::kWindows) env_.push_back("HOME=" + home);
  agents_ = R"(["opencode"])";
  doc_ = R"({"version":1,"opencode":{"default_model":"m-a","models":{"m-a":{}}}})";
  const std::string jsonc = path::native::Join({dir, "opencode.jsonc"});
  const std::string json = path::native::Join({dir, "opencode.json"});
  const std::string original = "{\n  // the model OpenCode would keep using\n  \"model\": \"other/x\",\n  \"theme\": \"x\",\n}\n";
  auto seed = [&] {
    fs::remove_all(fs::u8path(dir));
    Put(jsonc, original);
    ASSERT_FALSE(platform::Chmod(jsonc, 0640));
    fs::remove(fs::u8path(State("last-applied-model-config.json")));
  };
  seed();

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  const std::string preview = Preview(catalog);
  const std::string token = Between(preview, R"("revision_token":")", '"');
  ASSERT_FALSE(token.empty()) << preview;
  EXPECT_NE(preview.find(R"({"agent":"opencode","mode":"merge","path":")" + Escaped(json) +
                         R"(","role":"config","format":"json","operation":"create",)"),
            std::string::npos)
      << preview;
  EXPECT_NE(preview.find(R"({"agent":"opencode","mode":"merge","path":")" + Escaped(jsonc) +
                         R"(","role":"config","format":"jsonc","operation":"delete","backup_required":true,)"),
            std::string::npos)
      << preview;
  // The root model collides with the managed one.
  EXPECT_NE(preview.find(R"("managed_config_drift":true)"), std::string::npos);
  Finish();

  const std::string line = WriteLine(catalog, token, true, false);
  const std::vector<std::string> steps = Steps(line, R"("success":true)");
  EXPECT_FALSE(fs::exists(fs::u8path(jsonc)));
  const std::string migrated = Read(json);
  EXPECT_NE(migrated.find("\"theme\": \"x\""), std::string::npos) << migrated;
  EXPECT_NE(migrated.find(kKey), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string detect = Ask("agent.detect", "{}");
  EXPECT_NE(detect.find(R"("path":")" + Escaped(json) + R"(","format":"json","exists":true,"writable":true,)"
                        R"("configured":true)"),
            std::string::npos)
      << detect;
  Finish();

  // The record is written last, after both OpenCode files changed: its
  // failure rolls both back.
  seed();
  ASSERT_NO_FATAL_FAILURE(Start({"KORVEX_FAULT_ACTION=fail",
                                 "KORVEX_FAULT_AT=" + std::to_string(StepOf(steps, "replace last-applied-model-config.json"))}));
  child_->Send(line);
  EXPECT_EQ(child_->ReadLine(),
            R"({"id":"w","error":{"code":"WRITE_FAILED","message":"Agent configuration write failed"}})"
            "\n");
  EXPECT_EQ(Read(jsonc), original);
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(jsonc)->PermissionBits(), 0640u);
  }
  EXPECT_FALSE(fs::exists(fs::u8path(json)));
  EXPECT_NE(Ask("agent.detect", "{}").find(R"("path":")" + Escaped(jsonc) + R"(","format":"jsonc")"),
            std::string::npos);
  // Writes stay enabled: the same request goes through.
  child_->Send(line);
  EXPECT_NE(child_->ReadLine().find(R"("success":true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::u8path(jsonc)));
  EXPECT_TRUE(fs::exists(fs::u8path(json)));
  Finished f = Finish();
  EXPECT_EQ(f.err, "");
}

// One system call of an strace log ("<pid> <name>(<args>) = <result>").
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;
};

// Splits the argument list at the top-level commas; strings keep their
// quotes and escapes.
std::optional<Call> ParseCall(const std::string& line) {
  const std::size_t open = line.find('(');
  const std::size_t space = line.find(' ');
  if (open == std::string::npos || space == std::string::npos || space > open) return std::nullopt;
  Call c;
  c.name = line.substr(space, open - space);
  c.name.erase(0, c.name.find_first_not_of(' '));
  std::string arg;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    const char ch = line[i];
    if (in_string) {
      arg.push_back(ch);
      if (ch == '\\' && i + 1 < line.size()) {
        arg.push_back(line[++i]);
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') in_string = true;
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if ((ch == ')' || ch == ']' || ch == '}') && depth-- == 0) {
      c.args.push_back(arg);
      const std::size_t eq = line.find(" = ", i);
      if (eq == std::string::npos) return std::nullopt;
      c.result = line.substr(eq + 3);
      return c;
    }
    if (ch == ',' && depth == 0) {
      c.args.push_back(arg);
      arg.clear();
      if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
      continue;
    }
    arg.push_back(ch);
  }
  return std::nullopt;
}

// "\"/a/b\"" -> "/a/b"; "5</a/b>" -> "/a/b" (the path strace -y adds).
std::string PathOf(const std::string& arg) {
  if (arg.size() >= 2 && arg.front() == '"') return arg.substr(1, arg.rfind('"') - 1);
  const std::size_t lt = arg.find('<');
  if (lt == std::string::npos || arg.back() != '>') return "";
  return arg.substr(lt + 1, arg.size() - lt - 2);
}

TEST_F(AgentWriteRecoveryE2ETest, KeyNeverInAFileWiderThanOwnerOnlyTraced) {
  if (platform::kWindows) GTEST_SKIP() << "traces POSIX system calls";
  std::string strace;
  for (const char* p : {"/usr/bin/strace", "/bin/strace"}) {
    if (fs::exists(p)) strace = p;
  }
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/install-deps.sh installs it)";
  // Each key-bearing file exists already and is readable by everyone.
  Put(P("oc/opencode.json"), "{}\n");
  Put(P("codex/auth.json"), "{}\n");
  for (const char* p : {"claude/settings.json", "oc/opencode.json", "codex/auth.json"}) {
    ASSERT_FALSE(platform::Chmod(P(p), 0644));
  }
  const auto [catalog, token] = TokensOnce();
  ASSERT_FALSE(token.empty());

  const std::string log = P("strace.log");
  std::unique_ptr<Child> traced =
      Child::Start(strace,
                   {"-f", "-qq", "-y", "-s", "1000000", "-o", log, "-e", "trace=%file,write,fchmod,fchown",
                    ManagerPath(), "serve", "-listen", listen_, "-router-sidecar", router_},
                   env_);
  ASSERT_TRUE(traced);
  traced->Send(WriteLine(catalog, token, false));
  EXPECT_NE(traced->ReadLine().find(R"("success":true)"), std::string::npos);
  EXPECT_EQ(traced->Finish().code, 0);

  // Follow every file the manager makes: its bits and whether the key is in it.
  struct Seen {
    uint32_t mode = 0;
    bool key = false;
  };
  std::map<std::string, Seen> files;
  std::vector<std::string> violations;
  std::map<std::string, std::string> unfinished;  // by process
  int key_writes = 0;
  auto check = [&](const std::string& path, const std::string& what) {
    const Seen& s = files[path];
    if (s.key && (s.mode & 077) != 0) violations.push_back(what);
  };
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    const std::string pending = " <unfinished ...>";
    if (line.size() > pending.size() && line.compare(line.size() - pending.size(), pending.size(), pending) == 0) {
      unfinished[pid] = line.substr(0, line.size() - pending.size());
      continue;
    }
    if (const std::size_t resumed = line.find(" resumed>"); resumed != std::string::npos) {
      line = unfinished[pid] + line.substr(resumed + 9);
    }
    std::optional<Call> c = ParseCall(line);
    if (!c || c->result.rfind("-1", 0) == 0) continue;
    const std::vector<std::string>& a = c->args;
    if ((c->name == "openat" && a.size() == 4) || (c->name == "open" && a.size() == 3)) {
      const std::string& flags = a[a.size() - 2];
      if (flags.find("O_CREAT") != std::string::npos && flags.find("O_EXCL") != std::string::npos) {
        files[PathOf(c->result)] = Seen{static_cast<uint32_t>(std::stoul(a.back(), nullptr, 8)), false};
      }
    } else if ((c->name == "chmod" && a.size() == 2) || (c->name == "fchmod" && a.size() == 2) ||
               (c->name.rfind("fchmodat", 0) == 0 && a.size() >= 3)) {
      const bool at = c->name != "chmod" && c->name != "fchmod";
      const std::string path = PathOf(at ? a[1] : a[0]);
      files[path].mode = static_cast<uint32_t>(std::stoul(at ? a[2] : a[1], nullptr, 8));
      check(path, line);
    } else if (c->name == "write" && a.size() == 3) {
      const std::string path = PathOf(a[0]);
      if (a[1].find(kKey) == std::string::npos || path.empty() || path[0] != '/') continue;
      ++key_writes;
      if (files.count(path) == 0) {
        violations.push_back("key written to a file made elsewhere: " + path);
        continue;
      }
      files[path].key = true;
      check(path, line);
    } else if (c->name == "rename" || c->name == "renameat" || c->name == "renameat2") {
      const bool at = c->name != "rename";
      if (a.size() < (at ? 4u : 2u)) continue;
      const std::string from = PathOf(a[at ? 1 : 0]), to = PathOf(a[at ? 3 : 1]);
      if (files.count(from) == 0) continue;
      files[to] = files[from];
      files.erase(from);
      check(to, line);
    }
  }
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations, the first: " << violations.front();
  // The trace saw what it had to: the three key-bearing files written and
  // renamed into place, owner-only.
  EXPECT_GE(key_writes, 3);
  for (const char* p : {"claude/settings.json", "oc/opencode.json", "codex/auth.json"}) {
    EXPECT_TRUE(files[P(p)].key) << p;
    EXPECT_EQ(files[P(p)].mode, 0600u) << p;
    EXPECT_EQ(platform::Stat(P(p))->PermissionBits(), 0600u) << p;
  }
}

}  // namespace
}  // namespace korvex::app
