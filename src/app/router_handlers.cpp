/*
 * Serves the router RPC methods (status, start, legacy migration, stop, health, version and logs).
 * Each one decodes its parameters, asks the discovery callbacks or the lifecycle manager held in
 * deps_, and turns the outcome into a protocol reply or error. latch_ holds on to start-up
 * failures and unexpected exits: start and migration write into it, successful desktop starts
 * clear it, and status and logs read it once the router is absent or stale. Register puts each
 * handler into a dispatch table. Each table entry holds a shared_ptr, so the handlers object lives
 * as long as the table.
 */
#include "app/router_handlers.h"

#include <array>
#include <utility>

#include "app/redaction.h"
#include "app/router_logs.h"
#include "base/rfc3339.h"
#include "platform/file.h"

namespace korvex::app {

namespace {

// Builds a protocol error with no detail payload; the third field is always left empty here.
protocol::Error err(std::string code, std::string message) {
  return protocol::Error{std::move(code), std::move(message), std::nullopt};
}

// Exact string match, so an empty or differently cased owner counts as not desktop.
bool isDesktop(std::string_view owner) { return owner == protocol::kOwnerDesktop; }

// A start or migration failure enters the latch only when a child was
// launched or a start-up stage was reached.
bool latchable(const lifecycle::Error& e) { return e.Launched || !e.Stage.empty(); }

}  // namespace

// A known lifecycle code keeps its code and gets a fixed message. For example, kCodePortOccupied
// yields that code with "router port is occupied". Any unknown code, including an empty one, falls
// back to the start-failed code with a generic message.
protocol::Error mapLifecycleError(std::string_view code) {
  struct Entry {
    std::string_view code;
    const char* message;
  };
  static constexpr std::array<Entry, 11> kTable = {{
      {lifecycle::kCodeInvalidParams, "invalid router lifecycle parameters"},
      {lifecycle::kCodeRouterNotFound, "router was not found"},
      {lifecycle::kCodeRouterAlreadyRunning, "router is already running"},
      {lifecycle::kCodeRouterStartFailed, "router could not be started"},
      {lifecycle::kCodeRouterNotReady, "router did not become ready"},
      {lifecycle::kCodeRouterDegraded, "router upstream is unavailable"},
      {lifecycle::kCodeRouterNotOwned, "router is not owned by this desktop session"},
      {lifecycle::kCodeRouterStateStale, "router state is stale"},
      {lifecycle::kCodeRouterLegacyManaged, "a legacy desktop router requires verified migration"},
      {lifecycle::kCodePortOccupied, "router port is occupied"},
      {lifecycle::kCodeOperationTimeout, "router operation timed out"},
  }};
  // Linear scan; the first entry whose code matches wins.
  for (const Entry& e : kTable) {
    if (e.code == code) return err(std::string(e.code), e.message);
  }
  return err(lifecycle::kCodeRouterStartFailed, "router operation failed");
}

// Returns nullopt when the discovery result can back a reply. with_health picks what must be
// present: health status for the health method, or version data for the version method.
std::optional<protocol::Error> discoveryError(const discovery::Result& r, bool with_health) {
  const std::string& c = r.Classification;
  if (c == discovery::kStale) return err(lifecycle::kCodeRouterStateStale, "router state is stale");
  if (c == discovery::kAbsent) return err(lifecycle::kCodeRouterNotFound, "router was not found");
  if (c == discovery::kDegraded) {
    // Example: a degraded result with with_health false, an empty Version.Version and a
    // State.RouterVersion of "1.2" counts as known, so the version reply is built from the state
    // record.
    bool known = with_health ? !r.Health.Status.empty() : (!r.Version.Version.empty() || !r.State.RouterVersion.empty());
    if (known) return std::nullopt;
    return err(lifecycle::kCodeRouterDegraded, "router endpoint is unavailable");
  }
  if (c == discovery::kDesktopOwned || c == discovery::kExternalCompatible) {
    // Owned or compatible routers pass unless health was asked for and no status came back.
    if (!with_health || !r.Health.Status.empty()) return std::nullopt;
    return err(lifecycle::kCodeRouterDegraded, "router health is unavailable");
  }
  if (c == discovery::kLegacyManaged) {
    return err(lifecycle::kCodeRouterLegacyManaged, "a legacy desktop router is still running");
  }
  // Every other classification, including one not listed here, is reported as an occupied port.
  return err(lifecycle::kCodePortOccupied, "router port is occupied by an unknown process");
}

// A stat error that means "not found" gives SIDECAR_MISSING. Any other stat error, or a path that
// exists but is not a regular file such as a directory, gives SIDECAR_INVALID.
std::optional<protocol::Error> validateSidecar(const std::string& path) {
  Result<platform::FileInfo> info = platform::Stat(path);
  if (!info.ok()) {
    if (platform::IsNotExist(info.error())) return err("SIDECAR_MISSING", "router sidecar is missing");
    return err("SIDECAR_INVALID", "router sidecar is invalid");
  }
  if (!info->IsRegular()) return err("SIDECAR_INVALID", "router sidecar is invalid");
  return std::nullopt;
}

protocol::RouterStatusResult statusFromState(const state::RouterState& record) {
  protocol::RouterStatusResult r;
  // The state is derived only from the owner; last_error stays at its default.
  r.state = isDesktop(record.Owner) ? discovery::kDesktopOwned : discovery::kExternalCompatible;
  r.owner = record.Owner;
  r.listen_addr = record.ListenAddr;
  r.pid = record.PID;
  return r;
}

bool isRunningClassification(std::string_view c) {
  // Degraded still counts as running, so its PID and address are still reported.
  return c == discovery::kDesktopOwned || c == discovery::kExternalCompatible || c == discovery::kDegraded;
}

// The lambda copies deps_.lifecycle after deps_ has been moved in. That is valid only if deps_ is
// declared before latch_ in the class. A null lifecycle gives the latch null exit reports.
RouterHandlers::RouterHandlers(RouterDependencies deps)
    : deps_(std::move(deps)), latch_([lifecycle = deps_.lifecycle]() -> std::shared_ptr<lifecycle::ExitReports> {
        return lifecycle ? lifecycle->UnexpectedExit() : nullptr;
      }) {}

protocol::Reply RouterHandlers::routerStatus(const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  discovery::Result r = deps_.discoverStatus(ctx);
  // Exits are captured first, so a crash since the last call is already visible to failedStatus.
  latch_.captureUnexpectedExits();
  // A latched failure replaces only an absent or stale result; a live router always reports its
  // discovered state.
  if (r.Classification == discovery::kAbsent || r.Classification == discovery::kStale) {
    if (auto failed = latch_.failedStatus()) return protocol::Reply::Ok(std::move(*failed));
  }
  protocol::RouterStatusResult out;
  out.state = r.Classification;
  out.owner = r.Owner;
  out.listen_addr = r.ListenAddr;
  if (isRunningClassification(r.Classification)) {
    out.pid = r.State.PID;
    // The state record's address is used only when discovery supplied none.
    if (out.listen_addr.empty()) out.listen_addr = r.State.ListenAddr;
  }
  if (r.Classification == discovery::kDegraded) out.last_error = "router health is degraded";
  return protocol::Reply::Ok(std::move(out));
}

protocol::Reply RouterHandlers::routerStart(const ContextPtr& ctx, std::string_view params) {
  protocol::RouterStartParams p;
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  // Owner must equal one of the two constants exactly; any other value is rejected before the
  // sidecar is checked.
  if (p.owner != protocol::kOwnerDesktop && p.owner != protocol::kOwnerCLI) {
    return err(protocol::kInvalidParams, "owner must be desktop or cli");
  }
  // Checking the sidecar first means a missing binary never reaches Start.
  if (auto bad = validateSidecar(deps_.routerPath)) return *bad;
  latch_.captureUnexpectedExits();

