/*
 * Classifies whatever holds the router's address. It combines a TCP probe, the "/version" answer,
 * an optional "/health" answer, and two state records, one for a desktop owner and one for a CLI
 * owner. Run reads both records first, then probes the port. A closed port goes to
 * Decider::DecideClosed. An open port is asked for "/version" and the answer goes to DecideOpen;
 * only a record match leads on to the health check and an owned classification. Decider keeps
 * references to Run's config and records, and its three statuses are set only by ComputeStatuses,
 * which Run calls before either Decide method.
 */
#include "discovery/discovery.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "httpclient/url.h"
#include "json/decode.h"
#include "json/tokenizer.h"
#include "metadata/metadata.h"
#include "platform/file.h"

namespace korvex::discovery {

using namespace std::chrono_literals;

// These names bind the members to the "/version" body that GetJSON decodes into.
json::Fields VersionInfo::JsonFields() {
  return {
      json::Field<&VersionInfo::Version>("version"),
      json::Field<&VersionInfo::PID>("pid"),
      json::Field<&VersionInfo::DeploymentID>("deployment_id"),
      json::Field<&VersionInfo::ManagementProtocolVersion>("management_protocol_version"),
  };
}

json::Fields HealthInfo::JsonFields() {
  return {
      json::Field<&HealthInfo::Status>("status"),
      json::Field<&HealthInfo::Upstream>("upstream"),
  };
}

// owner and listen_addr are left out when empty; the other four members are always written.
json::Fields Result::JsonFields() {
  return {
      json::Field<&Result::Classification>("classification"),
      json::Field<&Result::Owner>("owner", json::kOmitEmpty),
      json::Field<&Result::ListenAddr>("listen_addr", json::kOmitEmpty),
      json::Field<&Result::Version>("version"),
      json::Field<&Result::Health>("health"),
      json::Field<&Result::State>("state"),
  };
}

namespace {

// Every body that discovery reads comes from whatever holds the port.
constexpr size_t kMaxBodyBytes = 65536;

using process::Status;
using state::RouterState;

// The same six bytes that std::isspace accepts in the C locale, without consulting a locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// One state file as read on this call.
struct Record {
  RouterState state;
  // Set when ReadState failed. A not-exist error is later treated like missing; any other error
  // makes the record stale.
  Error error;
  bool missing = false;  // an unset path, or a file that does not exist
};

// Turns the records and the "/version" answer into a classification written into a Result. Run
// calls ComputeStatuses after the probe, and after "/version" when the port is open, so the
// process checks reflect the moment of the decision.
class Decider {
 public:
  Decider(const Config& config, const Record& desktop, const Record& cli)
      : c_(config), desktop_(desktop), cli_(cli) {}

  void ComputeStatuses() {
    desktop_status_ = Validate(desktop_);
    // Only a record owned by "desktop" has a manager to check; any other record yields kAbsent
    // here.
    manager_status_ = ValidateManager(desktop_);
    cli_status_ = Validate(cli_);
  }

  // The address is closed.
  void DecideClosed(bool desktop_start, Result* r) const {
    // A stale desktop record, or a genuine desktop whose manager is not genuine, makes the result
    // stale whatever the CLI record says.
    if (StaleDesktop()) {
      r->Classification = kStale;
      return;
    }
    // A stale CLI record decides the result only when this is not a desktop start.
    if (cli_status_ == Status::kStale && !desktop_start) {
      r->Classification = kStale;
      return;
    }
    // Genuine router and manager processes, with a complete desktop record of this deployment and
    // protocol, give degraded on a closed port. The owner and state are reported with it.
    if (desktop_status_ == Status::kGenuine && manager_status_ == Status::kGenuine &&
        CompleteDesktop(desktop_.state) && MetadataMatches(desktop_.state)) {
      r->Classification = kDegraded;
      r->Owner = "desktop";
      r->State = desktop_.state;
      return;
    }
    if (cli_status_ == Status::kGenuine && CompleteCLI(cli_.state) && MetadataMatches(cli_.state)) {
      // A development deployment ID never credits a CLI record, in line with MatchState, so the
      // result is absent.
      if (IsDevelopmentID(c_.DeploymentID)) {
        r->Classification = kAbsent;
        return;
      }
      r->Classification = kDegraded;
      r->Owner = "cli";
      r->State = cli_.state;
      return;
    }
    r->Classification = kAbsent;
  }

