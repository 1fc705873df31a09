/*
 * Tests the pure Windows quoting and environment functions directly. It then starts a helper
 * program through StartForTests and checks argument passing, environment, working directory, exit
 * codes, pipes, Wait with a timeout, and Kill. Finally it drives RetryWineLaunchFault with a fake
 * launch that fails a set number of times. The tests that need the helper skip when
 * KORVEX_TEST_BIN_DIR is unset, because HelperPath then gives an empty path.
 */
#include "platform/subprocess_for_tests.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/target.h"

namespace korvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsCommandLineTest, Quoting) {
  struct Case {
    std::string arg, quoted;
  };
  // Worked case: in "a\\\\\"b" two backslashes stand before a quote, so they become four plus one
  // escaping backslash, giving five, then the quote. In "C:\\dir\\" there is no space or quote, so
  // the argument comes back unquoted and its trailing backslash is not doubled.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(WindowsCommandLine({"C:\\p.exe", "-x", "a b", ""}), "C:\\p.exe -x \"a b\" \"\"");
}

TEST(WindowsEnvironmentTest, DeduplicatesSortsAndAddsSystemRoot) {
  // Trace: "noequals" has no '=' after its first character and is dropped. "=C:=C:\\" keys on
  // "=C:" because the search starts at index 1. "Path=x" then "PATH=y" share key PATH, so the
  // later one wins. "A=2" then "a=3" share key A, so "a=3" wins. '=' sorts before letters, so
  // "=C:" comes first, and SYSTEMROOT is added at the end.
  EXPECT_EQ(NormalizeWindowsEnvironment({"b=1", "Path=x", "A=2", "PATH=y", "=C:=C:\\", "noequals", "a=3"}, "C:\\windows"),
            (std::vector<std::string>{"=C:=C:\\", "a=3", "b=1", "PATH=y", "SYSTEMROOT=C:\\windows"}));
  // "SystemRoot" upper-cases to SYSTEMROOT, so the given value stays and no second entry is added.
  EXPECT_EQ(NormalizeWindowsEnvironment({"SystemRoot=D:\\w"}, "C:\\windows"), (std::vector<std::string>{"SystemRoot=D:\\w"}));
  EXPECT_EQ(NormalizeWindowsEnvironment({}, ""), std::vector<std::string>{});
}

