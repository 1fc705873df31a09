// The Agent service's side of agent.write. It trusts none of the request
// the application checked: under its own locks it plans again from the
// files as they are, compares the approvals with the plan in both
// directions, signs the plan's revision token again and compares it with
// the preview's, re-verifies every planned file, adds the new last-applied
// record and only then runs the transaction. The key lives in one private
// buffer that is zeroed on every way out.
#pragma once

#include "agent/core/service.h"
#include "agent/preview/preview.h"
#include "agent/write/transaction.h"
#include "base/context.h"

namespace korvex::agent {

// The transaction's result and error once it ran; before that an empty
// result and the step's error. Nothing but the state directory, the lock
// file and the signing key is touched before the transaction.
TransactionOutcome Write(Service& service, const ContextPtr& ctx, const WriteRequest& request);

}  // namespace korvex::agent