  // The address is open and "/version" answered. Returns the owner of the
  // matched record, or "" when the decision is already made.
  std::string DecideOpen(Result* r) const {
    const VersionInfo& v = r->Version;
    // A record matching the answering PID wins first. Run sets the classification afterwards, from
    // the health check.
    if (const Record* matched = MatchState(v)) {
      r->State = matched->state;
      r->Owner = matched == &desktop_ ? "desktop" : "cli";
      return r->Owner;
    }
    // A genuine desktop router for this PID that is not a current orphan is reported as
    // legacy-managed, with the desktop state.
    if (LegacyManaged(v)) {
      r->Classification = kLegacyManaged;
      r->Owner = "desktop";
      r->State = desktop_.state;
      return "";
    }
    // Otherwise the occupant is stale only if it correlates by PID and metadata with a stale
    // record, or with a desktop record whose manager is not genuine. Anything else is an unknown
    // occupant.
    bool stale = (desktop_status_ == Status::kStale && Correlates(v, desktop_)) ||
                 (desktop_status_ == Status::kGenuine && manager_status_ != Status::kGenuine &&
                  Correlates(v, desktop_)) ||
                 (cli_status_ == Status::kStale && Correlates(v, cli_));
    r->Classification = stale ? kStale : kUnknownOccupant;
    return "";
  }

 private:
  Status Validate(const Record& rec) const {
    if (rec.missing) return Status::kAbsent;
    // Only a file that does not exist counts as absent; any other read error is treated as stale.
    if (rec.error) return platform::IsNotExist(rec.error) ? Status::kAbsent : Status::kStale;
    process::Identity id{rec.state.PID, rec.state.ProcessStartedAt, rec.state.ProcessExecutable};
    process::Validation val = c_.ValidateProcess(id, rec.state.BinaryPath);
    // An error from the process check counts as stale.
    return val.error ? Status::kStale : val.status;
  }

  Status ValidateManager(const Record& rec) const {
    if (rec.missing || rec.error || rec.state.Owner != "desktop") return Status::kAbsent;
    process::Identity id{rec.state.ManagerPID, rec.state.ManagerProcessStartedAt, rec.state.ManagerProcessExecutable};
    // The recorded manager executable is both the identity and the expected path, whereas Validate
    // checks against BinaryPath.
    process::Validation val = c_.ValidateProcess(id, rec.state.ManagerProcessExecutable);
    return val.error ? Status::kStale : val.status;
  }

  bool StaleDesktop() const {
    return desktop_status_ == Status::kStale ||
           (desktop_status_ == Status::kGenuine && manager_status_ != Status::kGenuine);
  }

  // Every field a desktop-owned record must carry, manager fields included; any one empty or
  // non-positive makes it incomplete.
  static bool CompleteDesktop(const RouterState& s) {
    return s.Owner == "desktop" && s.PID > 0 && !s.ListenAddr.empty() && !s.BinaryPath.empty() &&
           !s.LogPath.empty() && !s.ProcessStartedAt.empty() && !s.ProcessExecutable.empty() &&
           !s.DesktopSessionID.empty() && s.ManagerPID > 0 && !s.ManagerProcessStartedAt.empty() &&
           !s.ManagerProcessExecutable.empty() && !s.ManagerVersion.empty() && !s.RouterVersion.empty() &&
           !s.DeploymentID.empty() && !s.ManagementProtocolVersion.empty();
  }

  static bool CompleteCLI(const RouterState& s) {
    return s.Owner == "cli" && s.PID > 0 && !s.ListenAddr.empty() && !s.BinaryPath.empty() &&
           !s.ProcessStartedAt.empty() && !s.ProcessExecutable.empty() && !s.RouterVersion.empty() &&
           !s.DeploymentID.empty() && !s.ManagementProtocolVersion.empty();
  }

