/*
 * Turns any Agent service error into a protocol error whose message comes from a fixed table and
 * never from the error's own text. MapAgentError takes the code from the error chain, falls back
 * to MODEL_CONFIG_INVALID when only a validation error is present, looks up the text in
 * FixedMessage, attaches the validation's path and rule as details, and passes the result through
 * BoundErrorDetails, which the tests show drops details for some codes and for malformed rules.
 */
#include "app/agent_errors.h"

#include "agent/core/operation_error.h"
#include "agent/modelconfig/validation_error.h"

namespace korvex::app {

namespace {

// Returns null only for kNone, which MapAgentError turns into the generic WRITE_FAILED reply.
const char* FixedMessage(agent::ErrorCode code) {
  using agent::ErrorCode;
  switch (code) {
    case ErrorCode::kInvalidParams: return "invalid Agent parameters";
    case ErrorCode::kAgentNotFound: return "selected Agent was not found";
    case ErrorCode::kConfigInvalid: return "Agent configuration is invalid";
    case ErrorCode::kConfigNotWritable: return "Agent configuration is not writable";
    case ErrorCode::kPreviewStale: return "Agent preview is stale";
    case ErrorCode::kBackupFailed: return "Agent configuration backup failed";
    case ErrorCode::kWriteFailed: return "Agent configuration write failed";
    case ErrorCode::kRollbackFailed: return "Agent configuration rollback failed";
    case ErrorCode::kOperationTimeout: return "Agent operation timed out";
    case ErrorCode::kAgentOperationBusy: return "Another Agent operation is in progress";
    case ErrorCode::kModelStateInvalid: return "Agent model state is invalid";
    case ErrorCode::kModelCatalogStale: return "Agent model catalog is stale";
    case ErrorCode::kModelConfigInvalid: return "Agent model configuration is invalid";
    case ErrorCode::kModelNotAvailable: return "A selected model is no longer available";
    case ErrorCode::kManagedConfigDrift: return "Managed Agent configuration drift requires approval";
    case ErrorCode::kCodexAuthUnsupported: return "Codex authentication policy is unsupported";
    case ErrorCode::kAgentNotManaged: return "Agent is not managed by VelmorantRouter";
    case ErrorCode::kNone: break;
  }
  return nullptr;
}

}  // namespace

protocol::Error MapAgentError(const korvex::Error& err) {
  const modelconfig::ValidationError* validation = modelconfig::AsValidationError(err);
  agent::ErrorCode code = agent::CodeOf(err);
  // The promotion applies only when the chain carries no code: a kWriteFailed error caused by a
  // validation error keeps kWriteFailed.
  if (code == agent::ErrorCode::kNone && validation != nullptr) code = agent::ErrorCode::kModelConfigInvalid;
  const char* message = FixedMessage(code);
  // A plain Error::New with no code and no validation error arrives here with kNone and gets this
  // generic reply.
  if (message == nullptr) return protocol::Error{"WRITE_FAILED", "Agent operation failed", std::nullopt};
  protocol::Error out{std::string(agent::CodeText(code)), message, std::nullopt};
  if (validation != nullptr) out.details = protocol::ErrorDetails{validation->path, validation->rule};
  return protocol::BoundErrorDetails(std::move(out));
}

}  // namespace korvex::app
