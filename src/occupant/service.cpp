/*
 * Runs the two-step occupant recovery: New fills each absent dependency except Discover with a
 * native or platform default, and Inspect and ForceTerminate share the single pending token record
 * under mu_. Inspect drops any pending record, requires discovery to call the occupant unknown,
 * inspects the configured address and classifies the target; when termination is allowed it stores
 * a random token with its expiry and the inspected target. ForceTerminate takes that record out,
 * checks the token, reserves ReleaseTimeout from the caller's deadline, reruns discovery, then
 * re-checks, kills and waits by the recorded mode. Both calls hold mu_ throughout, so a second
 * caller waits, release wait included.
 */
#include "occupant/service.h"

#include <utility>

#include "base/base64.h"
#include "occupant/errors.h"
#include "occupant/native.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace korvex::occupant {

namespace {

using namespace std::chrono_literals;

// Connect time-out of the default Dial; a connect that is refused or times out counts as the port
// being free in WaitReleased.
constexpr Clock::duration kDialTimeout = 50ms;

// Releases a derived context on every way out.
struct Release {
  // May stay empty, as for discovery's context when there is no deadline, so the destructor tests
  // it before calling.
  CancelFunc cancel;
  ~Release() {
    if (cancel) cancel();
  }
};

// Compares only the socket-level identity; the process itself is compared by SameProcess, and
// callers require both to match.
bool SameOccupant(const Identity& a, const Identity& b) {
  return a.ListenAddr == b.ListenAddr && a.Network == b.Network && a.SocketID == b.SocketID && a.UserID == b.UserID;
}

}  // namespace

// Zero or negative durations become the defaults, so ReleaseTimeout 0 gives 2 s. Discover is left
// as given: without it RequireUnknown refuses every call and no token is ever issued.
std::shared_ptr<Service> Service::New(Config config, Dependencies deps) {
  if (config.ReleaseTimeout <= Clock::duration::zero()) config.ReleaseTimeout = 2s;
  if (config.PollInterval <= Clock::duration::zero()) config.PollInterval = 50ms;
  if (!deps.Inspect) deps.Inspect = InspectNative;
  if (!deps.SupportsPIDOnly) deps.SupportsPIDOnly = SupportsPIDOnlyNative;
  if (!deps.InspectPIDOwner) deps.InspectPIDOwner = InspectPIDOwnerNative;
  if (!deps.SignalPID) deps.SignalPID = SignalPIDNative;
  if (!deps.CurrentUser) deps.CurrentUser = CurrentUserNative;
  if (!deps.SameProcess) deps.SameProcess = process::SameIdentity;
  if (!deps.Validate) deps.Validate = process::Validate;
  if (!deps.Signal) deps.Signal = process::SignalIdentity;
  if (!deps.Dial) {
    // Ignores the network argument and only reports whether a TCP connect succeeded; the
    // connection is closed at once.
    deps.Dial = [](const ContextPtr& ctx, std::string_view, std::string_view address) {
      Result<std::unique_ptr<platform::Conn>> conn = platform::DialTCP(ctx, address, kDialTimeout);
      if (!conn.ok()) return conn.error();
      (*conn)->Close();
      return Error();
    };
  }
  if (!deps.Random) deps.Random = platform::RandomBytes;
  if (!deps.Now) deps.Now = [] { return std::chrono::system_clock::now(); };
  if (!deps.Sleep) {
    deps.Sleep = [](const ContextPtr& ctx, Clock::duration d) -> Error {
      // SleepFor returns false when the context ends first; the context's error, or ErrCanceled
      // when it has none, is returned so a non-empty error always ends the caller's polling loop.
      if (!ctx->SleepFor(d)) return ctx->Err() ? ctx->Err() : ErrCanceled;
      return Error();
    };
  }
  return std::shared_ptr<Service>(new Service(std::move(config), std::move(deps)));
}

