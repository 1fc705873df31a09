// The parent watch, the unexpected-exit reports of desktop routers this
// manager launched, and the router's recent output.
#include "lifecycle/manager.h"
#include "lifecycle/recent_output.h"

namespace korvex::lifecycle {

// Polls the parent's identity until it stops validating as genuine. A truthy Sleep result, meaning
// the wait was cut short, ends the watch without stopping anything.
std::optional<lifecycle::Error> Manager::MonitorParent(const ContextPtr& ctx) {
  const process::Identity& parent = config_.ParentIdentity;
  if (!parent.Complete()) return lifecycle::Error::New(kCodeInvalidParams, "complete parent identity is required");
  for (;;) {
    process::Validation v = deps_.Validate(parent, parent.Executable);
    // A validation error counts as loss: stopping beats an orphaned router.
    if (v.status != process::Status::kGenuine || v.error) break;
    if (deps_.Sleep(ctx, config_.PollInterval)) return std::nullopt;
  }
  std::optional<lifecycle::Error> err;
  {
    std::lock_guard<std::mutex> op(operationMu_);
    // The request that started the watch cannot cut this stop short.
    err = stopLocked(Background());
  }
  // The lock is released after stopLocked returns and outside operationMu_, whether or not the
  // stop failed.
  releaseLock();
  return err;
}

void Manager::reportUnexpectedExit(const std::shared_ptr<DesktopRun>& run) {
  run->done.Wait();
  bool intentional = false;
  bool current = false;
  process::Identity identity;
  {
    std::lock_guard<std::mutex> lock(mu_);
    intentional = run->intentional;
    // Only the run still installed as desktopRun_ is cleared and reported, so the exit of a
    // replaced run is ignored.
    current = desktopRun_ == run;
    if (current) desktopRun_.reset();
    identity = run->identity;
  }
  if (!current || intentional) return;
  // Reported after mu_ is released, with the run's recent output and error.
  exitCh_->TryOffer(lifecycle::UnexpectedExit{identity, run->recentOutput, run->err});
}

std::string Manager::recentOutputForRun(const DesktopRun& run) const {
  // The inherited buffer supplies both the fallback text and the size limit. Without it, the
  // fallback is empty and the default limit applies.
  std::string fallback = run.inherited ? run.inherited->Bytes() : std::string();
  const std::size_t limit = run.inherited ? run.inherited->limit() : kDefaultRecentOutputBytes;
  const std::string& path = run.logPath.empty() ? config_.DesktopLogPath : run.logPath;
  std::optional<std::string> appended = ReadAppendedOutput(path, run.logBaseline, limit);
  // Output appended to the log since logBaseline wins; the fallback is used only when nothing
  // could be read.
  return appended ? std::move(*appended) : fallback;
}

std::string Manager::RecentOutput() const {
  std::string path;
  std::shared_ptr<BoundedOutput> recent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    path = latestLog_;
    recent = recent_;
  }
  // The log file's tail is preferred, and an empty or unreadable tail falls back to the in-memory
  // buffer.
  if (!path.empty()) {
    auto tail = ReadFileTail(path, recent->limit());
    if (tail.ok() && !tail->empty()) return std::move(*tail);
  }
  return recent->Bytes();
}

}  // namespace korvex::lifecycle