  lifecycle::StartOutcome started = deps_.lifecycle->Start(ctx, p.owner);
  const bool desktop = isDesktop(p.owner);
  if (started.ok()) {
    // Only desktop starts clear the latch; a successful CLI start leaves any latched failure in
    // place.
    if (desktop) latch_.clearFailureAfterStart(started.State);
    return protocol::Reply::Ok(statusFromState(started.State));
  }
  const lifecycle::Error& failure = *started.Err;

  std::optional<std::string> reclaim_code;
  // A desktop start that finds a router already running or stale tries Reclaim, and a successful
  // reclaim is reported as a normal start.
  if (desktop &&
      (failure.Code == lifecycle::kCodeRouterAlreadyRunning || failure.Code == lifecycle::kCodeRouterStateStale)) {
    lifecycle::ReclaimOutcome reclaimed = deps_.lifecycle->Reclaim();
    if (reclaimed.ok()) {
      latch_.clearFailureAfterStart(reclaimed.State);
      return protocol::Reply::Ok(statusFromState(reclaimed.State));
    }
    // The reclaim code replaces the original in the reply, while the latch still gets the original
    // failure. Example: a start fails as stale and the reclaim fails as not-owned, so the reply
    // carries the not-owned message.
    reclaim_code = reclaimed.Err->Code;
  }
  if (desktop && latchable(failure)) latch_.latchStartupFailure(failure);
  return mapLifecycleError(reclaim_code ? *reclaim_code : failure.Code);
}

protocol::Reply RouterHandlers::routerMigrateLegacy(const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  if (auto bad = validateSidecar(deps_.routerPath)) return *bad;
  latch_.captureUnexpectedExits();
  lifecycle::StartOutcome migrated = deps_.lifecycle->MigrateLegacy(ctx);
  if (migrated.ok()) {
    latch_.clearFailureAfterStart(migrated.State);
    return protocol::Reply::Ok(statusFromState(migrated.State));
  }
  // Unlike start, migration latches failures without checking the owner.
  if (latchable(*migrated.Err)) latch_.latchStartupFailure(*migrated.Err);
  return mapLifecycleError(migrated.Err->Code);
}

protocol::Reply RouterHandlers::routerStop(const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  // On success the reply reports absent directly, without a second discovery.
  if (std::optional<lifecycle::Error> failed = deps_.lifecycle->Stop(ctx)) return mapLifecycleError(failed->Code);
  protocol::RouterStatusResult out;
  out.state = discovery::kAbsent;
  return protocol::Reply::Ok(std::move(out));
}

protocol::Reply RouterHandlers::routerHealth(const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  discovery::Result r = deps_.discoverHealth(ctx);
  // A finished context is reported as a timeout, ahead of any discovery error.
  if (ctx->Done()) return protocol::OperationTimedOut();
  if (auto bad = discoveryError(r, true)) return *bad;
  protocol::RouterHealthResult out;
  out.status = r.Health.Status;
  // deps_.now is an injectable clock; when it is unset the system clock is used.
  out.checked_at = rfc3339::FormatNano(deps_.now ? deps_.now() : std::chrono::system_clock::now());
  return protocol::Reply::Ok(std::move(out));
}

protocol::Reply RouterHandlers::routerVersion(const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  discovery::Result r = deps_.discoverStatus(ctx);
  if (ctx->Done()) return protocol::OperationTimedOut();
  if (auto bad = discoveryError(r, false)) return *bad;
  protocol::RouterVersionResult out;
  // All three from one source, never mixed.
  if (!r.Version.Version.empty()) {
    out.version = r.Version.Version;
    out.deployment_id = r.Version.DeploymentID;
    out.management_protocol_version = r.Version.ManagementProtocolVersion;
  } else {
    out.version = r.State.RouterVersion;
    out.deployment_id = r.State.DeploymentID;
    out.management_protocol_version = r.State.ManagementProtocolVersion;
  }
  return protocol::Reply::Ok(std::move(out));
}

protocol::Reply RouterHandlers::routerLogs(const ContextPtr& ctx, std::string_view params) {
  protocol::RouterLogsParams p;
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  // A missing or zero limit becomes kDefaultLogLines; negative values or values above kMaxLogLines
  // are rejected.
  long long limit = p.limit.value_or(0);
  if (limit < 0 || limit > kMaxLogLines) return err(protocol::kInvalidParams, "limit must be between 1 and 1000");
  if (limit == 0) limit = kDefaultLogLines;

