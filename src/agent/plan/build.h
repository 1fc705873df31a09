// Write planning as an Agent service operation.
#pragma once

#include <string>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/detect/state.h"
#include "agent/modelconfig/token.h"
#include "agent/plan/plan.h"
#include "base/result.h"

namespace korvex::agent {

// The plan of a write of the agent plans (already normalised). Runs with
// the service's mutex and operation lock held and its signer loaded; the
// caller has set the service's current render input to `input` and keeps
// it set until its operation ends, because the planned render steps read
// it. On any failure no plan is returned; errors are coded (Agent error
// table) or, for the last-applied record and the Codex merge assessment,
// theirs unchanged.
Result<WritePlan> BuildPlan(Service& service, const std::vector<AgentPlan>& plans, std::string canonical_config,
                            const RenderInput& input, const modelconfig::CatalogClaims& claims);

// A rebuild is allowed only for a syntax-invalid configuration whose
// detection says exactly which files were inspected; CONFIG_INVALID with
// the agent's name otherwise.
Error ValidateRebuildState(Kind kind, const AgentState& state);

}  // namespace korvex::agent

namespace korvex::agent {

// Sets the service's current render input for the life of an operation
// and clears it on every way out.
class RenderInputScope {
 public:
  RenderInputScope(Service& service, RenderInput input) : service_(service) {
    service_.currentInput() = std::move(input);
  }
  ~RenderInputScope() { service_.currentInput() = RenderInput{}; }
  RenderInputScope(const RenderInputScope&) = delete;
  RenderInputScope& operator=(const RenderInputScope&) = delete;

 private:
  Service& service_;
};

// A rebuild is allowed only for a syntax-invalid configuration whose
// detection says exactly which files were inspected; CONFIG_INVALID with
// the agent's name otherwise.
Error ValidateRebuildState(Kind kind, const AgentState& state);

}  // namespace korvex::agent
