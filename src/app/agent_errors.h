// The Agent error table: every failure of the Agent service reaches the
// client as one protocol error with the fixed text of its code; the
// service's own texts never leave the manager.
#pragma once

#include "base/error.h"
#include "protocol/records.h"

namespace korvex::app {

// The code of the first OperationError in the chain (MODEL_CONFIG_INVALID
// when there is none but a ValidationError is present) with its fixed
// message, and the ValidationError's path and rule as details; any other
// failure is WRITE_FAILED "Agent operation failed".
protocol::Error MapAgentError(const korvex::Error& err);

}  // namespace korvex::app
