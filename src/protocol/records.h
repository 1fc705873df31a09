// Wire records of the management protocol: the error object and the
// parameter and result records of manager.info, diagnostics.collect and the
// router.* methods. Members are written in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"

namespace korvex::protocol {

using Method = std::string;
using ErrorCode = std::string;

// Shared with the lifecycle, discovery and trusted-router components.
using RouterOwner = std::string;
inline constexpr const char* kOwnerDesktop = "desktop";
inline constexpr const char* kOwnerCLI = "cli";

struct ErrorDetails {
  std::string path;  // a JSON Pointer, may be empty
  std::string rule;  // lower snake case
  static json::Fields JsonFields() {
    return {
        json::Field<&ErrorDetails::path>("path"),
        json::Field<&ErrorDetails::rule>("rule"),
    };
  }
};

// A protocol error as the client sees it: the code, its fixed message and
// optional details (kept only when they pass BoundErrorDetails).
struct Error {
  ErrorCode code;
  std::string message;
  std::optional<ErrorDetails> details;  // omitted when absent
  static json::Fields JsonFields() {
    return {
        json::Field<&Error::code>("code"),
        json::Field<&Error::message>("message"),
        json::Field<&Error::details>("details", json::kOmitEmpty),
    };
  }
};

// Codes of the protocol itself.
inline constexpr const char* kInvalidRequest = "INVALID_REQUEST";
inline constexpr const char* kUnknownMethod = "UNKNOWN_METHOD";
inline constexpr const char* kInvalidParams = "INVALID_PARAMS";
inline constexpr const char* kOperationTimeout = "OPERATION_TIMEOUT";
inline constexpr const char* kModelConfigInvalid = "MODEL_CONFIG_INVALID";

// The protocol's own answers.
Error MalformedRequest();          // INVALID_REQUEST "malformed request"
Error IDAndMethodRequired();       // INVALID_REQUEST "id and method are required"
Error ParamsMustBeValidJSON();     // INVALID_REQUEST "params must be valid JSON"
Error MethodUnavailable();         // INVALID_REQUEST "method is unavailable"
Error MethodDeadlineUnavailable(); // INVALID_REQUEST "method deadline is unavailable"
Error UnknownMethod();             // UNKNOWN_METHOD "unknown method"
Error OperationTimedOut();         // OPERATION_TIMEOUT "operation timed out"
Error InvalidResult();             // INVALID_REQUEST "operation returned an invalid result"
Error RequestTooLarge();           // INVALID_REQUEST "request exceeds size limit"
Error InvalidParams();             // INVALID_PARAMS "invalid method parameters"

// Drops details unless the code is INVALID_PARAMS or MODEL_CONFIG_INVALID,
// the path is empty or starts with "/" and holds at most 1,024 bytes, and
// the rule matches ^[a-z][a-z0-9_]{0,63}$.
Error BoundErrorDetails(Error err);

// --- Parameter records ---

// For the methods without parameters.
struct EmptyParams {
  static json::Fields JsonFields() { return {}; }
};

struct RouterStartParams {
  RouterOwner owner;
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterStartParams::owner>("owner"),
    };
  }
};

struct RouterLogsParams {
  std::optional<std::int64_t> limit;
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterLogsParams::limit>("limit"),
    };
  }
};

struct RouterForceTerminateOccupantParams {
  std::string confirmation_token;
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterForceTerminateOccupantParams::confirmation_token>("confirmation_token"),
    };
  }
};

// --- Result records ---

struct ManagerInfoResult {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string target;
  std::string deployment_id;
  std::string management_protocol_version;
  static json::Fields JsonFields() {
    return {
        json::Field<&ManagerInfoResult::version>("version"),
        json::Field<&ManagerInfoResult::commit>("commit"),
        json::Field<&ManagerInfoResult::build_date>("build_date"),
        json::Field<&ManagerInfoResult::target>("target"),
        json::Field<&ManagerInfoResult::deployment_id>("deployment_id"),
        json::Field<&ManagerInfoResult::management_protocol_version>("management_protocol_version"),
    };
  }
};

struct ManagerFailure {
  std::string stage;
  std::string code;
  static json::Fields JsonFields() {
    return {
        json::Field<&ManagerFailure::stage>("stage"),
        json::Field<&ManagerFailure::code>("code"),
    };
  }
};