// Discovery runs under `discover`; whether the caller's time ran out is
// judged by `live`.
Error Service::RequireUnknown(const ContextPtr& live, const ContextPtr& discover) const {
  // Without discovery nothing can be shown to be an unknown occupant, so nothing proceeds.
  if (!deps_.Discover) return ErrOccupantIdentityUnavailable;
  const discovery::Result r = deps_.Discover(discover);
  // Checked after discovery: in ForceTerminate discovery runs under a shorter context, and only
  // the caller's own context ending overrides whatever discovery reported.
  if (live->Done()) return ErrOccupantIdentityUnavailable;
  if (r.Classification == discovery::kUnknownOccupant) return Error();
  // Every classification other than unknown occupant or absent, such as a desktop-owned or
  // compatible router, is reported as protected.
  if (r.Classification == discovery::kAbsent) return ErrOccupantNotFound;
  return ErrOccupantProtected;
}

bool Service::IsProtectedPID(std::int64_t pid) const {
  // Non-positive PIDs never count as protected here, so a DesktopPID of 0 matches nothing.
  if (pid <= 0) return false;
  if (pid == config_.DesktopPID || pid == config_.ManagerIdentity.PID) return true;
  return config_.IsProtectedPID ? config_.IsProtectedPID(pid) : false;
}

bool Service::IsProtectedTarget(const Target& t) const {
  // The target's PID is checked in every mode; the process identity and the IsProtected callback
  // only for verified targets, which alone carry one.
  if (t.BlockReason == kReasonProtected || IsProtectedPID(t.PID)) return true;
  if (t.Mode != kModeVerified) return false;
  return IsProtectedPID(t.Identity.Process.PID) || (config_.IsProtected && config_.IsProtected(t.Identity));
}

bool Service::Consistent(const Target& t) const {
  const Identity& id = t.Identity;
  // True only for a verified identity with every field filled, on the configured address over TCP4
  // and naming the target's own PID.
  return t.Mode == kModeVerified && id.ListenAddr == config_.ListenAddr && id.Network == kNetworkTCP4 &&
         !id.SocketID.empty() && id.Process.PID > 0 && id.Process.PID == t.PID && !id.Process.StartedAt.empty() &&
         !id.Process.Executable.empty() && !id.UserID.empty() && t.ListenAddr == id.ListenAddr;
}

// The order of the checks is the rule order: protection, inconsistent verified identity, unknown
// or other current user, dropped supervisor, supervisor, block reason, then mode. Every outcome
// except termination clears the supervisor unless the reason is service_managed.
Result<Classification> Service::Classify(const Target& target) const {
  Classification c;
  Inspection& in = c.Inspection;
  std::optional<Supervisor> supervisor = target.Supervisor;
  // A supervisor that fails ValidSupervisor is removed and, unless an earlier rule decides, yields
  // identity unavailable at the dropped check below.
  const bool dropped = supervisor.has_value() && !ValidSupervisor(supervisor);
  if (dropped) supervisor.reset();
  in.PID = target.PID;
  in.VerificationMode = target.Mode;
  in.ListenAddr = target.ListenAddr;
  in.Supervisor = supervisor;
  const bool consistent = Consistent(target);
  // The name and executable are filled only for a consistent identity; the different-user outcomes
  // clear them again.
  if (consistent) {
    in.ProcessName = ProcessName(target.Identity.Process.Executable);
    in.Executable = target.Identity.Process.Executable;
  }
  // Records the recovery and returns a copy of c with TerminationAllowed still false.
  auto decide = [&](const char* action, const char* reason) {
    in.Recovery = Recovery{action, reason};
    return c;
  };
  auto strip_process = [&] {
    in.ProcessName.clear();
    in.Executable.clear();
  };

  if (IsProtectedTarget(target)) {
    in.Supervisor.reset();
    return decide(kActionUnavailable, kReasonProtected);
  }
  if (target.Mode == kModeVerified && !consistent) {
    in.Supervisor.reset();
    return decide(kActionUnavailable, kReasonIdentityUnavailable);
  }
  // The current user is looked up only for a consistent identity; an error or an empty name makes
  // the identity unavailable.
  if (consistent) {
    Result<std::string> user = deps_.CurrentUser();
    if (!user.ok() || user->empty()) {
      in.Supervisor.reset();
      return decide(kActionUnavailable, kReasonIdentityUnavailable);
    }
    if (*user != target.Identity.UserID) {
      in.Supervisor.reset();
      strip_process();
      return decide(kActionManualStop, kReasonDifferentUser);
    }
  }
  if (dropped) return decide(kActionUnavailable, kReasonIdentityUnavailable);
  if (in.Supervisor) return decide(kActionManualStop, kReasonServiceManaged);
  // Each known block reason maps to its recovery; an unknown one is an error rather than a
  // classification.
  if (!target.BlockReason.empty()) {
    const std::string& r = target.BlockReason;
    if (r == kReasonDifferentUser) {
      strip_process();
      return decide(kActionManualStop, kReasonDifferentUser);
    }
    if (r == kReasonServiceManaged) return decide(kActionManualStop, kReasonServiceManaged);
    if (r == kReasonInsufficientPrivilege) return decide(kActionManualStop, kReasonInsufficientPrivilege);
    if (r == kReasonProtected) return decide(kActionUnavailable, kReasonProtected);
    if (r == kReasonIdentityUnavailable) return decide(kActionUnavailable, kReasonIdentityUnavailable);
    return ErrOccupantIdentityUnavailable;
  }
  if (target.Mode == kModePIDOnly) {
    // PID-only termination needs every PID-only dependency, the target on the configured address
    // and a positive PID; PID 0 or another address gives unavailable.
    const bool allowed = deps_.SupportsPIDOnly && deps_.SupportsPIDOnly() && deps_.InspectPIDOwner &&
                         deps_.SignalPID && target.ListenAddr == config_.ListenAddr && target.PID > 0;
    if (!allowed) return decide(kActionUnavailable, kReasonIdentityUnavailable);
    c.TerminationAllowed = true;
    return c;
  }
  // A verified target reaching here is consistent and of this user, since the earlier rules
  // returned otherwise.
  if (target.Mode == kModeVerified) {
    c.TerminationAllowed = true;
    return c;
  }
  return decide(kActionUnavailable, kReasonIdentityUnavailable);
}

