// Wall-clock steps while a router runs, through the manager binary on
// Linux: the managers run with a preloaded library that steps their clock
// (CLOCK_REALTIME, gettimeofday, time and the btime line of /proc/stat) by
// what the test writes into a file, as the machine's clock is stepped now
// and then. The router keeps its identity whatever the steps, for the
// manager that started it and for managers started after them, and a
// process that is not the recorded one is still refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/clock_step_sandbox_for_tests.h"
#include "base/rfc3339.h"
#include "platform/boot_clock.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"
#include "process/process.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ClockStepE2ETest : public ClockStepSandboxTest {
 protected:
  void SetUp() override { OpenClockSandbox("korvex-clock-step-e2e-"); }
};

TEST_F(ClockStepE2ETest, CommandLineRouterKeepsItsIdentityThroughSteps) {
  ExpectOneRouterThroughSteps({std::begin(kShifts), std::end(kShifts)});
}

// The record names the router's PID with the start of another process: a
// process that replaced the router under its PID. No step makes it the
// recorded one, and nothing is signalled.
TEST_F(ClockStepE2ETest, AnotherProcessUnderTheRecordedPidIsStillRefused) {
  auto a = StartManager();
  ASSERT_TRUE(a);
  ASSERT_THAT(a->Ask("router.start", R"({"owner":"cli"})"), HasSubstr(R"("state":"external_compatible")"));
  const std::string state = P("state/setup-state.json");
  const std::string genuine = ReadText(state);
  // A later process of the router's own program: its start is another. A
  // start is told apart to the clock tick only, so one that began within the
  // router's tick is started again.
  const ValueAt started = FindValue(genuine, "process_started_at");
  ASSERT_NE(started.end, std::string::npos) << genuine;
  const Result<rfc3339::Instant> genuine_start = rfc3339::Parse(genuine.substr(started.begin, started.end - started.begin));
  ASSERT_TRUE(genuine_start.ok()) << genuine;
  auto same_start = [&](const process::Identity& id) {
    const Result<rfc3339::Instant> at = rfc3339::Parse(id.StartedAt);
    return at.ok() && *at == *genuine_start;
  };
  platform::SpawnOptions o;
  o.program = router_;
  o.args = {router_, "-test-router-sleeper", P("other.pid")};
  auto other = platform::StartForTests(o);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  Result<process::Identity> other_id = process::Inspect((*other)->pid());
  ASSERT_TRUE(other_id.ok()) << other_id.error().Message();
  for (int again = 0; again < 10 && same_start(*other_id); ++again) {
    (void)(*other)->Kill();
    (void)(*other)->Wait(10s);
    other = platform::StartForTests(o);
    ASSERT_TRUE(other.ok()) << other.error().Message();
    other_id = process::Inspect((*other)->pid());
    ASSERT_TRUE(other_id.ok()) << other_id.error().Message();
  }
  ASSERT_FALSE(same_start(*other_id));
  const ValueAt pid = FindValue(genuine, "pid");
  ASSERT_NE(pid.end, std::string::npos) << genuine;
  std::string replaced = genuine;
  replaced.replace(pid.begin, pid.end - pid.begin, std::to_string(other_id->PID));
  std::ofstream(fs::u8path(state), std::ios::binary | std::ios::trunc) << replaced;

  for (std::int64_t shift : kShifts) {
    SCOPED_TRACE("clock shifted by " + std::to_string(shift) + " s");
    Step(shift);
    auto b = StartManager();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Ask("router.stop"), R"({"id":"1","error":{"code":"ROUTER_STATE_STALE","message":"router state is stale"}})");
    ExpectQuietEnd(*b);
    EXPECT_THAT(a->Ask("router.status"), Not(HasSubstr(R"("state":"external_compatible")")));
    Result<std::optional<platform::ExitStatus>> still = (*other)->Wait(0ms);
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value()) << "the other process was signalled";
  }
  (void)(*other)->Kill();
  (void)(*other)->Wait(10s);
  std::ofstream(fs::u8path(state), std::ios::binary | std::ios::trunc) << genuine;
  EXPECT_EQ(a->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
  ExpectQuietEnd(*a);
}