  discovery::Result r = deps_.discoverStatus(ctx);
  const bool running = isRunningClassification(r.Classification);
  // A running router owned by someone other than desktop is foreign. It gets no fallback path and
  // no in-memory lines.
  const bool foreign = running && r.Owner != protocol::kOwnerDesktop;
  const bool gone = r.Classification == discovery::kAbsent || r.Classification == discovery::kStale;

  // The router's own log path is preferred. Otherwise the lifecycle manager's path is used, then
  // the desktop log file.
  std::string path = running ? r.State.LogPath : std::string();
  if (path.empty() && !foreign) {
    path = deps_.lifecycle->LogPath();
    if (path.empty()) path = deps_.paths.DesktopLogFile;
  }

  // A latched failure speaks for a router that is gone; in every other case
  // the lifecycle manager's recent output does.
  std::vector<std::string> memory;
  bool diagnostic_first = false;
  if (!foreign) {
    std::optional<std::vector<std::string>> latched;
    if (gone) {
      latch_.captureUnexpectedExits();
      // failureLogLines sets diagnostic_first, which later tells the merge to keep one line at the
      // front.
      latched = latch_.failureLogLines(limit, &diagnostic_first);
    }
    // Without latched lines, the lifecycle manager's recent output is sanitized and trimmed to the
    // limit.
    memory = latched ? std::move(*latched) : lastLines(sanitizeText(deps_.lifecycle->RecentOutput()), limit);
  }