Result<Inspection> Service::Inspect(const ContextPtr& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared before anything can fail, so even a failed inspection invalidates an older token.
  pending_.reset();
  KORVEX_TRY(RequireUnknown(ctx, ctx));
  KORVEX_ASSIGN_OR_RETURN(Target target, deps_.Inspect(ctx, config_.ListenAddr));
  KORVEX_ASSIGN_OR_RETURN(Classification c, Classify(target));
  if (!c.TerminationAllowed) return std::move(c.Inspection);

  Result<std::string> random = deps_.Random(kTokenBytes);
  // Exactly kTokenBytes are required; 31 bytes give identity unavailable and no token. The 32
  // bytes encode to 43 characters without padding.
  if (!random.ok() || random->size() != kTokenBytes) return ErrOccupantIdentityUnavailable;
  // The record keeps the inspected target, against which ForceTerminate judges the holder it finds
  // later.
  TokenRecord record{base64::Encode(*random, base64::kRawUrl), deps_.Now() + kTokenLifetime, std::move(target)};
  c.Inspection.Recovery = Recovery{kActionForceTerminate, ""};
  c.Inspection.ConfirmationToken = record.value;
  c.Inspection.ExpiresAt = record.expires_at;
  pending_ = std::move(record);
  return std::move(c.Inspection);
}