// An empty result makes SetUp skip the test. When dir is non-empty, p[0] is in range. On Windows a
// dir that starts with '/' gets the drive "Z:" put in front, and its slashes are turned into
// backslashes.
std::string HelperPath() {
  std::string dir = GetEnvOr("KORVEX_TEST_BIN_DIR");
  if (dir.empty()) return "";
  std::string p = dir + "/korvex-test-child" + (kWindows ? ".exe" : "");
  if (kWindows && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

// Stops at end of stream or at the first failed read, returning whatever arrived before.
std::string ReadAll(PipeEnd* pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<std::size_t> n = pipe->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The code stays -100 when the launch or the Wait fails, so a test comparing code with an expected
// value fails too.
struct Ran {
  std::string out;
  int code = -100;
};
// Reads all of stdout before waiting, so a child that fills the pipe is never left blocked while
// the parent waits for it.
Ran RunHelper(SpawnOptions o) {
  o.stdout_spec = StdioSpec::Pipe();
  auto p = StartForTests(o);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  if (!p.ok()) return {};
  Ran r;
  r.out = ReadAll((*p)->stdout_pipe());
  auto st = (*p)->Wait();
  EXPECT_TRUE(st.ok() && *st);
  if (st.ok() && *st) r.code = (*st)->code;
  return r;
}

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = HelperPath();
    if (helper_.empty()) GTEST_SKIP() << "KORVEX_TEST_BIN_DIR is not set";
  }
  // args[0] is the fixed name "helper"; the helper's subcommand and its operands follow.
  SpawnOptions Options(std::vector<std::string> args) {
    SpawnOptions o;
    o.program = helper_;
    o.args = {"helper"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  }
  std::string helper_;
};

TEST_F(SubprocessTest, ArgumentsArriveUnchanged) {
  // The arguments cover a space, an empty argument, quotes, a trailing backslash, doubled
  // backslashes and non-ASCII UTF-8 bytes. The helper prints each one between brackets.
  const std::vector<std::string> args = {"a b", "", "say \"hi\"", "C:\\my dir\\", "tail\\\\", "\xc3\xa9t\xc3\xa9", "-x"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  Ran r = RunHelper(Options(all));
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.code, 0);
}

TEST_F(SubprocessTest, EnvironmentDirectoryAndExitCode) {
  // The duplicate probe entries check that the last one wins. An empty env list then shows that
  // nothing of the parent's environment leaks into the child.
  SpawnOptions o = Options({"env", "KORVEX_SUBPROCESS_PROBE"});
  std::vector<std::string> env = Environ();
  env.push_back("KORVEX_SUBPROCESS_PROBE=first");
  env.push_back("KORVEX_SUBPROCESS_PROBE=last");
  o.env = env;
  EXPECT_EQ(RunHelper(o).out, "last\n");
  o.env = std::vector<std::string>{};
  EXPECT_EQ(RunHelper(o).out, "<unset>\n");

  o = Options({"cwd"});
  o.dir = kWindows ? "C:\\" : "/";
  EXPECT_EQ(RunHelper(o).out, kWindows ? "C:\\\n" : "/\n");

  EXPECT_EQ(RunHelper(Options({"exit", "7"})).code, 7);
  // A program path that does not exist must make Start fail, rather than hand back a child that
  // exits at once.
  auto missing = StartForTests([] {
    SpawnOptions m;
    m.program = kWindows ? "C:\\no\\such.exe" : "/no/such/program";
    m.args = {"x"};
    return m;
  }());
  EXPECT_FALSE(missing.ok());
}

TEST_F(SubprocessTest, PipesWaitTimeoutAndKill) {
  SpawnOptions o = Options({"echo"});
  o.stdin_spec = StdioSpec::Pipe();
  o.stdout_spec = StdioSpec::Pipe();
  o.stderr_spec = StdioSpec::Null();
  auto p = StartForTests(o);
  ASSERT_TRUE(p.ok());
  Subprocess& child = **p;
  EXPECT_GT(child.pid(), 0);
  // Error tests true when it holds a failure, so ASSERT_FALSE asserts that the write succeeded.
  ASSERT_FALSE(child.stdin_pipe()->Write("ping\n"));
  char buf[5];
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked for, so the reads repeat until all five bytes
  // arrive.
  while (got < 5) {
    auto n = child.stdout_pipe()->Read(buf + got, 5 - got);
    ASSERT_TRUE(n.ok() && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  auto st = child.Wait(10ms);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->has_value());  // still running: it waits for input
  ASSERT_FALSE(child.Kill());
  st = child.Wait();
  ASSERT_TRUE(st.ok() && *st);
  // Kill reports SIGKILL as a signal on POSIX, and as exit code 1 from TerminateProcess on
  // Windows.
  if (kPosix) {
    EXPECT_TRUE((*st)->signaled);
  } else {
    EXPECT_EQ((*st)->code, 1);
  }
  EXPECT_FALSE(child.Kill());  // already waited for: nothing to do
}

TEST_F(SubprocessTest, StderrPipeAndClosedStdin) {
  SpawnOptions o = Options({"stderr", "oops"});
  o.stderr_spec = StdioSpec::Pipe();
  o.stdout_spec = StdioSpec::Null();
  auto p = StartForTests(o);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ReadAll((*p)->stderr_pipe()), "oops");
  // stdout was the null device, so no pipe end exists for it.
  EXPECT_EQ((*p)->stdout_pipe(), nullptr);
  // echo with stdin from the null device ends at once.
  o = Options({"echo"});
  // RunHelper pipes only stdout; stdin keeps the Null default, so echo reads end of input at once.
  Ran r = RunHelper(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
}

// The tests' launches: only Wine's internal error, only on Windows, is
// tried again, and not forever.
TEST(StartForTestsTest, RetriesOnlyWinesLaunchFaultAFewTimes) {
  struct Case {
    const char* name;
    Error failure;
    int failures;
    int want_calls;
    bool want_ok;
  };
  // The fault is wrapped, so the expected retries rely on OsErrorNumber giving the inner number
  // 1359.
  const Error wine = Error::Wrap("start process", Error::Os("Windows error 1359", kWineInternalError));
  const Error other = Error::Os("Windows error 2", 2);
  // want_calls traced: with two faults the calls are fault, fault, success, giving 3. An endless
  // fault makes 1 call plus 5 retries, giving 6. Off Windows IsWineLaunchFault is false, so there
  // is never a retry and the count is 1.
  const Case cases[] = {
      {"wine fault twice", wine, 2, kWindows ? 3 : 1, kWindows},
      {"wine fault always", wine, 100, kWindows ? 6 : 1, false},
      {"another error", other, 1, 1, false},
      {"no failure", Error(), 0, 1, true},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // Fails for the first `failures` calls, then succeeds with 7.
    Result<int> got = RetryWineLaunchFault([&]() -> Result<int> {
      if (++calls <= c.failures) return c.failure;
      return 7;
    });
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(got.ok(), c.want_ok) << c.name;
  }
}

}  // namespace
}  // namespace korvex::platform
