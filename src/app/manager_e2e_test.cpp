// End-to-end tests of the manager binary: started as a child process and
// spoken to on its pipes, as the desktop application and the CLI do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/manager_child_for_tests.h"
#include "base/rfc3339.h"
#include "json/decode.h"
#include "json/encode.h"
#include "metadata/metadata.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"
#include "process/process.h"

namespace korvex::app {
namespace {

using namespace std::chrono_literals;

// The single line the manager writes to standard error when it fails, with stage and code in a
// fixed member order and a closing line feed, compared as exact text.
std::string FailureLine(const char* stage, const char* code) {
  return std::string(R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":")") + stage +
         R"(","code":")" + code + "\"}\n";
}

class ManagerTest : public ::testing::Test {
 protected:
  // Every test here is skipped, not failed, when the binaries' directory is not given.
  void SetUp() override {
    manager_ = BinPath("korvex-router-manager");
    if (manager_.empty()) GTEST_SKIP() << "KORVEX_TEST_BIN_DIR is not set";
  }
  // Writes the whole input at once; Finish then closes standard input and waits up to 60 seconds.
  // A child that fails to start yields a default Finished with code -100.
  Finished Run(std::vector<std::string> args, std::string input) {
    auto c = Child::Start(manager_, std::move(args));
    if (!c) return {};
    c->Send(input);
    return c->Finish();
  }
  std::string manager_;
};

// Also true for the empty string, so callers check the length first.
bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The manager's own identity, asked once and checked for its shape: the test
// binaries need not have been built together with the manager.
const std::string& InfoResult() {
  // A function-local static, so the manager is asked once per test process and every test compares
  // against the same text.
  static const std::string result = []() -> std::string {
    std::string manager = BinPath("korvex-router-manager");
    auto c = Child::Start(manager, {"serve"});
    if (!c) return "";
    c->Send("{\"id\":\"1\",\"method\":\"manager.info\"}\n");
    Finished f = c->Finish();
    // The answer must be exactly one line wrapping the result object, with the id echoed as the
    // string sent.
    const std::string prefix = "{\"id\":\"1\",\"result\":", suffix = "}\n";
    if (f.out.size() < prefix.size() + suffix.size() || f.out.compare(0, prefix.size(), prefix) != 0 ||
        f.out.compare(f.out.size() - suffix.size(), suffix.size(), suffix) != 0) {
      ADD_FAILURE() << "manager.info answered " << f.out;
      return "";
    }
    std::string text = f.out.substr(prefix.size(), f.out.size() - prefix.size() - suffix.size());
    protocol::ManagerInfoResult i;
    // DecodeStrict returns an error on failure, so a falsy value means the text decoded into
    // ManagerInfoResult.
    EXPECT_FALSE(json::DecodeStrict(text, &i)) << text;
    // The members in their order, compact.
    Result<std::string> again = json::Marshal(i, json::WriteOptions{});
    EXPECT_TRUE(again.ok() && *again == text) << text;
    EXPECT_FALSE(i.version.empty());
    EXPECT_TRUE(i.commit.size() == 12 && IsLowerHex(i.commit)) << i.commit;
    // Whole seconds in UTC, stamped when the manager was linked.
    EXPECT_TRUE(i.build_date.size() == 20 && i.build_date.back() == 'Z' && rfc3339::Parse(i.build_date).ok())
        << i.build_date;
    // The stamp must differ from the value an unstamped build carries.
    EXPECT_NE(i.build_date, metadata::kUnstampedBuildDate);
    EXPECT_EQ(i.target, platform::kWindows ? "windows/amd64" : "linux/amd64");
    EXPECT_EQ(i.deployment_id, "velmorant-production");
    EXPECT_EQ(i.management_protocol_version, "4");
    // After a failed shape check the text is still returned, so later comparisons show the real
    // answer.
    return text;
  }();
  return result;
}

// Fourteen input lines get fourteen answers in order. The valid request gets its result. The empty
// line, the spaces, the numeric id and the unknown top-level member each get the malformed answer.
// A bare null gets "id and method are required", and the wrongly cased method name gets unknown
// method. The unknown parameter gets invalid params, with "<&>" echoed as sent.
TEST_F(ManagerTest, ProtocolAnswers) {
  const std::string malformed = R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"malformed request"}})"
                                "\n";
  // serve accepts the listen flag and a closing "--".
  Finished f = Run({"serve", "--listen=127.0.0.1:19099", "--"},
                   "{\"id\":\"1\",\"method\":\"manager.info\"}\n"
                   "\n"
                   "   \n"
                   "{\"id\":1,\"method\":\"manager.info\"}\n"
                   "{\"id\":\"a\",\"method\":\"manager.info\",\"x\":1}\n"
                   "null\n"
                   "{\"id\":\"a\",\"method\":\"Manager.Info\"}\n"
                   "{\"id\":\"<&>\",\"method\":\"manager.info\",\"params\":{\"x\":1}}\n"
                   "{\"ID\":\"k\",\"Method\":\"manager.info\",\"PARAMS\":null}\n"
                   "{\"id\":\"a\",\"id\":\"b\",\"method\":\"manager.info\"}\n"
                   "{\"id\":\"c\",\"method\":\"manager.info\"}\r\n"
                   "{\"id\":\"d\",\"method\":\"manager.nothing\",\"params\":{}}\n"
                   "{\"id\":\"e\",\"method\":\"manager.info\",\"params\":{}}\r\r\n"
                   "  ");
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  // Next come the remaining answers. Member names match without regard to case (id k), and a
  // repeated id takes its last value (b). A carriage return (c) or two (e) before the line feed is
  // still answered, an unknown method gets an error (d), and trailing spaces with no line feed at
  // end of input are answered as malformed.
  EXPECT_EQ(f.out, "{\"id\":\"1\",\"result\":" + InfoResult() + "}\n" + malformed + malformed + malformed +
                       malformed +
                       R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"id and method are required"}})"
                       "\n"
                       R"({"id":"a","error":{"code":"UNKNOWN_METHOD","message":"unknown method"}})"
                       "\n"
                       R"({"id":"<&>","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"
                       "\n"
                       "{\"id\":\"k\",\"result\":" +
                       InfoResult() + "}\n{\"id\":\"b\",\"result\":" + InfoResult() +
                       "}\n{\"id\":\"c\",\"result\":" + InfoResult() + "}\n" +
                       R"({"id":"d","error":{"code":"UNKNOWN_METHOD","message":"unknown method"}})"
                       "\n"
                       "{\"id\":\"e\",\"result\":" +
                       InfoResult() + "}\n" + malformed);
  // The target is also checked directly in the raw output, apart from InfoResult.
  EXPECT_NE(f.out.find(platform::kWindows ? "\"target\":\"windows/amd64\"" : "\"target\":\"linux/amd64\""),
            std::string::npos);
}