// The desktop application gives its start as it read it with the clock of
// that moment; the manager checks it then and keeps to it through later
// steps: its parent watch never sees the parent as lost.
TEST_F(ClockStepE2ETest, DesktopManagerWithALiveParentKeepsServingThroughSteps) {
  Result<platform::ProcessQuery> self = platform::ProcessQuery::Open(platform::CurrentProcessId());
  ASSERT_TRUE(self.ok());
  Result<rfc3339::Instant> wall = self->CreationInstantOnWallClock();
  ASSERT_TRUE(wall.ok());
  // The application read its start after a step of 7 s that this test's
  // kept boot start has not seen.
  const std::int64_t launch_shift = 7;
  Step(launch_shift);
  process::Identity parent = Self();
  parent.StartedAt = rfc3339::FormatNano(rfc3339::Instant{wall->seconds + launch_shift, wall->nanos});
  auto d = StartManager({"-desktop-session", "s1", "-desktop-installation", "i1", "-package-generation", "1",
                         "-parent-pid", std::to_string(parent.PID), "-parent-start", parent.StartedAt,
                         "-parent-executable", parent.Executable});
  ASSERT_TRUE(d);
  ASSERT_THAT(d->Ask("router.start", R"({"owner":"desktop"})"), HasSubstr(R"("state":"desktop_owned")"));
  for (std::int64_t shift : kShifts) {
    SCOPED_TRACE("clock shifted by " + std::to_string(shift) + " s");
    Step(shift);
    // The parent watch checks every 100 ms: the session lasts through
    // several of its checks after each step.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    do {
      ASSERT_THAT(d->Ask("router.status"), HasSubstr(R"("state":"desktop_owned","owner":"desktop")"));
    } while (std::chrono::steady_clock::now() < until);
  }
  // End of input closes the session and stops its router.
  ExpectQuietEnd(*d);
  EXPECT_FALSE(fs::exists(fs::u8path(P("data/desktop-state.json"))));
}

// A record made before the boot start was kept, from the btime of its own
// moment, is the same router to a manager of this version when the clock
// has not been stepped since.
TEST_F(ClockStepE2ETest, RecordMadeBeforeTheBootStartWasKeptIsUnderstood) {
  auto a = StartManager();
  ASSERT_TRUE(a);
  ASSERT_THAT(a->Ask("router.start", R"({"owner":"cli"})"), HasSubstr(R"("state":"external_compatible")"));
  ExpectQuietEnd(*a);
  const std::string state = P("state/setup-state.json");
  std::string record = ReadText(state);
  const ValueAt pid = FindValue(record, "pid");
  const ValueAt started = FindValue(record, "process_started_at");
  ASSERT_NE(pid.end, std::string::npos) << record;
  ASSERT_NE(started.end, std::string::npos) << record;
  Result<platform::ProcessQuery> router =
      platform::ProcessQuery::Open(std::stoll(record.substr(pid.begin, pid.end - pid.begin)));
  ASSERT_TRUE(router.ok());
  // The old reading, and no boot start kept yet in this boot.
  Result<rfc3339::Instant> old = router->CreationInstantOnWallClock();
  ASSERT_TRUE(old.ok());
  record.replace(started.begin, started.end - started.begin, rfc3339::FormatNano(*old));
  std::ofstream(fs::u8path(state), std::ios::binary | std::ios::trunc) << record;
  fs::remove(fs::u8path(P("data/boot-clock.txt")));

  auto b = StartManager();
  ASSERT_TRUE(b);
  EXPECT_THAT(b->Ask("router.status"), HasSubstr(R"("state":"external_compatible","owner":"cli")"));
  EXPECT_EQ(b->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
  ExpectQuietEnd(*b);
}

}  // namespace
}  // namespace korvex::app
