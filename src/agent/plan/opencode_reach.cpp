/*
 * Refuses an OpenCode write that OpenCode would not reach. A companion file that detection blames
 * is checked first, then the written document's own provider filters, judged against the home and
 * the target's directory. An empty Error lets the write go ahead.
 */
#include "agent/plan/opencode_reach.h"

#include "agent/core/operation_error.h"
#include "agent/detect/opencode_companions.h"
#include "agent/fragments/opencode_reach.h"
#include "base/path.h"

namespace korvex::agent {

Error CheckOpenCodeReach(const AgentState& state, const std::optional<RawObject>& written) {
  if (OpenCodeCompanionAtFault(state)) {
    return OperationError(ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router");
  }
  if (written && ProviderFiltersExcludeRouter(*written, {state.home, path::native::Dir(state.path)})) {
    return OperationError(ErrorCode::kConfigInvalid, "opencode provider filters exclude the router");
  }
  return Error();
}

}  // namespace korvex::agent