// Input that ends before any request gives exit 0 with nothing on either stream. The same holds
// when installation and generation flags are given without a desktop session.
TEST_F(ManagerTest, EndOfInputAtOnceIsAQuietExit) {
  Finished f = Run({"serve"}, "");
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");
  f = Run({"serve", "-desktop-installation", "i", "-package-generation", "0"}, "");
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out + f.err, "");
}

TEST_F(ManagerTest, ClosedStandardInputIsAQuietExit) {
  // "serve <&-": no descriptor the manager opens may pass for its input.
  for (std::vector<std::string> args : {std::vector<std::string>{"serve"},
                                        std::vector<std::string>{"serve", "-desktop-installation", "i"}}) {
    // The child starts with no standard input at all, so Finish must not try to close a pipe.
    auto c = Child::Start(manager_, args, std::nullopt, platform::StdioSpec::Closed());
    ASSERT_TRUE(c);
    Finished f = c->Finish(false);
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "");
  }
}

TEST_F(ManagerTest, SizeLimit) {
  std::string exact = R"({"id":"big","method":"manager.info"})";
  // Padded with spaces to 4194304 bytes (4 MiB): a line of exactly this size, the line feed not
  // counted, is still answered.
  exact.resize(4194304, ' ');
  Finished f = Run({"serve"}, exact + "\n");
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out, "{\"id\":\"big\",\"result\":" + InfoResult() + "}\n");

  const std::string too_large =
      R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"request exceeds size limit"}})"
      "\n";
  // One byte more draws the size error with a null id, and the valid request after it is never
  // answered; the exit is still 0.
  f = Run({"serve"}, std::string(4194305, ' ') + "\n{\"id\":\"1\",\"method\":\"manager.info\"}\n");
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out, too_large);
  EXPECT_EQ(f.err, "");

  // No line feed and input kept open: answered without waiting for more.
  auto c = Child::Start(manager_, {"serve"});
  ASSERT_TRUE(c);
  c->Send(std::string(4194305, 'x'));
  EXPECT_EQ(c->ReadLine(), too_large);
  // Input stays open, so exit code 0 shows the manager ends by itself after the size error.
  Finished g = c->Finish(/*close_stdin=*/false);
  EXPECT_EQ(g.code, 0);
}

