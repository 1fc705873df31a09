/*
 * Tests the failure latch through its public calls, with a real exit-report queue. Covers the
 * forms of the startup diagnostic, how staged and unstaged failures keep and cut their lines, and
 * when an absent start is allowed. Also covers how exit reports are matched against the active
 * router, and how clearing drains queued reports first.
 */
#include "app/failure_latch.h"

#include <gtest/gtest.h>

namespace korvex::app {
namespace {

// A given pid always gives the same identity, so identities here compare equal exactly when their
// pids match.
process::Identity Id(std::int64_t pid) { return {pid, "2026-01-01T00:00:00Z", "/bin/router"}; }

lifecycle::Error Staged(const char* stage, bool launched, std::string output = "", std::uint64_t os = 0) {
  lifecycle::Error e = lifecycle::Error::Startup(stage, lifecycle::kCodeRouterNotReady, "router did not become ready");
  e.Launched = launched;
  e.RecentOutput = std::move(output);
  e.OSErrorCode = os;
  return e;
}

std::string Lines(int n, const char* prefix = "out-") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

struct LatchFixture : ::testing::Test {
  std::shared_ptr<lifecycle::ExitReports> reports = std::make_shared<lifecycle::ExitReports>();
  // The supplier hands out the fixture's own queue, so tests can offer reports that the latch then
  // drains.
  FailureLatch latch{[this] { return reports; }};
};

TEST(StartupDiagnosticTest, Forms) {
  EXPECT_EQ(startupDiagnostic(Staged("readiness", true)), "stage=readiness code=ROUTER_NOT_READY");
  EXPECT_EQ(startupDiagnostic(Staged("process_launch", false, "", 2)), "stage=process_launch code=ROUTER_NOT_READY os_error=2");
  // A stage outside the known list prints as unknown.
  EXPECT_EQ(startupDiagnostic(Staged("elsewhere", false)), "stage=unknown code=ROUTER_NOT_READY");
}

TEST_F(LatchFixture, StagedFailureKeepsDiagnosticAndLast199Lines) {
  // The 500 numbered lines plus a secret line make 501. The latch keeps the diagnostic plus the
  // last 199, which start at out-303 (501 - 199 + 1) and end with the redacted token line.
  latch.latchStartupFailure(Staged("readiness", true, Lines(500) + "token=abc\n"));
  auto f = latch.latched();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lastError, "stage=readiness code=ROUTER_NOT_READY");
  ASSERT_EQ(f->recentLogs.size(), 200u);
  EXPECT_EQ(f->recentLogs[0], f->lastError);
  EXPECT_EQ(f->recentLogs[1], "out-303");
  EXPECT_EQ(f->recentLogs.back(), "token=[REDACTED]");
  EXPECT_FALSE(f->absentStartOK);
  EXPECT_FALSE(latch.absentStartOK());

  auto ten = latch.failureLogLines(10);
  ASSERT_TRUE(ten);
  ASSERT_EQ(ten->size(), 10u);
  EXPECT_EQ((*ten)[0], f->lastError);
  // Limit 10 keeps the diagnostic and the last 9 lines: out-493 to out-500, then the token line.
  EXPECT_EQ((*ten)[1], "out-493");
  // Limit 1 leaves only the diagnostic.
  EXPECT_EQ(*latch.failureLogLines(1), std::vector<std::string>{f->lastError});
  EXPECT_EQ(latch.failureLogLines(500)->size(), 200u);
  // The merge with the log file is told that the first line is the manager's own.
  for (long long limit : {1LL, 10LL, 500LL}) {
    bool diagnostic = false;
    ASSERT_TRUE(latch.failureLogLines(limit, &diagnostic));
    EXPECT_TRUE(diagnostic) << limit;
  }

  auto status = latch.failedStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "start_failed");
  EXPECT_EQ(status->owner, "desktop");
  EXPECT_EQ(status->recent_logs.size(), 200u);
}