  static bool CompleteIdentity(const RouterState& s) {
    return s.PID > 0 && !s.ProcessStartedAt.empty() && !s.ProcessExecutable.empty() && !s.BinaryPath.empty();
  }

  bool MetadataMatches(const RouterState& s) const {
    return s.DeploymentID == c_.DeploymentID && s.ManagementProtocolVersion == c_.ManagementProtocolVersion;
  }

  bool CurrentInstallation(const RouterState& s) const {
    // An empty configured installation ID matches nothing, not even a record with an empty one.
    return !c_.InstallationID.empty() && c_.InstallationID == s.InstallationID;
  }

  bool GenerationCompatible(const RouterState& s) const {
    // Generation 0 on either side never matches.
    return s.PackageGeneration > 0 && c_.PackageGeneration > 0 && s.PackageGeneration == c_.PackageGeneration;
  }

  bool CurrentDesktopLineage(const RouterState& s) const {
    return CurrentInstallation(s) && MetadataMatches(s) && GenerationCompatible(s);
  }

  static bool SupportedLegacyLineage(const RouterState& s) {
    // A record that has neither an installation ID nor a generation. It passes only with protocol
    // "1" or "3" and full manager and router identity.
    return s.InstallationID.empty() && s.PackageGeneration == 0 &&
           (s.ManagementProtocolVersion == "1" || s.ManagementProtocolVersion == "3") && s.ManagerPID > 0 &&
           !s.ManagerProcessStartedAt.empty() && !s.ManagerProcessExecutable.empty() && CompleteIdentity(s);
  }

  bool InstallationAllows(const RouterState& s) const {
    // A record with an installation ID needs a generation and this installation; a record without
    // one must pass the legacy test.
    if (s.InstallationID.empty()) return SupportedLegacyLineage(s);
    return s.PackageGeneration > 0 && CurrentInstallation(s);
  }

  bool AddressMatches(const RouterState& s) const {
    return TrimTrailingSlashes(s.ListenAddr) == TrimTrailingSlashes(c_.BaseURL);
  }

  // A record only counts once it was read; a failed read leaves nothing
  // to correlate with.
  bool Correlates(const VersionInfo& v, const Record& rec) const {
    if (rec.missing || rec.error) return false;
    return rec.state.PID > 0 && rec.state.PID == v.PID && v.DeploymentID == c_.DeploymentID &&
           v.ManagementProtocolVersion == c_.ManagementProtocolVersion;
  }

  const Record* MatchState(const VersionInfo& v) const {
    // The answer must carry a positive PID and this deployment and protocol before any record is
    // consulted.
    if (v.PID <= 0 || v.DeploymentID != c_.DeploymentID || v.ManagementProtocolVersion != c_.ManagementProtocolVersion) {
      return nullptr;
    }
    const RouterState& d = desktop_.state;
    // The desktop record is tried first, so it wins when both records name the answering PID.
    if (desktop_status_ == Status::kGenuine && manager_status_ == Status::kGenuine && CompleteDesktop(d) &&
        v.PID == d.PID && CurrentDesktopLineage(d) && MetadataMatches(d) && AddressMatches(d)) {
      return &desktop_;
    }
    const RouterState& c = cli_.state;
    if (!IsDevelopmentID(c_.DeploymentID) && cli_status_ == Status::kGenuine && CompleteCLI(c) && v.PID == c.PID &&
        MetadataMatches(c) && AddressMatches(c)) {
      return &cli_;
    }
    return nullptr;
  }

  bool LegacyManaged(const VersionInfo& v) const {
    const RouterState& d = desktop_.state;
    // Only a genuine desktop record for the answering PID can be legacy-managed.
    if (!(d.Owner == "desktop" && desktop_status_ == Status::kGenuine && v.PID > 0 && v.PID == d.PID)) return false;
    if (!InstallationAllows(d) || !CompleteIdentity(d)) return false;
    // An unset session ID in the config accepts any recorded session.
    bool session_matches = c_.SessionID.empty() || c_.SessionID == d.DesktopSessionID;
    // A current orphan matches this session and lineage and is complete, but its manager is not
    // genuine. It is not legacy-managed, and DecideOpen's stale test then claims it.
    bool current_orphan = session_matches && MetadataMatches(d) && GenerationCompatible(d) && CompleteDesktop(d) &&
                          manager_status_ != Status::kGenuine;
    return !current_orphan;
  }