TEST_F(ManagerTest, FailureLines) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  // Each case exits 1 at the handshake stage with nothing on standard output. The cases are a
  // missing or wrongly cased command, a positional argument (also after "--"), -h (help counts as
  // a failure here), an undefined flag, a bad octal generation, partial desktop sets and two
  // complete sets whose values are refused.
  const Case cases[] = {
      {{}, "MANAGER_COMMAND_INVALID"},
      {{"Serve"}, "MANAGER_COMMAND_INVALID"},
      {{"serve2"}, "MANAGER_COMMAND_INVALID"},
      {{"serve", "extra"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "-h"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "-nosuch", "1"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "-package-generation", "08"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "--", "x"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "-desktop-session", "s"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "-parent-pid", "5"}, "MANAGER_FLAGS_INVALID"},
      {{"serve", "-desktop-session", "s", "-parent-pid", "5", "-parent-start", "2026-01-01T00:00:00Z",
        "-parent-executable", "C:\\p.exe", "-desktop-installation", "i", "-package-generation", "0"},
       "MANAGER_FLAGS_INVALID"},
      {{"serve", "-desktop-session", "s1", "-desktop-installation", "i1", "-package-generation", "1",
        "-parent-pid", "5", "-parent-start", "2026-01-01T00:00:00Z", "-parent-executable", "   "},
       "MANAGER_FLAGS_INVALID"},
  };
  for (const Case& c : cases) {
    Finished f = Run(c.args, "");
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, FailureLine("handshake", c.code)) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST_F(ManagerTest, NoHomeDirectoryFailsInitialisation) {
  std::vector<std::string> env;
  // Names are compared upper-cased, so any spelling of the home variable is dropped, matching
  // Windows, which treats environment names without regard to case.
  const std::string home_var = platform::kWindows ? "USERPROFILE=" : "HOME=";
  for (const std::string& e : platform::Environ()) {
    std::string upper = e;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.rfind(home_var, 0) == 0) continue;
    env.push_back(e);
  }
  // The three directories are given explicitly, so the home directory is the only thing missing.
  env.push_back("KORVEX_ROUTER_STATE_DIR=s");
  env.push_back("KORVEX_ROUTER_LOG_PATH=l");
  env.push_back("KORVEX_ROUTER_DESKTOP_DATA_DIR=d");
  auto c = Child::Start(manager_, {"serve"}, env);
  ASSERT_TRUE(c);
  Finished f = c->Finish();
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.err, FailureLine("handshake", "MANAGER_INIT_FAILED"));
}

