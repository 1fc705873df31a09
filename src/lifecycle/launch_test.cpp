// Launches the stand-in router (testtools/test-router) both ways.
#include "lifecycle/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/unicode.h"
#include "json/decode.h"
#include "json/schema.h"
#include "lifecycle/child_env.h"
#include "lifecycle/session_log.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"

namespace korvex::lifecycle {
namespace {

namespace fs = std::filesystem;

// What the test router writes at start (TEST_ROUTER_RECORD).
struct Record {
  // Decoded leniently from the file the test router writes; env lists its whole environment
  // entries.
  std::int64_t pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
  static json::Fields JsonFields() {
    return {json::Field<&Record::pid>("pid"), json::Field<&Record::args>("args"), json::Field<&Record::env>("env")};
  }
  bool HasEnv(std::string_view entry) const { return std::find(env.begin(), env.end(), entry) != env.end(); }
  // The name is the text before the first "=", or the whole entry when there is none (find gives
  // npos and substr takes the rest). It is compared with Unicode case folding.
  bool HasEnvNamed(std::string_view name) const {
    for (const std::string& e : env) {
      if (unicode::EqualFold(std::string_view(e).substr(0, e.find('=')), name)) return true;
    }
    return false;
  }
};

// Path of the running test program. On failure it records a test failure and returns an empty
// string.
std::string SelfImage() {
  auto self = platform::ProcessQuery::Open(platform::CurrentProcessId());
  EXPECT_TRUE(self.ok());
  auto image = self->ImagePath();
  EXPECT_TRUE(image.ok());
  return image.ok() ? *image : std::string();
}

std::string TestRouterPath() {
  // The test router is expected beside the test program, with ".exe" on Windows.
  return path::native::Join({path::native::Dir(SelfImage()), platform::kWindows ? "test-router.exe" : "test-router"});
}

// Set for a copy of this test program that plays the manager: it launches
// the router of the named folder in a job and waits to be killed.
constexpr std::string_view kStandInManagerVar = "LAUNCH_TEST_STAND_IN_MANAGER";

// Polls until cond holds; false after the bound (a failure, not a measurement).
template <class F>
bool Eventually(F cond) {
  // Polls every 20 ms for up to 20 s, then checks once more after the deadline.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

bool Gone(std::int64_t pid) {
  auto q = platform::ProcessQuery::Open(pid);
  // Only a not-found answer counts as gone; any other query failure counts as still alive.
  return !q.ok() && q.error().Is(platform::ErrProcessNotFound);
}

std::string Slurp(const std::string& p) {
  // Reads at most 1 << 20 = 1048576 bytes and gives an empty string on any error.
  auto r = platform::ReadFile(p, 1 << 20);
  return r.ok() ? *r : std::string();
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks in every path: the program name and the -log argument must
    // survive the command line intact.
    root_ = (fs::temp_directory_path() / ("korvex launch test " + std::to_string(std::random_device{}()))).string();
    fs::create_directories(root_);
    const std::string built = TestRouterPath();
    ASSERT_TRUE(fs::exists(built)) << built << " (build the test-router target)";
    router_ = P(path::native::Base(built));
    // The router is copied into the blank-containing root and made owner-executable so it runs
    // from there.
    fs::copy_file(built, router_);
    fs::permissions(router_, fs::perms::owner_all);
    auto log = PrepareSessionLogPath(P("korvex-router.log"), std::chrono::system_clock::now());
    ASSERT_TRUE(log.ok()) << log.error().Message();
    session_log_ = *log;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string P(std::string_view rel) const { return path::native::Join({root_, rel}); }

  Record WaitForRecord(const std::string& file) {
    Record rec;
    EXPECT_TRUE(Eventually([&] { return fs::exists(file); })) << "no record from the test router";
    Error err = json::DecodeLenient(Slurp(file), &rec);
    EXPECT_FALSE(err) << err.Message();
    return rec;
  }
  std::int64_t WaitForPidFile(const std::string& file) {
    EXPECT_TRUE(Eventually([&] { return fs::exists(file); })) << "no grandchild";
    // atoll turns unreadable file text into 0.
    return std::atoll(Slurp(file).c_str());
  }
  std::vector<std::string> DesktopArgs() const {
    return {"-listen", "127.0.0.1:0", "-log", session_log_, "-tls-min", "tls1.2", "-timeout", "10s", "-debug=false"};
  }

  std::string root_, router_, session_log_;
};

TEST_F(LaunchTest, DetachedRouterGetsFilteredEnvironmentAndWritesIntoTheLog) {
  const std::string record = P("record.json");
  std::vector<std::pair<std::string, std::string>> vars = {
      {"KORVEX_BACKEND", "x"},       {"KORVEX_EXTRA_TEST", "1"},          {"TEST_ROUTER_RECORD", record},
      {"TEST_ROUTER_STDOUT", "hello-out"}, {"TEST_ROUTER_STDERR", "hello-err"}};
  // Only on POSIX, where names differ by case; on Windows it would replace KORVEX_BACKEND.
  if constexpr (platform::kPosix) vars.emplace_back("Korvex_Backend", "y");
  // Start reads this process's environment, so the variables are set here and unset before the
  // assertion below can stop the test.
  for (auto& [k, v] : vars) ASSERT_FALSE(platform::SetEnv(k, v));
  const std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-log", session_log_};
  auto pid = platform::RetryWineLaunchFault([&] { return Start(router_, args, session_log_); });
  for (auto& [k, v] : vars) (void)platform::UnsetEnv(k);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();

  Record rec = WaitForRecord(record);
  EXPECT_EQ(rec.pid, *pid);
  EXPECT_EQ(rec.args, args);
  EXPECT_TRUE(rec.HasEnv("KORVEX_EXTRA_TEST=1"));
  EXPECT_FALSE(rec.HasEnvNamed("KORVEX_BACKEND"));
  // Both the stdout and stderr texts and the router's own listening line must appear in the one
  // session log.
  EXPECT_TRUE(Eventually([&] {
    std::string log = Slurp(session_log_);
    return log.find("hello-out") != std::string::npos && log.find("hello-err") != std::string::npos &&
           log.find("test-router: listening") != std::string::npos;
  })) << Slurp(session_log_);

  if constexpr (platform::kPosix) {
    // Its own session, not our child; and the intermediate process was reaped.
    std::istringstream stat(Slurp("/proc/" + std::to_string(*pid) + "/stat"));
    std::string skip, state;
    std::int64_t ppid = 0, pgrp = 0, sid = 0;
    // The first /proc stat fields are pid, comm, state, ppid, pgrp and session; the first two are
    // skipped.
    stat >> skip >> skip >> state >> ppid >> pgrp >> sid;
    EXPECT_NE(ppid, platform::CurrentProcessId());
    // The router leads its own session and process group, so it is detached from this process.
    EXPECT_EQ(sid, *pid);
    EXPECT_EQ(pgrp, *pid);
    std::string self = std::to_string(platform::CurrentProcessId());
    // The children file lists this process's direct children; none may be a zombie left by the
    // launch.
    std::istringstream children(Slurp("/proc/" + self + "/task/" + self + "/children"));
    for (std::string child; children >> child;) {
      std::istringstream cs(Slurp("/proc/" + child + "/stat"));
      std::string cstate;
      cs >> skip >> skip >> cstate;
      EXPECT_NE(cstate, "Z") << "zombie child " << child;
    }
  }
  EXPECT_FALSE(Gone(*pid)) << "the detached router keeps running";
  // Nothing else ends a detached router, so the test kills it.
  ASSERT_FALSE(platform::SignalProcess(*pid, platform::ProcessSignal::kKill));
  EXPECT_TRUE(Eventually([&] { return Gone(*pid); }));
}

TEST_F(LaunchTest, JobRouterOutputReachesTheSinkAndKillEndsTheJob) {
  const std::string record = P("record.json"), grandchild = P("grandchild.pid");
  // The state-dir variable is set only for the filtering, then unset, so the record proves the
  // desktop filter removed it.
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_STATE_DIR", "/somewhere"));
  std::vector<std::string> env = DesktopChildEnv(platform::Environ());
  (void)platform::UnsetEnv("KORVEX_ROUTER_STATE_DIR");
  env.insert(env.end(), {"TEST_ROUTER_RECORD=" + record, "TEST_ROUTER_GRANDCHILD=" + grandchild,
                         "TEST_ROUTER_STDOUT=hello-out", "TEST_ROUTER_STDERR=hello-err"});
  std::mutex mu;
  std::string output;
  auto child = platform::RetryWineLaunchFault([&] {
    // The sink runs on the copying thread, so output is guarded by mu.
    return LaunchForeground(router_, DesktopArgs(), env, [&](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mu);
      output.append(chunk);
    });
  });
  ASSERT_TRUE(child.ok()) << child.error().Message();
  platform::JobProcess& proc = **child;

  Record rec = WaitForRecord(record);
  EXPECT_EQ(rec.pid, proc.PID());
  EXPECT_EQ(rec.args, DesktopArgs());
  EXPECT_FALSE(rec.HasEnvNamed("KORVEX_ROUTER_STATE_DIR"));
  std::int64_t gc = WaitForPidFile(grandchild);
  EXPECT_FALSE(Gone(gc));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return output.find("hello-err") != std::string::npos;
  }));
  {
    std::lock_guard<std::mutex> lock(mu);
    // Both streams arrive through one pipe, and stdout's text must come first.
    EXPECT_LT(output.find("hello-out"), output.find("hello-err")) << output;
  }

  // The first Kill succeeds; after Wait, a second Kill reports ErrProcessDone.
  EXPECT_FALSE(proc.Kill());
  (void)proc.Wait();
  ASSERT_TRUE(proc.exit_status().has_value());
  EXPECT_TRUE(Eventually([&] { return Gone(proc.PID()); }));
  EXPECT_TRUE(Eventually([&] { return Gone(gc); })) << "the grandchild dies with the job";
  EXPECT_TRUE(proc.Kill().SameNode(platform::ErrProcessDone));
}