  // References, not copies: a Decider is usable only while Run's config and records are alive.
  const Config& c_;
  const Record& desktop_;
  const Record& cli_;
  Status desktop_status_ = Status::kAbsent;
  Status manager_status_ = Status::kAbsent;
  Status cli_status_ = Status::kAbsent;
};

Record ReadRecord(const Config& c, const std::string& path) {
  // An empty path is marked missing without a read. Otherwise a failed read keeps its error for
  // Validate and Correlates.
  Record rec;
  if (path.empty()) {
    rec.missing = true;
    return rec;
  }
  auto read = c.ReadState(path);
  if (read.ok()) {
    rec.state = std::move(read).value();
  } else {
    rec.error = read.error();
  }
  return rec;
}

// What a caller still has to do once a step of discovery has run out: the
// step's own return (a socket wait ends a few milliseconds past its
// deadline), the process checks of the classification and the handler's
// answer. On Linux and under Wine that took under 10 ms, and under 25 ms
// with two cores kept busy; 100 ms covers it with room to spare and leaves
// "/version" some 900 ms of a one-second request.
constexpr Clock::duration kAnswerReserve = 100ms;

// The longest a step may wait under the caller's deadline: its own limit,
// but never into the time the caller needs to answer. A peer that accepts
// and never answers would otherwise take the whole of a one-second status
// request. A caller with less than four reserves left keeps back a quarter,
// so that a step still gets most of what remains.
Clock::duration WithinCaller(const ContextPtr& ctx, Clock::duration limit) {
  std::optional<Clock::duration> left = ctx->Remaining();
  // Without a caller deadline the step's own limit applies unchanged.
  if (!left) return limit;
  // With 1 s left, 100 ms is reserved and at most 900 ms allowed. With 200 ms left, a quarter (50
  // ms) is reserved and 150 ms allowed.
  const Clock::duration reserve = std::min<Clock::duration>(kAnswerReserve, *left / 4);
  return std::min(limit, *left - reserve);
}

// GET base URL + path under its own time-out; 200 and one JSON value
// decoded leniently into *out (what follows that value is not examined).
template <class T>
Error GetJSON(const Config& c, const ContextPtr& ctx, std::string_view path, T* out, Clock::duration timeout) {
  // The request context derives from the caller's, so cancelling the caller also ends the request.
  auto [run, cancel] = WithTimeout(ctx, WithinCaller(ctx, timeout));
  // Cancels the derived context on every return path.
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};
  std::string url = std::string(TrimTrailingSlashes(c.BaseURL)) + std::string(path);
  auto resp = c.HTTPClient->Get(run, url);
  if (!resp.ok()) return resp.error();
  // Any status other than 200 is an error, whatever the body holds.
  if (resp->status != 200) return Error::New("endpoint returned HTTP " + std::to_string(resp->status));
  json::Tokenizer tz(resp->body);
  // Unknown members are skipped rather than refused.
  return json::DecodeNext(tz, out, json::UnknownMembers::kIgnore);
}

}  // namespace

// Surrounding space and ASCII case are ignored: " Dev ", "UNKNOWN" and "" are all development IDs.
bool IsDevelopmentID(std::string_view id) {
  while (!id.empty() && IsSpace(id.front())) id.remove_prefix(1);
  while (!id.empty() && IsSpace(id.back())) id.remove_suffix(1);
  std::string lower;
  for (char ch : id) lower.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  return lower.empty() || lower == "dev" || lower == "unknown";
}

