// The last step of a write before its transaction: the new last-applied
// record, with a keyed MAC of every file as the write will leave it, added
// to the plan as its last file.
#pragma once

#include <string_view>

#include "agent/core/service.h"
#include "agent/plan/plan.h"
#include "base/error.h"

namespace korvex::agent {

// Renders every agent file of the plan once with the key for its MAC (the
// transaction renders again; rendering is deterministic), keeps the
// entries of agents the plan does not touch, and appends the record's
// planned file: "replace" with a backup when planning found a record,
// else "create". WRITE_FAILED "could not render an Agent configuration
// file"; MODEL_STATE_INVALID "Agent model state could not be created".
Error AppendSidecarPlan(const Service& service, WritePlan& plan, std::string_view key);

}  // namespace korvex::agent