  protocol::RouterLogsResult out;
  Result<std::vector<std::string>> file = readLogLines(ctx, path, limit);
  // If the file cannot be read, the in-memory lines are returned. With no memory lines, a missing
  // file gives an empty reply and any other read error gives a stale-state error.
  if (!file.ok()) {
    if (!memory.empty()) {
      out.lines = std::move(memory);
    } else if (!isMissingLog(file.error())) {
      return err(lifecycle::kCodeRouterStateStale, "router log is unavailable");
    }
    return protocol::Reply::Ok(std::move(out));
  }
  // The last argument is 1 when a latched diagnostic must lead the merged output, otherwise 0.
  out.lines = mergeLogLines(*file, memory, limit, diagnostic_first ? 1 : 0);
  return protocol::Reply::Ok(std::move(out));
}

void RouterHandlers::Register(const std::shared_ptr<RouterHandlers>& handlers, protocol::HandlerTable& table) {
  using Op = protocol::Reply (RouterHandlers::*)(const ContextPtr&, std::string_view);
  auto bind = [&handlers](Op op) -> protocol::Handler {
    // Each handler copies the shared_ptr, so every table entry keeps the handlers object alive.
    return [handlers, op](const ContextPtr& ctx, std::string_view params) { return ((*handlers).*op)(ctx, params); };
  };
  table[kMethodRouterStatus] = bind(&RouterHandlers::routerStatus);
  table[kMethodRouterStart] = bind(&RouterHandlers::routerStart);
  table[kMethodRouterMigrateLegacy] = bind(&RouterHandlers::routerMigrateLegacy);
  table[kMethodRouterStop] = bind(&RouterHandlers::routerStop);
  table[kMethodRouterHealth] = bind(&RouterHandlers::routerHealth);
  table[kMethodRouterVersion] = bind(&RouterHandlers::routerVersion);
  table[kMethodRouterLogs] = bind(&RouterHandlers::routerLogs);
}

}  // namespace korvex::app
