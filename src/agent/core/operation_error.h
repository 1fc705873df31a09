// The coded failure of every Agent operation. The code travels as the
// payload of an Error whose text is the operation's own message; the cause
// is kept only where a model configuration document was refused, so its
// ValidationError stays reachable for the protocol's error details.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::agent {

enum class ErrorCode {
  kNone,
  kAgentNotFound,
  kAgentNotManaged,
  kAgentOperationBusy,
  kBackupFailed,
  kCodexAuthUnsupported,
  kConfigInvalid,
  kConfigNotWritable,
  kInvalidParams,
  kManagedConfigDrift,
  kModelCatalogStale,
  kModelConfigInvalid,
  kModelNotAvailable,
  kModelStateInvalid,
  kOperationTimeout,
  kPreviewStale,
  kRollbackFailed,
  kWriteFailed,
};

// The wire text of a code ("AGENT_NOT_FOUND", ...); "" for kNone.
std::string_view CodeText(ErrorCode code);

struct OperationErrorPayload {
  ErrorCode code = ErrorCode::kNone;
};

Error OperationError(ErrorCode code, std::string message);
Error OperationErrorWithCause(ErrorCode code, std::string message, const Error& cause);

// The code of the first OperationError in err's chain; kNone when there is none.
ErrorCode CodeOf(const Error& err);

}  // namespace korvex::agent
