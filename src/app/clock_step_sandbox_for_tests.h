// The ground of the tests that step the managers' wall clock: the manager
// binary runs with a preloaded library that steps its clock
// (CLOCK_REALTIME, gettimeofday, time and the btime line of /proc/stat) by
// what the test writes into a file, as the machine's clock is stepped now
// and then. Linux only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "platform/environment.h"
#include "platform/target.h"
#include "process/process.h"

namespace korvex::app {

inline constexpr std::int64_t kDay = 86400;
// Cumulative clock offsets: steps of a second and of days, either way.
inline constexpr std::int64_t kShifts[] = {1, -1, 75, 3 * kDay, -2 * kDay, 0};

inline constexpr const char* kModels = R"({"owner":"cli","agents":["claude"],"api_key":"sk-test-abcdefgh1234"})";

inline std::string ReadText(const std::string& p) {
  std::ifstream in(std::filesystem::u8path(p), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the value of a key of a state file stands: a number, or the text
// between the quotes.
struct ValueAt {
  std::size_t begin = std::string::npos, end = std::string::npos;
};
inline ValueAt FindValue(const std::string& record, const std::string& key) {
  const std::string head = "\"" + key + "\": ";
  std::size_t at = record.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  if (record[at] == '"') return {at + 1, record.find('"', at + 1)};
  return {at, record.find_first_of(",\n}", at)};
}

class ClockStepSandboxTest : public AppSandboxTest {
 protected:
  // prefix names the scratch directory.
  void OpenClockSandbox(const char* prefix) {
    using ::testing::HasSubstr;
    if (!platform::kPosix) GTEST_SKIP() << "Windows creation times do not move with the clock";
    shim_ = BinPath("libkorvex-clock-shift.so");
    if (shim_.empty()) GTEST_SKIP() << "KORVEX_TEST_BIN_DIR is not set";
    ASSERT_TRUE(std::filesystem::exists(shim_)) << shim_ << " (build the korvex-clock-shift target)";
    OpenSandbox(prefix);
    Script("models_body={\"object\":\"list\",\"data\":[{\"id\":\"m-a\",\"object\":\"model\"}]}\n");
    Step(0);
    std::filesystem::create_directories(std::filesystem::u8path(P("claude")));
  }
  void TearDown() override {
    if (root_.empty()) return;
    // A router that a failed check left running goes with the sandbox, when
    // it is still the recorded process.
    for (const char* state : {"state/setup-state.json", "data/desktop-state.json"}) {
      const std::string record = ReadText(P(state));
      const ValueAt pid = FindValue(record, "pid"), started = FindValue(record, "process_started_at"),
                    exe = FindValue(record, "process_executable");
      if (pid.end == std::string::npos || started.end == std::string::npos || exe.end == std::string::npos) continue;
      process::Identity router{std::stoll(record.substr(pid.begin, pid.end - pid.begin)),
                               record.substr(started.begin, started.end - started.begin),
                               record.substr(exe.begin, exe.end - exe.begin)};
      (void)process::SignalIdentity(router, process::ProcessSignal::kKill);
    }
    CloseSandbox();
  }

  void Step(std::int64_t shift) {
    std::ofstream(std::filesystem::u8path(P("clock-shift")), std::ios::trunc) << shift << "\n";
  }

  std::vector<std::string> StepEnv() const {
    std::vector<std::string> env = ManagerEnv();
    Preload(env, shim_);
    env.push_back("CLOCK_SHIFT_FILE=" + P("clock-shift"));
    env.push_back("CLAUDE_CONFIG_DIR=" + P("claude"));
    return env;
  }
  // A manager with the stepped clock; as the user `as_uid` when set, then
  // with the umask `as_umask` when that is set too.
  std::unique_ptr<Child> StartManager(const std::vector<std::string>& extra = {}) {
    if (as_uid_ < 0) return StartSandboxManager(StepEnv(), extra);
    const std::string id = std::to_string(as_uid_);
    std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups"};
    if (!as_umask_.empty()) args.insert(args.end(), {"/bin/sh", "-c", "umask " + as_umask_ + " && exec \"$0\" \"$@\""});
    args.insert(args.end(), {ManagerPath(), "serve", "-listen", listen_, "-router-sidecar", router_});
    args.insert(args.end(), extra.begin(), extra.end());
    return Child::Start("/usr/bin/setpriv", args, StepEnv());
  }
  static void ExpectQuietEnd(Child& c) {
    Finished f = c.Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
  }

  // A command-line router started by one manager answers it and managers
  // started after each step as the same router (router.status and
  // agent.models through it), and a manager after the last step stops it.
  void ExpectOneRouterThroughSteps(const std::vector<std::int64_t>& shifts) {
    using ::testing::HasSubstr;
    auto a = StartManager();
    ASSERT_TRUE(a);
    ASSERT_THAT(a->Ask("router.start", R"({"owner":"cli"})"), HasSubstr(R"("state":"external_compatible")"));
    for (std::int64_t shift : shifts) {
      SCOPED_TRACE("clock shifted by " + std::to_string(shift) + " s");
      Step(shift);
      EXPECT_THAT(a->Ask("router.status"), HasSubstr(R"("state":"external_compatible","owner":"cli")"));
      EXPECT_THAT(a->Ask("agent.models", kModels), HasSubstr(R"({"id":"1","result":{"models":["m-a"])"));
      // A manager started after the step.
      auto b = StartManager();
      ASSERT_TRUE(b);
      EXPECT_THAT(b->Ask("router.status"), HasSubstr(R"("state":"external_compatible","owner":"cli")"));
      EXPECT_THAT(b->Ask("agent.models", kModels), HasSubstr(R"({"id":"1","result":{"models":["m-a"])"));
      ExpectQuietEnd(*b);
    }
    if (!shifts.empty()) Step(-kDay);
    auto c = StartManager();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
    ExpectQuietEnd(*c);
    EXPECT_EQ(a->Ask("router.status"), R"({"id":"1","result":{"state":"absent","listen_addr":"http://)" + listen_ +
                                            R"("}})");
    ExpectQuietEnd(*a);
  }

  std::string shim_;
  int as_uid_ = -1;
  std::string as_umask_;
};

}  // namespace korvex::app