Result<TerminationResult> Service::ForceTerminate(const ContextPtr& ctx, std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  // Moved out and cleared before any check, so every attempt, right or wrong, consumes the token.
  std::optional<TokenRecord> record = std::move(pending_);
  pending_.reset();
  if (!record || token.empty() || !platform::ConstantTimeEqual(token, record->value) ||
      !(deps_.Now() < record->expires_at)) {
    return ErrConfirmationExpired;
  }

  // The checks and the kill run under the caller's deadline less the
  // release wait, so that the wait always has its full time.
  Release reserved_release;
  ContextPtr reserved;
  if (std::optional<Clock::time_point> deadline = ctx->Deadline()) {
    // With a 10 s deadline and ReleaseTimeout 300 ms, the checks and the kill must finish 9.7 s
    // from now, leaving the wait its 300 ms. Without a deadline the checks get a cancellable child
    // with no limit.
    std::tie(reserved, reserved_release.cancel) = WithDeadline(ctx, *deadline - config_.ReleaseTimeout);
  } else {
    std::tie(reserved, reserved_release.cancel) = WithCancel(ctx);
  }

  // Discovery gets a quarter of what is reserved: an occupant that accepts
  // connections but never answers holds its version request to the end of
  // discovery's time, and the identity checks after it, a look at every
  // process's descriptors among them, need the rest on a loaded machine;
  // else the holder that was offered for termination is judged
  // unidentifiable while it runs. A router that answers too late for
  // discovery is still told apart by those checks.
  Release discover_release;
  ContextPtr discover = reserved;
  if (std::optional<Clock::duration> left = reserved->Remaining()) {
    // Remaining has a value only with a deadline; 9.7 s reserved gives discovery 2.425 s.
    // Otherwise discovery shares the reserved context.
    std::tie(discover, discover_release.cancel) = WithTimeout(reserved, *left / 4);
  }
  if (Error err = RequireUnknown(reserved, discover)) {
    // For a PID-only record, an absent occupant is reported as changed; a verified record reports
    // not found.
    if (record->target.Mode == kModePIDOnly && err.Is(ErrOccupantNotFound)) return ErrOccupantChanged;
    return err;
  }
  // Discovery's context is released now instead of at return, as nothing after this uses it.
  if (discover_release.cancel) discover_release.cancel();
  discover_release.cancel = nullptr;

  // The recorded mode chooses the path; checks run under reserved, the release wait under the
  // caller's context.
  if (record->target.Mode == kModePIDOnly) return ForceTerminatePIDOnly(ctx, reserved, record->target);
  if (record->target.Mode == kModeVerified) return ForceTerminateVerified(ctx, reserved, record->target);
  return ErrOccupantChanged;
}

Result<Target> Service::InspectVerifiedEligible(const ContextPtr& ctx) const {
  Result<Target> found = deps_.Inspect(ctx, config_.ListenAddr);
  if (!found.ok()) {
    // No holder now means the offered one has gone, reported as changed rather than not found.
    if (found.error().Is(ErrOccupantNotFound)) return ErrOccupantChanged;
    return found.error();
  }
  const Target& t = *found;
  if (t.Mode != kModeVerified) return ErrOccupantChanged;
  if (t.Supervisor) return ErrOccupantChanged;
  if (t.BlockReason == kReasonProtected) return ErrOccupantProtected;
  // Insufficient privilege passes here so that ForceTerminateVerified can first confirm the same
  // process and then report permission denied.
  if (!t.BlockReason.empty() && t.BlockReason != kReasonInsufficientPrivilege) return ErrOccupantChanged;
  if (!Consistent(t)) return ErrOccupantIdentityUnavailable;
  Result<std::string> user = deps_.CurrentUser();
  if (!user.ok() || user->empty()) return ErrOccupantIdentityUnavailable;
  if (*user != t.Identity.UserID) return ErrOccupantNotOwned;
  // The state files are read again too: a router recorded since the
  // inspection is never terminated.
  if (IsProtectedPID(t.Identity.Process.PID) || (config_.IsProtected && config_.IsProtected(t.Identity))) {
    return ErrOccupantProtected;
  }
  return found;
}

Result<TerminationResult> Service::ForceTerminateVerified(const ContextPtr& caller, const ContextPtr& reserved,
                                                          const Target& inspected) {
  // Order: eligibility, same socket identity and same process, privilege, genuine executable, then
  // the kill; a process restarted under the same PID fails at the sameness check.
  KORVEX_ASSIGN_OR_RETURN(Target now, InspectVerifiedEligible(reserved));
  Result<bool> same = deps_.SameProcess(inspected.Identity.Process, now.Identity.Process);
  if (!SameOccupant(inspected.Identity, now.Identity) || !same.ok() || !*same) return ErrOccupantChanged;
  if (now.BlockReason == kReasonInsufficientPrivilege) return ErrOccupantPermissionDenied;
  const process::Validation v = deps_.Validate(now.Identity.Process, now.Identity.Process.Executable);
  if (v.status != process::Status::kGenuine || v.error) return ErrOccupantChanged;
  if (Error err = deps_.Signal(now.Identity.Process, process::ProcessSignal::kKill)) {
    // A process that is gone or no longer matches is reported as changed; permission errors become
    // permission denied; anything else is a failed termination.
    if (err.Is(process::ErrIdentityMismatch) || err.Is(process::ErrProcessNotFound)) return ErrOccupantChanged;
    if (platform::IsPermission(err) || err.Is(ErrOccupantPermissionDenied)) return ErrOccupantPermissionDenied;
    return ErrOccupantTerminationFailed;
  }
  // Waits under the caller's context, which still holds the ReleaseTimeout reserved above.
  KORVEX_TRY(WaitReleased(caller, now));
  return TerminationResult{};
}

