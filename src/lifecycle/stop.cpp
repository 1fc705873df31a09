// The verified stop: console break, graceful wait, re-validation, kill and a
// forced wait. The state file goes only once the recorded process is
// verified absent.
#include "lifecycle/manager.h"
#include "lifecycle/router_identity.h"
#include "platform/file.h"
#include "protocol/records.h"

namespace korvex::lifecycle {

namespace {

lifecycle::Error Stale(std::string message) { return lifecycle::Error::New(kCodeRouterStateStale, std::move(message)); }

// The record of a router verified absent goes; one already missing is fine.
std::optional<lifecycle::Error> RemoveStoppedState(const Dependencies& deps, const std::string& state_path) {
  korvex::Error err = deps.RemoveState(state_path);
  if (err && !platform::IsNotExist(err)) return Stale("stopped router state could not be removed");
  return std::nullopt;
}

}  // namespace

std::optional<lifecycle::Error> Manager::Stop(const ContextPtr& ctx) {
  std::lock_guard<std::mutex> op(operationMu_);
  return stopLocked(ctx);
}

std::optional<lifecycle::Error> Manager::stopLocked(const ContextPtr& ctx) {
  const bool desktop = !config_.SessionID.empty();
  const std::string& path = desktop ? config_.DesktopStatePath : config_.CLIStatePath;
  auto record = deps_.ReadState(path);
  if (!record.ok()) {
    if (platform::IsNotExist(record.error())) {
      return lifecycle::Error::New(kCodeRouterNotFound, "router state was not found");
    }
    return Stale("router state is unreadable");
  }
  const state::RouterState& r = *record;
  if (!desktop) {
    if (r.Owner != protocol::kOwnerCLI) return lifecycle::Error::New(kCodeRouterNotOwned, "router is not CLI-owned");
  } else {
    if (r.Owner != protocol::kOwnerDesktop) {
      return lifecycle::Error::New(kCodeRouterNotOwned, "router is not desktop-owned");
    }
    if (!currentOwned(r) && !legacyStopAllowed(r)) {
      return lifecycle::Error::New(kCodeRouterNotOwned, "desktop router belongs to another manager session");
    }
  }
  if (auto err = stopVerified(ctx, path, r)) return err;
  releaseLock();
  return std::nullopt;
}

// Validates at once and after every PollInterval until the process is gone
// (then the state file is removed), replaced, or ctx ends.
Manager::ExitWait Manager::waitForExit(const ContextPtr& ctx, const std::string& state_path,
                                                     const state::RouterState& r, const char* stale_message) {
  const process::Identity id = RouterIdentity(r);
  for (;;) {
    process::Validation v = deps_.Validate(id, r.BinaryPath);
    if (v.status == process::Status::kAbsent) {
      std::optional<lifecycle::Error> err = RemoveStoppedState(deps_, state_path);
      return {!err, std::move(err)};
    }
    // Stale, with or without an error: the PID is no longer verifiably the
    // router (an exiting process already answers "absent").
    if (v.status == process::Status::kStale) return {false, Stale(stale_message)};
    if (deps_.Sleep(ctx, config_.PollInterval)) return {};
  }
}

std::optional<lifecycle::Error> Manager::stopVerified(const ContextPtr& ctx, const std::string& state_path,
                                                      const state::RouterState& r) {
  const process::Identity id = RouterIdentity(r);
  if (!id.Complete() || r.BinaryPath.empty()) return Stale("router identity is incomplete");
  process::Validation v = deps_.Validate(id, r.BinaryPath);
  // A router that has already gone (it crashed, or exited on its own) is
  // stopped: its record goes as it would at the end of the wait below.
  if (v.status == process::Status::kAbsent && !v.error) return RemoveStoppedState(deps_, state_path);
  if (v.status != process::Status::kGenuine || v.error) return Stale("desktop router identity is stale");
  std::shared_ptr<DesktopRun> run = markIntentionalStop(id);

  bool graceful = true;
  korvex::Error interrupt = deps_.Signal(id, r.BinaryPath, process::ProcessSignal::kInterrupt);
  if (interrupt && !interrupt.Is(process::ErrProcessNotFound)) {
    // A break that cannot be delivered (no shared console) while the router
    // is still the recorded process goes straight on to the forced stop;
    // otherwise such a router could never be stopped.
    if (interrupt.Is(process::ErrIdentityMismatch) || !routerGenuine(r)) {
      cancelIntentionalStop(run);
      return Stale("graceful stop identity validation failed");
    }
    graceful = false;
  }

  if (graceful) {
    auto [wait, cancel] = WithTimeout(ctx, config_.StopTimeout);
    ExitWait done = waitForExit(wait, state_path, r, "router identity changed while stopping");
    cancel();
    if (done.gone) return std::nullopt;
    if (done.err) return done.err;
    if (!routerGenuine(r)) return Stale("router identity changed before force stop");
  }

  korvex::Error kill = deps_.Signal(id, r.BinaryPath, process::ProcessSignal::kKill);
  if (kill && !kill.Is(process::ErrProcessNotFound)) return Stale("force stop identity validation failed");

  // The forced wait does not depend on the caller's context.
  auto [forced, cancel] = WithTimeout(Background(), config_.ForceTimeout);
  ExitWait done = waitForExit(forced, state_path, r, "router identity changed after force stop");
  cancel();
  if (done.gone) return std::nullopt;
  if (done.err) return done.err;
  return lifecycle::Error::New(kCodeOperationTimeout, "router did not exit after force stop");
}

std::shared_ptr<DesktopRun> Manager::markIntentionalStop(const process::Identity& identity) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!desktopRun_ || !(desktopRun_->identity == identity)) return nullptr;
  desktopRun_->intentional = true;
  return desktopRun_;
}

void Manager::cancelIntentionalStop(const std::shared_ptr<DesktopRun>& run) {
  if (!run) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (desktopRun_ == run) run->intentional = false;
}

}  // namespace korvex::lifecycle
