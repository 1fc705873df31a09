// The agent.detect method: the Agent service's detection, run without the
// request's context and tested against its deadline when it returns.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "agent/detect/state.h"
#include "app/agent_params.h"
#include "base/context.h"
#include "base/result.h"
#include "protocol/server.h"

namespace korvex::app {

// The service's detection, bound at construction.
using AgentDetectFunc = std::function<Result<std::vector<agent::AgentState>>()>;

// Every detection state copied into the protocol's records, in order.
AgentDetectResult MapDetect(const std::vector<agent::AgentState>& states);

// No parameter member is accepted. OPERATION_TIMEOUT when the context
// ended while detecting (whatever detection gave), CONFIG_INVALID "Agent
// detection failed" when it failed.
protocol::Reply AgentDetect(const AgentDetectFunc& detect, const ContextPtr& ctx, std::string_view params);

// Adds "agent.detect" to the table.
void RegisterAgentDetect(AgentDetectFunc detect, protocol::HandlerTable& table);

}  // namespace korvex::app
