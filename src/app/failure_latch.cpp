/*
 * Keeps the record of why a desktop-owned router stopped and hands it to status and log queries.
 * Failures come in two ways: latchStartupFailure for a failed start, and captureUnexpectedExits,
 * which drains the lifecycle exit-report queue. clearFailureAfterStart wipes the record and sets
 * the active identity that later exit reports are matched against. failure_ and active_ are shared
 * under failureMu_, and output is redacted before that lock is taken.
 */
#include "app/failure_latch.h"

#include <array>

#include "app/redaction.h"

namespace korvex::app {

namespace {

bool knownStage(std::string_view stage) {
  // A stage outside this fixed list of nine makes startupDiagnostic print "unknown".
  static constexpr std::array<std::string_view, 9> kStages = {
      lifecycle::kStageStateReconcile, lifecycle::kStageLogDirectory, lifecycle::kStageLogOpen,
      lifecycle::kStageProcessLaunch,  lifecycle::kStageProcessExit,  lifecycle::kStageProcessInspect,
      lifecycle::kStageReadiness,      lifecycle::kStageIdentityValidate, lifecycle::kStageStatePersist};
  for (std::string_view s : kStages) {
    if (s == stage) return true;
  }
  return false;
}

}  // namespace

std::string startupDiagnostic(const lifecycle::Error& err) {
  std::string line = "stage=";
  line += knownStage(err.Stage) ? std::string_view(err.Stage) : std::string_view("unknown");
  line += " code=";
  line += err.Code;
  // A zero OS error code adds nothing. For example process_launch with code 2 ends in "
  // os_error=2", while the same error with 0 has no suffix.
  if (err.OSErrorCode != 0) line += " os_error=" + std::to_string(err.OSErrorCode);
  return line;
}

RouterFailure newRouterFailure(process::Identity identity, std::string last_error, std::string_view raw_output) {
  RouterFailure f;
  f.identity = std::move(identity);
  f.lastError = std::move(last_error);
  // The raw output is redacted first, then cut to its last 200 lines.
  f.recentLogs = lastLines(sanitizeText(raw_output), kMaxFailureLines);
  f.absentStartOK = false;
  return f;
}

void FailureLatch::captureUnexpectedExits() {
  // A missing supplier or a null queue leaves nothing to drain.
  std::shared_ptr<lifecycle::ExitReports> queue = reports_ ? reports_() : nullptr;
  if (!queue) return;
  for (;;) {
    std::optional<lifecycle::UnexpectedExit> report = queue->TryReceive();
    if (!report) return;
    // Redacted outside the lock: the lock is only ever held briefly.
    RouterFailure failure = newRouterFailure(report->Identity, kExitedUnexpectedly, report->RecentOutput);
    std::lock_guard<std::mutex> lk(failureMu_);
    // A report is dropped only when the active identity is complete and different. Latching a
    // report clears active_, so every later report in the same drain is latched too and replaces
    // the earlier one.
    if (active_.Complete() && !(active_ == report->Identity)) continue;
    failure_ = std::move(failure);
    active_ = process::Identity();
  }
}

void FailureLatch::latchStartupFailure(const lifecycle::Error& err) {
  RouterFailure failure;
  // A staged error puts its stage line both in lastError and first in the logs. At most 199
  // redacted output lines follow, so the total stays at 200.
  if (!err.Stage.empty()) {
    failure.lastError = startupDiagnostic(err);
    failure.recentLogs.push_back(failure.lastError);
    std::vector<std::string> lines = lastLines(sanitizeText(err.RecentOutput), kMaxFailureLines - 1);
    failure.recentLogs.insert(failure.recentLogs.end(), std::make_move_iterator(lines.begin()),
                              std::make_move_iterator(lines.end()));
    // Only a reconcile failure that never launched a child allows an absent router to be started
    // while the failure stays latched.
    failure.absentStartOK = err.Stage == lifecycle::kStageStateReconcile && !err.Launched;
  } else {
    // An unstaged error falls back to the fixed startup message and the last 200 redacted lines.
    failure = newRouterFailure(process::Identity(), kFailedDuringStartup, err.RecentOutput);
  }
  std::lock_guard<std::mutex> lk(failureMu_);
  failure_ = std::move(failure);
  active_ = process::Identity();
}

void FailureLatch::clearFailureAfterStart(const state::RouterState& started) {
  // Reports queued before this start are drained first. They are latched and then wiped by the
  // reset below, so they are not later matched against the new router.
  captureUnexpectedExits();
  std::lock_guard<std::mutex> lk(failureMu_);
  // The new router's pid, start time and executable become the identity that later exit reports
  // must match.
  active_ = process::Identity{started.PID, started.ProcessStartedAt, started.ProcessExecutable};
  failure_.reset();
}

std::optional<protocol::RouterStatusResult> FailureLatch::failedStatus() {
  std::lock_guard<std::mutex> lk(failureMu_);
  if (!failure_) return std::nullopt;
  protocol::RouterStatusResult r;
  r.state = "start_failed";
  r.owner = protocol::kOwnerDesktop;
  r.last_error = failure_->lastError;
  r.recent_logs = failure_->recentLogs;
  return r;
}

std::optional<std::vector<std::string>> FailureLatch::failureLogLines(long long limit, bool* diagnostic_first) {
  // Stays false when nothing is latched, or when a limit below 1 returns an empty list.
  if (diagnostic_first != nullptr) *diagnostic_first = false;
  std::lock_guard<std::mutex> lk(failureMu_);
  if (!failure_) return std::nullopt;
  const std::vector<std::string>& lines = failure_->recentLogs;
  const auto total = static_cast<long long>(lines.size());
  // The first line counts as the diagnostic only while it equals lastError, which is true for
  // staged failures.
  const bool diagnostic = total > 0 && lines.front() == failure_->lastError;
  // A limit below 1 gives an empty list unless the latch holds no more lines than the limit. For
  // example, 0 lines with limit 0 fall through and return all lines.
  if (limit < total && limit < 1) return std::vector<std::string>();
  if (diagnostic_first != nullptr) *diagnostic_first = diagnostic;
  if (limit >= total) return lines;
  // The diagnostic takes one slot: limit 10 on 200 lines gives the diagnostic plus the last 9
  // lines.
  if (diagnostic) {
    std::vector<std::string> out{lines.front()};
    out.insert(out.end(), lines.end() - (limit - 1), lines.end());
    return out;
  }
  // Otherwise returns the plain tail: limit 2 on out-101 to out-300 gives out-299 and out-300.
  return std::vector<std::string>(lines.end() - limit, lines.end());
}

bool FailureLatch::absentStartOK() {
  captureUnexpectedExits();
  std::lock_guard<std::mutex> lk(failureMu_);
  // With nothing latched a start is allowed; otherwise the latched failure decides.
  return !failure_ || failure_->absentStartOK;
}

std::optional<RouterFailure> FailureLatch::latched() {
  std::lock_guard<std::mutex> lk(failureMu_);
  return failure_;
}

process::Identity FailureLatch::active() {
  std::lock_guard<std::mutex> lk(failureMu_);
  return active_;
}

}  // namespace korvex::app