// Each round: a stale identity means the PID now belongs to another process; once the process is
// absent, a failed connect means released, and a holder found still accepting must be the same
// occupant or the result is changed. A genuine process, or a failed holder lookup, keeps polling
// until Sleep reports the time is up.
Error Service::WaitReleased(const ContextPtr& caller, const Target& terminated) const {
  auto [wait, cancel] = WithTimeout(caller, config_.ReleaseTimeout);
  Release release{cancel};
  const process::Identity& id = terminated.Identity.Process;
  for (;;) {
    const process::Validation v = deps_.Validate(id, id.Executable);
    if (v.status == process::Status::kStale) return ErrOccupantChanged;
    if (v.status == process::Status::kAbsent) {
      if (deps_.Dial(wait, kNetworkTCP4, config_.ListenAddr)) return Error();
      Result<Target> holder = deps_.Inspect(wait, config_.ListenAddr);
      if (holder.ok()) {
        Result<bool> same = deps_.SameProcess(id, holder->Identity.Process);
        if (!SameOccupant(terminated.Identity, holder->Identity) || !same.ok() || !*same) return ErrOccupantChanged;
      }
    }
    if (deps_.Sleep(wait, config_.PollInterval)) break;
  }
  // After the wait: a stale identity is changed, a surviving process a failed termination, and an
  // absent process whose port still accepts a release time-out.
  const process::Validation last = deps_.Validate(id, id.Executable);
  if (last.status == process::Status::kStale) return ErrOccupantChanged;
  if (last.status == process::Status::kGenuine) return ErrOccupantTerminationFailed;
  return ErrPortReleaseTimeout;
}

Result<TerminationResult> Service::ForceTerminatePIDOnly(const ContextPtr& caller, const ContextPtr& reserved,
                                                         const Target& inspected) {
  Result<std::int64_t> pid = deps_.InspectPIDOwner(reserved, inspected.ListenAddr);
  // A failed lookup or a different owner PID both mean the offered holder is not there any more.
  if (!pid.ok() || *pid != inspected.PID) return ErrOccupantChanged;
  if (IsProtectedPID(*pid)) return ErrOccupantProtected;
  // Checked just before the signal, so a caller whose checks ran out of reserved time kills
  // nothing.
  if (reserved->Done()) return ErrOccupantChanged;
  if (Error err = deps_.SignalPID(*pid)) {
    if (err.Is(process::ErrProcessNotFound)) return ErrOccupantChanged;
    if (platform::IsPermission(err) || err.Is(ErrOccupantPermissionDenied)) return ErrOccupantPermissionDenied;
    return ErrOccupantTerminationFailed;
  }
  KORVEX_TRY(WaitPIDReleased(caller, inspected));
  return TerminationResult{};
}

Error Service::WaitPIDReleased(const ContextPtr& caller, const Target& terminated) const {
  {
    auto [wait, cancel] = WithTimeout(caller, config_.ReleaseTimeout);
    Release release{cancel};
    for (;;) {
      Result<std::int64_t> pid = deps_.InspectPIDOwner(wait, terminated.ListenAddr);
      // No owner means released; any other lookup error or another PID is reported as changed, and
      // the same PID keeps polling.
      if (!pid.ok()) return pid.error().Is(ErrOccupantNotFound) ? Error() : ErrOccupantChanged;
      if (*pid != terminated.PID) return ErrOccupantChanged;
      if (deps_.Sleep(wait, config_.PollInterval)) break;
    }
  }
  // One last look that neither the caller's cancellation nor its deadline
  // cuts short.
  auto [last, cancel] = WithTimeout(Background(), config_.PollInterval);
  Release release{cancel};
  Result<std::int64_t> pid = deps_.InspectPIDOwner(last, terminated.ListenAddr);
  if (!pid.ok()) return pid.error().Is(ErrOccupantNotFound) ? Error() : ErrOccupantChanged;
  if (*pid != terminated.PID) return ErrOccupantChanged;
  // The terminated PID still owns the address after the full wait.
  return ErrPortReleaseTimeout;
}

}  // namespace korvex::occupant