TEST_F(LatchFixture, AbsentStartOKOnlyForReconcileWithoutChild) {
  // With nothing latched, an absent start is allowed.
  EXPECT_TRUE(latch.absentStartOK());
  latch.latchStartupFailure(Staged("state_reconcile", false));
  EXPECT_TRUE(latch.absentStartOK());
  // The same stage after a launch blocks it, and so does a different stage without a launch.
  latch.latchStartupFailure(Staged("state_reconcile", true));
  EXPECT_FALSE(latch.absentStartOK());
  latch.latchStartupFailure(Staged("log_open", false));
  EXPECT_FALSE(latch.absentStartOK());
}

TEST_F(LatchFixture, UnstagedFailureAndPlainLineCut) {
  // Error::New carries no stage, so the fixed startup message is used.
  lifecycle::Error e = lifecycle::Error::New(lifecycle::kCodeRouterStartFailed, "x");
  e.Launched = true;
  e.RecentOutput = Lines(300);
  latch.latchStartupFailure(e);
  auto f = latch.latched();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lastError, kFailedDuringStartup);
  EXPECT_EQ(f->recentLogs.size(), 200u);
  // 300 lines cut to the last 200 begin at out-101.
  EXPECT_EQ(f->recentLogs.front(), "out-101");
  bool diagnostic = true;
  // Without a diagnostic line the cut is the plain tail, and the flag is reset to false even
  // though it started true.
  EXPECT_EQ(*latch.failureLogLines(2, &diagnostic), (std::vector<std::string>{"out-299", "out-300"}));
  EXPECT_FALSE(diagnostic);
  EXPECT_FALSE(latch.failedStatus()->recent_logs.empty());
}

TEST_F(LatchFixture, ExitReportsAgainstTheActiveRouter) {
  state::RouterState started;
  started.PID = 7;
  started.ProcessStartedAt = Id(7).StartedAt;
  started.ProcessExecutable = Id(7).Executable;
  latch.latchStartupFailure(Staged("readiness", true));
  // Clearing drops the staged failure and makes pid 7 the active router.
  latch.clearFailureAfterStart(started);
  EXPECT_FALSE(latch.latched());
  EXPECT_EQ(latch.active(), Id(7));

  // Another router's report changes nothing.
  ASSERT_TRUE(reports->TryOffer({Id(8), "other\n", korvex::Error()}));
  latch.captureUnexpectedExits();
  EXPECT_FALSE(latch.latched());
  EXPECT_EQ(latch.active(), Id(7));

  // A report for the active router is latched by the drain inside absentStartOK, which then
  // refuses an absent start.
  ASSERT_TRUE(reports->TryOffer({Id(7), "bye password=x\n", korvex::Error()}));
  EXPECT_FALSE(latch.absentStartOK());
  auto f = latch.latched();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lastError, kExitedUnexpectedly);
  EXPECT_EQ(f->identity, Id(7));
  EXPECT_EQ(f->recentLogs, std::vector<std::string>{"bye password=[REDACTED]"});
  // Latching an exit clears the active identity.
  EXPECT_FALSE(latch.active().Complete());

  // With no active router every report is latched.
  ASSERT_TRUE(reports->TryOffer({Id(9), "", korvex::Error()}));
  latch.captureUnexpectedExits();
  EXPECT_EQ(latch.latched()->identity, Id(9));
  // A report with empty output latches with no log lines.
  EXPECT_EQ(latch.failedStatus()->recent_logs.size(), 0u);
}

TEST_F(LatchFixture, ClearingDrainsPendingReportsFirst) {
  latch.latchStartupFailure(Staged("readiness", true));
  // A report is queued before the start, and clearing drains it first: afterwards nothing is
  // latched and nothing is pending.
  ASSERT_TRUE(reports->TryOffer({Id(3), "", korvex::Error()}));
  state::RouterState started;
  started.PID = 4;
  latch.clearFailureAfterStart(started);
  EXPECT_FALSE(latch.latched());
  EXPECT_FALSE(reports->HasPending());
}

}  // namespace
}  // namespace korvex::app
