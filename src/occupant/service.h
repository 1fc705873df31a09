// The port-occupant recovery service: when discovery finds something that
// is not a recognised router on the router's address, Inspect names the
// process and the recovery that is possible, and issues a short-lived,
// single-use confirmation token when termination is; ForceTerminate takes
// the token back, checks that the very same process still holds the
// address and may be terminated, terminates it and waits for the address
// to be released. It never terminates the desktop application, the manager
// itself or a process the protections name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "discovery/discovery.h"
#include "occupant/target.h"
#include "process/process.h"

namespace korvex::occupant {

// Recovery actions.
inline constexpr const char* kActionForceTerminate = "force_terminate";
inline constexpr const char* kActionManualStop = "manual_stop_required";
inline constexpr const char* kActionUnavailable = "unavailable";

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::chrono::seconds kTokenLifetime{30};

struct Config {
  std::string ListenAddr;  // host and port, not a URL
  std::int64_t DesktopPID = 0;
  process::Identity ManagerIdentity;
  // Absent: nothing is protected this way. Both must be quick and never fail.
  std::function<bool(const Identity&)> IsProtected;
  std::function<bool(std::int64_t pid)> IsProtectedPID;
  Clock::duration ReleaseTimeout{};  // default 2 s; also reserved from the caller's deadline
  Clock::duration PollInterval{};    // default 50 ms
};

// The replaceable operations; New fills in every absent one but Discover.
struct Dependencies {
  std::function<discovery::Result(const ContextPtr&)> Discover;
  std::function<Result<Target>(const ContextPtr&, std::string_view listen)> Inspect;
  std::function<bool()> SupportsPIDOnly;
  std::function<Result<std::int64_t>(const ContextPtr&, std::string_view listen)> InspectPIDOwner;
  std::function<Error(std::int64_t pid)> SignalPID;
  std::function<Result<std::string>()> CurrentUser;
  std::function<Result<bool>(const process::Identity&, const process::Identity&)> SameProcess;
  std::function<process::Validation(const process::Identity&, std::string_view expected)> Validate;
  std::function<Error(const process::Identity&, process::ProcessSignal)> Signal;
  // Connects and closes at once; an error when nothing accepts (default:
  // TCP with a 50 ms connect time-out).
  std::function<Error(const ContextPtr&, std::string_view network, std::string_view address)> Dial;
  // n bytes from a cryptographic source.
  std::function<Result<std::string>(std::size_t n)> Random;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Waits for the duration, or until the context ends and then gives its error.
  std::function<Error(const ContextPtr&, Clock::duration)> Sleep;
};

struct Recovery {
  std::string Action;
  std::string Reason;  // empty for "force_terminate" only

  friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct Inspection {
  std::int64_t PID = 0;
  std::string VerificationMode;
  std::string ProcessName;  // only for a consistent identity of this user
  std::string Executable;   // likewise
  std::string ListenAddr;
  occupant::Recovery Recovery;
  std::optional<occupant::Supervisor> Supervisor;  // only with "service_managed"
  std::string ConfirmationToken;         // only with "force_terminate"
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // with the token, UTC
};

struct TerminationResult {
  std::string Termination = "process_terminated";
  std::string PortState = "released";
};

// What classification makes of a target.
struct Classification {
  occupant::Inspection Inspection;
  bool TerminationAllowed = false;
};

class Service {
 public:
  // Fills in the defaults; cannot fail.
  static std::shared_ptr<Service> New(Config config, Dependencies deps);

  // Forgets any pending confirmation first, whatever the outcome.
  Result<Inspection> Inspect(const ContextPtr& ctx);
  // Consumes the pending confirmation before checking the token.
  Result<TerminationResult> ForceTerminate(const ContextPtr& ctx, std::string_view token);

  // The inspection of a target and whether termination may be offered (the
  // first matching rule decides). Exposed for tests.
  Result<Classification> Classify(const Target& target) const;

  const Config& config() const { return config_; }

 private:
  struct TokenRecord {
    std::string value;
    std::chrono::system_clock::time_point expires_at;
    Target target;
  };

  Service(Config config, Dependencies deps) : config_(std::move(config)), deps_(std::move(deps)) {}
  Error RequireUnknown(const ContextPtr& live, const ContextPtr& discover) const;
  bool IsProtectedPID(std::int64_t pid) const;
  bool IsProtectedTarget(const Target& t) const;
  bool Consistent(const Target& t) const;
  Result<Target> InspectVerifiedEligible(const ContextPtr& ctx) const;
  Result<TerminationResult> ForceTerminateVerified(const ContextPtr& caller, const ContextPtr& reserved,
                                                   const Target& inspected);
  Result<TerminationResult> ForceTerminatePIDOnly(const ContextPtr& caller, const ContextPtr& reserved,
                                                  const Target& inspected);
  Error WaitReleased(const ContextPtr& caller, const Target& terminated) const;
  Error WaitPIDReleased(const ContextPtr& caller, const Target& terminated) const;

  Config config_;
  Dependencies deps_;
  std::mutex mu_;
  std::optional<TokenRecord> pending_;
};

}  // namespace korvex::occupant
