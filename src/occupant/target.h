// What an inspection of the router's port finds: the listening process, how
// well it was identified, the services that run in it and why termination
// must not be offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/schema.h"
#include "process/process.h"

namespace korvex::occupant {

// VerificationMode: the full identity below was established, or only the
// PID is known.
inline constexpr const char* kModeVerified = "verified_identity";
inline constexpr const char* kModePIDOnly = "windows_pid_only";

// RecoveryReason: why force termination is not offered.
inline constexpr const char* kReasonProtected = "protected_process";
inline constexpr const char* kReasonIdentityUnavailable = "identity_unavailable";
inline constexpr const char* kReasonDifferentUser = "different_user";
inline constexpr const char* kReasonServiceManaged = "service_managed";
inline constexpr const char* kReasonInsufficientPrivilege = "insufficient_privilege";

// SupervisorKind and SupervisorScope.
inline constexpr const char* kKindWindowsService = "windows_service";
inline constexpr const char* kKindSystemdSystem = "systemd_system";
inline constexpr const char* kKindSystemdUser = "systemd_user";
inline constexpr const char* kScopeSystem = "system";
inline constexpr const char* kScopeUser = "user";

inline constexpr const char* kNetworkTCP4 = "tcp4";

// The services that run in the listening process.
struct Supervisor {
  std::string Kind;                      // "kind"
  std::string Scope;                     // "scope"
  std::vector<std::string> Identifiers;  // "identifiers"

  friend bool operator==(const Supervisor&, const Supervisor&) = default;
  static json::Fields JsonFields();
};

// The occupant's identity: the process identity and the socket it holds.
struct Identity {
  std::string ListenAddr;  // the inspected listen address
  std::string Network;     // always "tcp4", the address held (an IPv6 socket on its mapped form too)
  std::string SocketID;    // "tcp4:<listen address>:<pid>"
  process::Identity Process;
  std::string UserID;  // the owning user (Windows: string SID; POSIX: decimal uid)

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Target {
  std::string Mode;   // kModeVerified or kModePIDOnly
  occupant::Identity Identity;  // filled only in kModeVerified
  std::int64_t PID = 0;
  std::string ListenAddr;  // as the service was configured with it
  std::optional<occupant::Supervisor> Supervisor;
  std::string BlockReason;  // empty, or one of the reasons
};

// "tcp4:<listen address>:<pid>".
std::string SocketID(std::string_view listen_addr, std::int64_t pid);

// Not empty after trimming white space, no control character (C0, DEL or
// C1) and none of '/', '\\', ',' and '"'.
bool ValidWindowsServiceName(std::string_view name);

// At most 255 bytes, ends with suffix and is longer than it; the stem holds
// ASCII letters, digits, ':', '_', '.', '-', "\xHH" escapes and at most one
// '@', never first.
bool ValidSystemdUnit(std::string_view name, std::string_view suffix);

// 1 to 16 identifiers, a known kind and scope pair, every identifier valid
// UTF-8, 1 to 256 bytes, strictly increasing in byte order and valid for
// its kind, and a JSON form (without HTML escaping) of at most 4,096 bytes.
bool ValidSupervisor(const std::optional<Supervisor>& supervisor);

// 1 to 16 names, duplicates dropped and the rest sorted, as a supervisor of
// the kind and scope; nullopt when the result is not valid.
std::optional<Supervisor> NormalizeSupervisorIdentifiers(std::string_view kind, std::string_view scope,
                                                         std::vector<std::string> names);

// The last element of an executable path, with '\\' and '/' both counting
// as separators (records carry Windows paths on every build).
std::string ProcessName(std::string_view executable);

}  // namespace korvex::occupant
