/*
 * Turns an ErrorCode into its wire text, and into an Error that carries the code as an
 * OperationErrorPayload beside a free-form message. It also reads the code back out. CodeOf relies
 * on Error::As to find the payload in a wrapped chain, so callers may wrap these errors and still
 * recover the code.
 */
#include "agent/core/operation_error.h"

#include <utility>

namespace korvex::agent {

std::string_view CodeText(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone: return "";
    case ErrorCode::kAgentNotFound: return "AGENT_NOT_FOUND";
    case ErrorCode::kAgentNotManaged: return "AGENT_NOT_MANAGED";
    case ErrorCode::kAgentOperationBusy: return "AGENT_OPERATION_BUSY";
    case ErrorCode::kBackupFailed: return "BACKUP_FAILED";
    case ErrorCode::kCodexAuthUnsupported: return "CODEX_AUTH_UNSUPPORTED";
    case ErrorCode::kConfigInvalid: return "CONFIG_INVALID";
    case ErrorCode::kConfigNotWritable: return "CONFIG_NOT_WRITABLE";
    case ErrorCode::kInvalidParams: return "INVALID_PARAMS";
    case ErrorCode::kManagedConfigDrift: return "MANAGED_CONFIG_DRIFT";
    case ErrorCode::kModelCatalogStale: return "MODEL_CATALOG_STALE";
    case ErrorCode::kModelConfigInvalid: return "MODEL_CONFIG_INVALID";
    case ErrorCode::kModelNotAvailable: return "MODEL_NOT_AVAILABLE";
    case ErrorCode::kModelStateInvalid: return "MODEL_STATE_INVALID";
    case ErrorCode::kOperationTimeout: return "OPERATION_TIMEOUT";
    case ErrorCode::kPreviewStale: return "PREVIEW_STALE";
    case ErrorCode::kRollbackFailed: return "ROLLBACK_FAILED";
    case ErrorCode::kWriteFailed: return "WRITE_FAILED";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer; it
  // gets the same empty text as kNone.
  return "";
}

Error OperationError(ErrorCode code, std::string message) {
  return Error::WithPayload(OperationErrorPayload{code}, std::move(message));
}

Error OperationErrorWithCause(ErrorCode code, std::string message, const Error& cause) {
  return Error::WithPayload(OperationErrorPayload{code}, std::move(message), cause);
}

ErrorCode CodeOf(const Error& err) {
  const auto* payload = err.As<OperationErrorPayload>();
  // A plain Error and an empty Error carry no payload, so both report kNone.
  return payload == nullptr ? ErrorCode::kNone : payload->code;
}

}  // namespace korvex::agent
