// Detection as a service operation: under the service's mutex and
// operation lock, with the service-wide recovery reasons and the cleanup
// availability of every record.
#pragma once

#include <vector>

#include "agent/core/service.h"
#include "agent/detect/state.h"
#include "base/context.h"
#include "base/result.h"

namespace korvex::agent {

// Takes the mutex and the creating operation lock (its failure unchanged),
// OPERATION_TIMEOUT when ctx is already done, then DetectLocked.
Result<std::vector<AgentState>> DetectService(Service& service, const ContextPtr& ctx);

// For callers that hold the locks: the detector's records, then
// writes_disabled or transaction_recovery_pending appended to every
// record's reasons (clearing eligible), then the cleanup states.
Result<std::vector<AgentState>> DetectLocked(Service& service);

}  // namespace korvex::agent