// Without -router-sidecar the router is looked for beside the manager's own
// executable, not in the current directory: a copy of the manager in a
// directory of its own, started from another directory that does hold a
// router file.
TEST_F(ManagerTest, DefaultSidecarIsBesideTheManagerWhateverTheCurrentDirectory) {
  namespace fs = std::filesystem;
  // Named after this process's id so that runs in parallel do not share a tree, and removed first
  // in case an earlier run left it behind.
  const fs::path root = fs::temp_directory_path() /
                        ("korvex-sidecar-" + std::to_string(platform::CurrentProcessId()));
  fs::remove_all(root);
  const fs::path bin = root / "bin", cwd = root / "cwd";
  fs::create_directories(bin);
  fs::create_directories(cwd);
  const std::string exe = platform::kWindows ? "korvex-router-manager.exe" : "korvex-router-manager";
  const std::string router = platform::kWindows ? "korvex-router.exe" : "korvex-router";
  fs::copy_file(fs::path(manager_), bin / exe);
  // A decoy router in the working directory, which the manager must not pick up.
  std::ofstream(cwd / router) << "not beside the manager";

  std::vector<std::string> env = platform::Environ();
  // Points the manager's state, log and data at directories under root.
  env.push_back("KORVEX_ROUTER_STATE_DIR=" + (root / "state").string());
  env.push_back("KORVEX_ROUTER_LOG_PATH=" + (root / "state" / "korvex-router.log").string());
  env.push_back("KORVEX_ROUTER_DESKTOP_DATA_DIR=" + (root / "data").string());
  // Each start sends one router.start request, closes input and returns everything on standard
  // output; the exit must be 0 even when the answer is an error.
  auto start = [&]() {
    platform::SpawnOptions o;
    o.program = (bin / exe).string();
    o.args = {o.program, "serve"};
    o.env = env;
    o.dir = cwd.string();
    o.stdin_spec = platform::StdioSpec::Pipe();
    o.stdout_spec = platform::StdioSpec::Pipe();
    auto p = platform::StartForTests(o);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return std::string();
    (void)(*p)->stdin_pipe()->Write("{\"id\":\"s\",\"method\":\"router.start\",\"params\":{\"owner\":\"cli\"}}\n");
    (*p)->stdin_pipe()->Close();
    std::string out = ReadAll((*p)->stdout_pipe());
    auto st = (*p)->Wait(std::chrono::seconds(60));
    EXPECT_TRUE(st.ok() && *st && (*st)->code == 0);
    return out;
  };
  EXPECT_EQ(start(), R"({"id":"s","error":{"code":"SIDECAR_MISSING","message":"router sidecar is missing"}})"
                     "\n");
  // A directory in its place beside the manager: found there, and refused
  // before anything is launched.
  fs::create_directories(bin / router);
  EXPECT_EQ(start(), R"({"id":"s","error":{"code":"SIDECAR_INVALID","message":"router sidecar is invalid"}})"
                     "\n");
  std::error_code ignored;
  // Cleanup errors are ignored, so the cleanup never fails the test.
  fs::remove_all(root, ignored);
}

TEST_F(ManagerTest, FailedAgentRecoveryWarnsAndKeepsServing) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        ("korvex-agent-recovery-" + std::to_string(platform::CurrentProcessId()));
  fs::remove_all(root);
  // The agent transaction state lives under the data directory given to the manager below.
  const fs::path state = root / "data" / "agent-transactions";
  std::vector<std::string> env = platform::Environ();
  env.push_back("KORVEX_ROUTER_STATE_DIR=" + (root / "state").string());
  env.push_back("KORVEX_ROUTER_LOG_PATH=" + (root / "state" / "korvex-router.log").string());
  env.push_back("KORVEX_ROUTER_DESKTOP_DATA_DIR=" + (root / "data").string());
  auto run = [&]() {
    auto c = Child::Start(manager_, {"serve"}, env);
    if (!c) return Finished{};
    c->Send("{\"id\":\"1\",\"method\":\"manager.info\"}\n");
    return c->Finish();
  };

  // A fresh data directory: the state directory and the lock appear, no key.
  Finished fresh = run();
  EXPECT_EQ(fresh.code, 0);
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(fresh.out, "{\"id\":\"1\",\"result\":" + InfoResult() + "}\n");
  EXPECT_TRUE(fs::exists(state / "agent-operation.lock"));
  EXPECT_FALSE(fs::exists(state / "token-signing-key.json"));

  // An unparseable journal makes recovery fail on the next start.
  std::ofstream(state / "agent-write-journal.json") << "not json";
  Finished warned = run();
  EXPECT_EQ(warned.code, 0);
  // The only sign is a one-line warning on standard error: the request is still answered and the
  // exit is 0.
  EXPECT_EQ(warned.err, "manager: Agent transaction recovery failed; writes are disabled\n");
  EXPECT_EQ(warned.out, "{\"id\":\"1\",\"result\":" + InfoResult() + "}\n");
  // The journal is left as it was, neither removed nor rewritten.
  std::ifstream kept(state / "agent-write-journal.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "not json");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// A live process as a desktop application names it when it starts the
// manager: its start as the wall clock reads it now. This test's own first
// reading of the boot's start may predate a step of the clock, which the
// manager's reading, kept in a file of its own, does not.
process::Identity AsNamedNow(process::Identity id) {
  // When the process cannot be opened or its instant cannot be read, the identity comes back
  // unchanged after the failed expectation.
  Result<platform::ProcessQuery> query = platform::ProcessQuery::Open(id.PID);
  EXPECT_TRUE(query.ok());
  if (!query.ok()) return id;
  Result<rfc3339::Instant> wall = query->CreationInstantOnWallClock();
  EXPECT_TRUE(wall.ok());
  if (wall.ok()) id.StartedAt = process::FormatStartedAt(*wall);
  return id;
}

// All six desktop flags, with fixed session, installation and generation values and the parent's
// values taken from the identity.
std::vector<std::string> DesktopArgs(const process::Identity& parent) {
  return {"serve",          "-desktop-session", "s1", "-desktop-installation", "i1", "-package-generation",
          "1",              "-parent-pid",      std::to_string(parent.PID),      "-parent-start",
          parent.StartedAt, "-parent-executable", parent.Executable};
}

TEST_F(ManagerTest, DesktopParentGoneEndsTheSession) {
  // The identity of a process that has exited.
  std::string helper = BinPath("korvex-test-child");
  // The helper's first output line is read as a process id.
  auto parent = Child::Start(helper, {"pid"});
  ASSERT_TRUE(parent);
  std::string pid_line = parent->ReadLine();
  // Inspected while the helper still runs; Finish then lets it exit, so the identity names a
  // process that is gone.
  Result<process::Identity> id = process::Inspect(std::stoll(pid_line));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  parent->Finish();

  auto c = Child::Start(manager_, DesktopArgs(*id));
  ASSERT_TRUE(c);
  // Input stays open: only the parent watch can end the session.
  Finished f = c->Finish(/*close_stdin=*/false);
  // Exit 1 with the unexpected_exit failure line, because the session ended while its input had
  // not.
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.err, FailureLine("unexpected_exit", "MANAGER_PROTOCOL_FAILED"));
  EXPECT_EQ(f.out, "");

  // A wrong start instant for a live process is "stale": the same.
  Result<process::Identity> self = process::Inspect(platform::CurrentProcessId());
  ASSERT_TRUE(self.ok());
  process::Identity wrong = *self;
  // This process is alive, but the start instant does not match it.
  wrong.StartedAt = "2000-01-01T00:00:00Z";
  c = Child::Start(manager_, DesktopArgs(wrong));
  ASSERT_TRUE(c);
  f = c->Finish(false);
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.err, FailureLine("unexpected_exit", "MANAGER_PROTOCOL_FAILED"));
}