TEST_F(LaunchTest, DestroyingTheJobKillsRouterAndGrandchild) {
  const std::string grandchild = P("grandchild.pid");
  std::vector<std::string> env = DesktopChildEnv(platform::Environ());
  env.push_back("TEST_ROUTER_GRANDCHILD=" + grandchild);
  // A null sink is accepted.
  auto child = platform::RetryWineLaunchFault([&] { return LaunchForeground(router_, DesktopArgs(), env, nullptr); });
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::int64_t pid = (*child)->PID();
  std::int64_t gc = WaitForPidFile(grandchild);
  // Destroying the JobProcess without Kill must end both the router and its grandchild.
  child->reset();
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_TRUE(Eventually([&] { return Gone(gc); }));
}

// The body of the stand-in manager; skipped in an ordinary run.
TEST(LaunchStandInManager, HoldsAJobRouterUntilKilled) {
  // Empty unless KillingTheManagerEndsTheJobRouter set the variable for this copy.
  const std::string dir = platform::GetEnvOr(kStandInManagerVar);
  if (dir.empty()) GTEST_SKIP() << "runs only as the manager of KillingTheManagerEndsTheJobRouter";
  const std::string router = path::native::Join({dir, platform::kWindows ? "test-router.exe" : "test-router"});
  std::vector<std::string> env = DesktopChildEnv(platform::Environ());
  env.insert(env.end(), {"TEST_ROUTER_RECORD=" + path::native::Join({dir, "record.json"}),
                         "TEST_ROUTER_GRANDCHILD=" + path::native::Join({dir, "grandchild.pid"}),
                         "TEST_ROUTER_IGNORE_INTERRUPT=1"});
  const std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-log", path::native::Join({dir, "router.log"})};
  auto child = platform::RetryWineLaunchFault([&] { return LaunchForeground(router, args, env, nullptr); });
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Holds the job open until the outer test kills this process, well before the sleep ends.
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

TEST_F(LaunchTest, KillingTheManagerEndsTheJobRouter) {
  platform::SpawnOptions options;
  options.program = SelfImage();
  // The copy runs only the holder test.
  options.args = {options.program, "--gtest_filter=LaunchStandInManager.HoldsAJobRouterUntilKilled"};
  std::vector<std::string> env = platform::Environ();
  // root_ tells the copy where the router is and where to write the record and grandchild files.
  env.push_back(std::string(kStandInManagerVar) + "=" + root_);
  options.env = env;
  auto manager = platform::StartForTests(options);
  ASSERT_TRUE(manager.ok()) << manager.error().Message();

  Record rec = WaitForRecord(P("record.json"));
  std::int64_t gc = WaitForPidFile(P("grandchild.pid"));
  ASSERT_GT(rec.pid, 0);
  EXPECT_FALSE(Gone(rec.pid));
  if constexpr (platform::kPosix) {
    // An interrupt to the router's group, which the router outlives, must
    // not end what watches the group for the manager.
    ASSERT_FALSE(platform::SignalProcess(rec.pid, platform::ProcessSignal::kInterrupt));
    EXPECT_TRUE(Eventually([&] { return Slurp(P("router.log")).find("test-router: signal 2") != std::string::npos; }))
        << Slurp(P("router.log"));
  }
  // Killing the manager process, not the job, must end the router and grandchild.
  ASSERT_FALSE((*manager)->Kill());
  (void)(*manager)->Wait(std::chrono::milliseconds(10000));
  EXPECT_TRUE(Eventually([&] { return Gone(rec.pid); })) << "the router outlived its manager";
  EXPECT_TRUE(Eventually([&] { return Gone(gc); })) << "the grandchild outlived the job";
  // Clears a surviving grandchild so a failure leaves no process behind.
  if (!Gone(gc)) (void)platform::SignalProcess(gc, platform::ProcessSignal::kKill);
}

TEST_F(LaunchTest, JobRouterThatExitsAtOnce) {
  std::vector<std::string> env = DesktopChildEnv(platform::Environ());
  env.insert(env.end(), {"TEST_ROUTER_EXIT_CODE=3", "TEST_ROUTER_STDOUT=bye"});
  std::string output;
  auto child = platform::RetryWineLaunchFault(
      [&] { return LaunchForeground(router_, DesktopArgs(), env, [&](std::string_view chunk) { output.append(chunk); }); });
  ASSERT_TRUE(child.ok()) << child.error().Message();
  Error err = (*child)->Wait();
  // Wait reports the nonzero exit as an error whose message is "exit status 3".
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ((*child)->exit_status()->code, 3);
  EXPECT_NE(output.find("bye"), std::string::npos) << "output copied before Wait returns";
  EXPECT_TRUE((*child)->Kill().SameNode(platform::ErrProcessDone));
  // The router writes to the -log path itself, so its note appears in the session log even though
  // the pipe went to the sink.
  EXPECT_NE(Slurp(session_log_).find("exiting at once"), std::string::npos);
}

TEST_F(LaunchTest, ProgramThatCannotRunIsALaunchFailure) {
  const std::string not_a_program = P("not-a-program.exe");
  // A text file is not a runnable program, so both launch kinds must fail, as must a missing path.
  std::ofstream(not_a_program) << "just text\n";
  auto job = LaunchForeground(not_a_program, DesktopArgs(), platform::Environ(), nullptr);
  EXPECT_FALSE(job.ok());
  auto detached = Start(not_a_program, {"-listen", "127.0.0.1:0"}, session_log_);
  EXPECT_FALSE(detached.ok());
  auto missing = Start(P("missing"), {}, session_log_);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace korvex::lifecycle
