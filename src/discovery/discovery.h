// Router discovery: what is on the router's address right now, and whose
// is it. Every call re-reads both state files, re-validates the processes
// they name, probes the address and asks the router's "/version" (and, in
// one variant, "/health"); nothing is kept between calls and no call ever
// fails: every failure folds into one of seven classifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "json/schema.h"
#include "process/process.h"
#include "state/router_state.h"

namespace korvex::discovery {

// The seven classifications.
inline constexpr const char* kAbsent = "absent";
inline constexpr const char* kStale = "stale";
inline constexpr const char* kDegraded = "degraded";
inline constexpr const char* kDesktopOwned = "desktop_owned";
inline constexpr const char* kExternalCompatible = "external_compatible";
inline constexpr const char* kLegacyManaged = "legacy_managed";
inline constexpr const char* kUnknownOccupant = "unknown_occupant";

inline constexpr const char* kDefaultBaseURL = "http://127.0.0.1:19099";

// The body of the router's "/version" answer.
struct VersionInfo {
  std::string Version;                    // "version"
  std::int64_t PID = 0;                   // "pid"
  std::string DeploymentID;               // "deployment_id"
  std::string ManagementProtocolVersion;  // "management_protocol_version"

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
  static json::Fields JsonFields();
};

// The body of the router's "/health" answer.
struct HealthInfo {
  std::string Status;    // "status": "ok" when healthy
  std::string Upstream;  // "upstream"

  friend bool operator==(const HealthInfo&, const HealthInfo&) = default;
  static json::Fields JsonFields();
};

// What every discovery call returns.
struct Result {
  std::string Classification;  // "classification": one of the seven
  std::string Owner;           // "owner" (omitted when empty): "desktop", "cli" or empty
  std::string ListenAddr;      // "listen_addr" (omitted when empty): always the base URL
  VersionInfo Version;         // "version"
  HealthInfo Health;           // "health"
  state::RouterState State;    // "state": the matching record, when one matched

  friend bool operator==(const Result&, const Result&) = default;
  static json::Fields JsonFields();
};

using ReadStateFunc = std::function<korvex::Result<state::RouterState>(const std::string& path)>;
using ValidateProcessFunc =
    std::function<process::Validation(const process::Identity& recorded, std::string_view expected)>;

// A text counts as unset when empty, a duration when not positive, an
// operation when absent; New puts the default in place of an unset field.
struct Config {
  std::string BaseURL;           // default "http://127.0.0.1:19099"
  std::string DesktopStatePath;  // unset: the desktop record is missing
  std::string CLIStatePath;      // unset: the CLI record is missing
  std::string DeploymentID;      // default: the build's deployment identifier
  std::string ManagementProtocolVersion;  // default "4"
  std::string SessionID;
  std::string InstallationID;
  std::int64_t PackageGeneration = 0;
  Clock::duration PortTimeout{};           // default 250 ms
  Clock::duration RequestTimeout{};        // "/version", default 1 s
  Clock::duration HealthRequestTimeout{};  // "/health", default 11 s
  // The probe's connect; default: TCP with PortTimeout as its own limit.
  httpclient::Dialer DialContext;
  // Both requests; default: a plain client without time-out of its own and
  // with bodies bounded to 65,536 bytes.
  std::shared_ptr<httpclient::Client> HTTPClient;
  ReadStateFunc ReadState;              // default state::Read
  ValidateProcessFunc ValidateProcess;  // default process::Validate
};

// Immutable once made; any number of calls may run at once.
class Discoverer {
 public:
  // Fills in the defaults; cannot fail.
  static Discoverer New(Config config);

  // With the health check, without the desktop-start rule.
  Result Discover(const ContextPtr& ctx) const;
  // No health check, no desktop-start rule.
  Result DiscoverStatus(const ContextPtr& ctx) const;
  // No health check; the desktop-start rule when owner is exactly "desktop".
  Result DiscoverStartupStatus(const ContextPtr& ctx, std::string_view owner) const;

  const Config& config() const { return config_; }

 private:
  explicit Discoverer(Config config) : config_(std::move(config)) {}
  Result Run(const ContextPtr& ctx, bool health_check, bool desktop_start) const;

  Config config_;
};

// Lower-cased and trimmed of white space: empty, "dev" or "unknown".
bool IsDevelopmentID(std::string_view id);

}  // namespace korvex::discovery
