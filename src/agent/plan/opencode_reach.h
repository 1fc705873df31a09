// Refusing an OpenCode write that OpenCode would not use.
#pragma once

#include <optional>

#include "agent/detect/state.h"
#include "agent/fragments/json_document.h"
#include "base/error.h"

namespace korvex::agent {

// CONFIG_INVALID when another file that OpenCode reads keeps it off the
// router (detection lists such a file after the one written), or when the
// document written (none for a new file) keeps the managed provider out
// with its own root filters, which a merge leaves as they are.
Error CheckOpenCodeReach(const AgentState& state, const std::optional<RawObject>& written);

}  // namespace korvex::agent
