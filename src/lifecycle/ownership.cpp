// Which recorded router a manager may treat as its own. Conditions are
// tested in order and stop at the first that fails; the later ones ask the
// OS. Texts are compared byte for byte.
#include "lifecycle/manager.h"
#include "lifecycle/router_identity.h"
#include "protocol/records.h"

namespace korvex::lifecycle {

namespace {

// Builds the manager identity stored in a router record, so it can be validated against its own
// executable.
process::Identity ManagerIdentityOf(const state::RouterState& r) {
  return {r.ManagerPID, r.ManagerProcessStartedAt, r.ManagerProcessExecutable};
}

// Every field a desktop record needs before a reclaim, including the start times and executables
// that identity validation compares.
bool CompleteDesktopRecord(const state::RouterState& r) {
  return r.PID > 0 && r.ManagerPID > 0 && !r.ListenAddr.empty() && !r.BinaryPath.empty() && !r.LogPath.empty() &&
         !r.ProcessStartedAt.empty() && !r.ProcessExecutable.empty() && !r.DesktopSessionID.empty() &&
         !r.InstallationID.empty() && !r.ManagerProcessStartedAt.empty() && !r.ManagerProcessExecutable.empty() &&
         !r.ManagerVersion.empty() && !r.RouterVersion.empty() && !r.DeploymentID.empty() &&
         !r.ManagementProtocolVersion.empty();
}

// An empty configured installation ID matches nothing, not even a record whose ID is also empty.
bool InstallationMatch(const Config& c, const state::RouterState& r) {
  return !c.InstallationID.empty() && c.InstallationID == r.InstallationID;
}
bool BuildMatch(const Config& c, const state::RouterState& r) {
  return r.DeploymentID == c.DeploymentID && r.ManagementProtocolVersion == c.ManagementProtocolVersion;
}
// Generation 0 marks a legacy record (see supportedLegacySource), so it never counts as compatible
// here.
bool GenerationCompatible(const Config& c, const state::RouterState& r) {
  return r.PackageGeneration > 0 && c.PackageGeneration > 0 && r.PackageGeneration == c.PackageGeneration;
}
bool ManagerMatch(const Config& c, const state::RouterState& r) {
  return r.ManagerPID == c.ManagerIdentity.PID && r.ManagerProcessStartedAt == c.ManagerIdentity.StartedAt &&
         r.ManagerProcessExecutable == c.ManagerIdentity.Executable;
}

}  // namespace

// Genuine only with no error: a validator that could not examine the router does not vouch for it.
bool Manager::routerGenuine(const state::RouterState& r) const {
  process::Validation v = deps_.Validate(RouterIdentity(r), r.BinaryPath);
  return v.status == process::Status::kGenuine && !v.error;
}

bool Manager::previousManagerAbsent(const state::RouterState& r) const {
  process::Identity m = ManagerIdentityOf(r);
  // An incomplete identity cannot prove the old manager is gone, so the OS is not asked. An
  // examination error also yields false.
  if (!m.Complete()) return false;
  process::Validation v = deps_.Validate(m, m.Executable);
  return v.status == process::Status::kAbsent && !v.error;
}

bool Manager::supportedLegacySource(const state::RouterState& r) const {
  // A legacy record has neither a generation nor an installation ID, so correlation rests on
  // protocol version "1" or "3" and on complete router and manager identities.
  return r.PackageGeneration == 0 && r.InstallationID.empty() &&
         (r.ManagementProtocolVersion == "1" || r.ManagementProtocolVersion == "3") && RouterIdentity(r).Complete() &&
         ManagerIdentityOf(r).Complete();
}

bool Manager::correlatedInstallation(const state::RouterState& r) const {
  // A record with no installation ID counts only as a supported legacy source. With an ID, it
  // needs a positive generation and an ID equal to the configured one.
  if (r.InstallationID.empty()) return supportedLegacySource(r);
  return r.PackageGeneration > 0 && InstallationMatch(config_, r);
}

bool Manager::currentOwned(const state::RouterState& r) const {
  // Pure field comparison with no OS calls: the record must name this manager, session,
  // installation, build and generation.
  return r.Owner == protocol::kOwnerDesktop && RouterIdentity(r).Complete() && r.DesktopSessionID == config_.SessionID &&
         ManagerMatch(config_, r) && InstallationMatch(config_, r) && BuildMatch(config_, r) &&
         GenerationCompatible(config_, r);
}

bool Manager::reclaimable(const state::RouterState& r) const {
  // The OS checks come last, so a record that fails a cheap field test never triggers validation.
  return r.Owner == protocol::kOwnerDesktop && CompleteDesktopRecord(r) && InstallationMatch(config_, r) &&
         BuildMatch(config_, r) && GenerationCompatible(config_, r) && previousManagerAbsent(r) && routerGenuine(r);
}

bool Manager::migratable(const state::RouterState& r) const {
  // BinaryPath is required because routerGenuine validates the router against it.
  if (r.Owner != protocol::kOwnerDesktop || !RouterIdentity(r).Complete() || r.BinaryPath.empty()) return false;
  if (!correlatedInstallation(r)) return false;
  // A record of this build, generation and installation is current, not legacy.
  if (BuildMatch(config_, r) && GenerationCompatible(config_, r) && !r.InstallationID.empty()) return false;
  // As with reclaim, takeover needs the recorded manager gone and the router still the recorded
  // process.
  return previousManagerAbsent(r) && routerGenuine(r);
}

bool Manager::legacyStopAllowed(const state::RouterState& r) const {
  // Unlike reclaim or migration, no build or generation match is needed, only correlation and the
  // two OS checks.
  return correlatedInstallation(r) && RouterIdentity(r).Complete() && previousManagerAbsent(r) && routerGenuine(r);
}

// --- Reclaim: a replacement manager of the same installation takes over ---

ReclaimOutcome Manager::Reclaim() {
  // Serializes with the other lifecycle operations that take operationMu_.
  std::lock_guard<std::mutex> op(operationMu_);
  if (!config_.ManagerIdentity.Complete() || config_.SessionID.empty()) {
    return {{}, lifecycle::Error::New(kCodeInvalidParams, "complete replacement manager identity is required")};
  }
  // A truthy result from acquireLock ends the call with kCodeRouterAlreadyRunning, before the
  // state file is read.
  if (acquireLock()) {
    return {{}, lifecycle::Error::New(kCodeRouterAlreadyRunning, "previous manager still owns the lock")};
  }
  auto record = deps_.ReadState(config_.DesktopStatePath);
  if (!record.ok()) {
    // The lock is dropped on each failure path, so a failed reclaim leaves it free.
    releaseLock();
    return {{}, lifecycle::Error::New(kCodeRouterStateStale, "desktop state cannot be reclaimed")};
  }
  ReclaimOutcome out = reclaimLocked(*record);
  // Released also when this manager held the lock before the call.
  if (out.Err) releaseLock();
  return out;
}

ReclaimOutcome Manager::reclaimLocked(const state::RouterState& r) {
  if (reclaimable(r)) {
    // Only the manager, session, installation and generation fields change; the router PID, start
    // time, executable and log path stay as recorded.
    state::RouterState next = r;
    next.DesktopSessionID = config_.SessionID;
    next.ManagerPID = config_.ManagerIdentity.PID;
    next.ManagerProcessStartedAt = config_.ManagerIdentity.StartedAt;
    next.ManagerProcessExecutable = config_.ManagerIdentity.Executable;
    next.ManagerVersion = config_.ManagerVersion;
    next.InstallationID = config_.InstallationID;
    next.PackageGeneration = config_.PackageGeneration;
    // A truthy WriteState result counts as failure, and the log and owned set are updated only
    // after a successful write.
    if (deps_.WriteState(config_.DesktopStatePath, next)) {
      return {{}, lifecycle::Error::New(kCodeRouterStartFailed, "cannot persist reclaimed ownership")};
    }
    setLatestLog(next.LogPath, newBoundedOutput(config_.RecentOutputBytes));
    recordLatest(config_.DesktopLogPath, next.LogPath);
    // Adding the router to owned_ lets occupant checks recognise it even if the state file later
    // vanishes.
    owned_->Add(RouterIdentity(next));
    return {next, std::nullopt};
  }
  // For a record that passes the field checks, the error code tells a previous manager that is not
  // shown absent (kCodeRouterAlreadyRunning, which also covers a validation error) apart from a
  // router that failed its own checks (kCodeRouterStateStale).
  if (r.Owner == protocol::kOwnerDesktop && CompleteDesktopRecord(r) && InstallationMatch(config_, r)) {
    process::Identity m = ManagerIdentityOf(r);
    process::Validation v = deps_.Validate(m, m.Executable);
    if (v.status != process::Status::kAbsent || v.error) {
      return {{}, lifecycle::Error::New(kCodeRouterAlreadyRunning, "previous manager identity is not absent")};
    }
    return {{}, lifecycle::Error::New(kCodeRouterStateStale, "router identity cannot be reclaimed")};
  }
  return {{}, lifecycle::Error::New(kCodeRouterStateStale, "desktop state cannot be reclaimed")};
}

}  // namespace korvex::lifecycle