Discoverer Discoverer::New(Config config) {
  // Fills every unset option with its default, so Run can call each hook and use each timeout
  // without checking it.
  if (config.BaseURL.empty()) config.BaseURL = kDefaultBaseURL;
  if (config.DeploymentID.empty()) config.DeploymentID = std::string(metadata::DeploymentID());
  if (config.ManagementProtocolVersion.empty()) {
    config.ManagementProtocolVersion = std::string(metadata::kManagementProtocolVersion);
  }
  // Zero or negative timeouts are replaced, not only unset ones.
  if (config.PortTimeout <= Clock::duration::zero()) config.PortTimeout = 250ms;
  if (config.RequestTimeout <= Clock::duration::zero()) config.RequestTimeout = 1s;
  if (config.HealthRequestTimeout <= Clock::duration::zero()) config.HealthRequestTimeout = 11s;
  // The default dialer takes PortTimeout after it has been defaulted above, so these two steps
  // must stay in this order.
  if (!config.DialContext) config.DialContext = httpclient::TCPDialer(config.PortTimeout);
  if (!config.HTTPClient) {
    httpclient::Options options;
    options.max_body_bytes = kMaxBodyBytes;
    config.HTTPClient = httpclient::NewClient(options);
  }
  if (!config.ReadState) config.ReadState = [](const std::string& path) { return state::Read(path); };
  if (!config.ValidateProcess) {
    config.ValidateProcess = [](const process::Identity& id, std::string_view expected) {
      return process::Validate(id, expected);
    };
  }
  return Discoverer(std::move(config));
}

Result Discoverer::Discover(const ContextPtr& ctx) const { return Run(ctx, true, false); }

Result Discoverer::DiscoverStatus(const ContextPtr& ctx) const { return Run(ctx, false, false); }

Result Discoverer::DiscoverStartupStatus(const ContextPtr& ctx, std::string_view owner) const {
  // Only the owner "desktop" turns on the desktop-start rule; any other string behaves like
  // DiscoverStatus.
  return Run(ctx, false, owner == "desktop");
}

Result Discoverer::Run(const ContextPtr& ctx, bool health_check, bool desktop_start) const {
  const Config& c = config_;
  Result r;
  // Callers see unknown occupant at the configured address when Run returns early, such as on a
  // base URL without a host or a failed "/version".
  r.Classification = kUnknownOccupant;
  r.ListenAddr = c.BaseURL;

  // Both files on every call, before anything else.
  Record desktop = ReadRecord(c, c.DesktopStatePath);
  Record cli = ReadRecord(c, c.CLIStatePath);

  auto url = httpclient::ParseURL(c.BaseURL);
  // A base URL that does not parse, or has no host, cannot be probed.
  if (!url.ok() || url->host.empty()) return r;

  bool open = false;
  {
    // The probe, too, leaves the caller the time to answer.
    auto [probe_ctx, cancel] = WithTimeout(ctx, WithinCaller(ctx, c.PortTimeout));
    auto conn = c.DialContext(probe_ctx, "tcp", url->host);
    // The probe context is cancelled as soon as the dial returns. The connection only answers open
    // or closed and is closed at once.
    cancel();
    if (conn.ok()) {
      open = true;
      (*conn)->Close();
    }
  }

  Decider decider(c, desktop, cli);
  if (!open) {
    decider.ComputeStatuses();
    decider.DecideClosed(desktop_start, &r);
    return r;
  }

  // A failed or undecodable "/version" leaves the unknown-occupant result, and the records go
  // unused.
  if (GetJSON(c, ctx, "/version", &r.Version, c.RequestTimeout)) return r;
  decider.ComputeStatuses();
  std::string owner = decider.DecideOpen(&r);
  // An empty owner means DecideOpen already set the classification.
  if (owner.empty()) return r;
  bool healthy = true;
  if (health_check) {
    Error err = GetJSON(c, ctx, "/health", &r.Health, c.HealthRequestTimeout);
    // Health counts only when the request succeeds and its status is exactly "ok"; without a
    // health check a matched router is taken as healthy.
    healthy = !err && r.Health.Status == "ok";
  }
  if (healthy) {
    // A healthy match becomes desktop-owned or external-compatible according to its owner. An
    // unhealthy one is degraded but keeps its Owner and State.
    r.Classification = owner == "desktop" ? kDesktopOwned : kExternalCompatible;
  } else {
    r.Classification = kDegraded;
  }
  return r;
}

}  // namespace korvex::discovery