struct DiagnosticsResult {
  std::string summary;
  std::string router_state;                       // omitted when empty
  std::optional<ManagerFailure> manager_failure;  // omitted when absent
  static json::Fields JsonFields() {
    return {
        json::Field<&DiagnosticsResult::summary>("summary"),
        json::Field<&DiagnosticsResult::router_state>("router_state", json::kOmitEmpty),
        json::Field<&DiagnosticsResult::manager_failure>("manager_failure", json::kOmitEmpty),
    };
  }
};

struct RouterStatusResult {
  std::string state;
  std::string owner;                     // omitted when empty
  std::string listen_addr;               // omitted when empty
  std::int64_t pid = 0;                  // omitted when 0
  std::string last_error;                // omitted when empty
  std::vector<std::string> recent_logs;  // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterStatusResult::state>("state"),
        json::Field<&RouterStatusResult::owner>("owner", json::kOmitEmpty),
        json::Field<&RouterStatusResult::listen_addr>("listen_addr", json::kOmitEmpty),
        json::Field<&RouterStatusResult::pid>("pid", json::kOmitEmpty),
        json::Field<&RouterStatusResult::last_error>("last_error", json::kOmitEmpty),
        json::Field<&RouterStatusResult::recent_logs>("recent_logs", json::kOmitEmpty),
    };
  }
};

struct RouterHealthResult {
  std::string status;
  std::string checked_at;  // RFC 3339 UTC, up to nine fractional digits (rfc3339::FormatNano)
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterHealthResult::status>("status"),
        json::Field<&RouterHealthResult::checked_at>("checked_at"),
    };
  }
};

struct RouterVersionResult {
  std::string version;
  std::string deployment_id;
  std::string management_protocol_version;
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterVersionResult::version>("version"),
        json::Field<&RouterVersionResult::deployment_id>("deployment_id"),
        json::Field<&RouterVersionResult::management_protocol_version>("management_protocol_version"),
    };
  }
};

struct RouterLogsResult {
  std::vector<std::string> lines;  // always written, [] when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterLogsResult::lines>("lines"),
    };
  }
};

struct RouterOccupantRecovery {
  std::string action;
  std::string reason;  // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterOccupantRecovery::action>("action"),
        json::Field<&RouterOccupantRecovery::reason>("reason", json::kOmitEmpty),
    };
  }
};

struct RouterOccupantSupervisor {
  std::string kind;
  std::string scope;
  std::vector<std::string> identifiers;  // always written
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterOccupantSupervisor::kind>("kind"),
        json::Field<&RouterOccupantSupervisor::scope>("scope"),
        json::Field<&RouterOccupantSupervisor::identifiers>("identifiers"),
    };
  }
};

struct RouterOccupantInspectionResult {
  std::int64_t pid = 0;  // always written
  std::string verification_mode;
  std::string process_name;  // omitted when empty
  std::string executable;    // omitted when empty
  std::string listen_addr;
  RouterOccupantRecovery recovery;
  std::optional<RouterOccupantSupervisor> supervisor;  // omitted when absent
  std::string confirmation_token;                      // omitted when empty
  std::string expires_at;                              // RFC 3339; omitted when absent (empty)
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterOccupantInspectionResult::pid>("pid"),
        json::Field<&RouterOccupantInspectionResult::verification_mode>("verification_mode"),
        json::Field<&RouterOccupantInspectionResult::process_name>("process_name", json::kOmitEmpty),
        json::Field<&RouterOccupantInspectionResult::executable>("executable", json::kOmitEmpty),
        json::Field<&RouterOccupantInspectionResult::listen_addr>("listen_addr"),
        json::Field<&RouterOccupantInspectionResult::recovery>("recovery"),
        json::Field<&RouterOccupantInspectionResult::supervisor>("supervisor", json::kOmitEmpty),
        json::Field<&RouterOccupantInspectionResult::confirmation_token>("confirmation_token", json::kOmitEmpty),
        json::Field<&RouterOccupantInspectionResult::expires_at>("expires_at", json::kOmitEmpty),
    };
  }
};

struct RouterOccupantTerminationResult {
  std::string termination;
  std::string port_state;
  static json::Fields JsonFields() {
    return {
        json::Field<&RouterOccupantTerminationResult::termination>("termination"),
        json::Field<&RouterOccupantTerminationResult::port_state>("port_state"),
    };
  }
};

}  // namespace korvex::protocol