TEST_F(ManagerTest, DesktopParentAliveKeepsServing) {
  std::string helper = BinPath("korvex-test-child");
  auto parent = Child::Start(helper, {"pid"});
  ASSERT_TRUE(parent);
  Result<process::Identity> id = process::Inspect(std::stoll(parent->ReadLine()));
  ASSERT_TRUE(id.ok()) << id.error().Message();

  // The same instant written another way, and the executable in other case.
  process::Identity written = AsNamedNow(*id);
  // Rewrites the instant without changing its value: the trailing Z becomes +00:00 and the
  // fraction gains digits. For example, 2026-01-01T00:00:00Z becomes
  // 2026-01-01T00:00:00.000+00:00, and a fraction of .5 becomes .500.
  std::string& s = written.StartedAt;
  ASSERT_EQ(s.back(), 'Z');
  s.pop_back();
  s += (s.find('.') == std::string::npos ? ".000" : "00");
  s += "+00:00";
  // Upper-cases the executable path, which the manager must accept where paths ignore case; on
  // POSIX it is restored below.
  for (char& ch : written.Executable) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (platform::kPosix) written.Executable = id->Executable;  // case matters on this file system

  auto c = Child::Start(manager_, DesktopArgs(written));
  ASSERT_TRUE(c);
  c->Send("{\"id\":\"1\",\"method\":\"manager.info\"}\n");
  // An answer shows the manager accepted the parent and is serving.
  EXPECT_EQ(c->ReadLine(), "{\"id\":\"1\",\"result\":" + InfoResult() + "}\n");
  // The parent goes: the manager ends with the failure line (no router).
  ASSERT_FALSE(parent->proc->Kill());
  parent->Finish(false);
  // Input is still open, so only the parent watch can end the manager.
  Finished f = c->Finish(false);
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.err, FailureLine("unexpected_exit", "MANAGER_PROTOCOL_FAILED"));

  // A live parent and input at its end: a quiet exit.
  Result<process::Identity> self = process::Inspect(platform::CurrentProcessId());
  ASSERT_TRUE(self.ok());
  // AsNamedNow makes this process's start match the manager's own reading, and the empty input
  // then ends the session quietly with exit 0.
  f = Run(DesktopArgs(AsNamedNow(*self)), "");
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out + f.err, "");
}

}  // namespace
}  // namespace korvex::app
