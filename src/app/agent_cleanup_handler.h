// The agent.cleanup.preview and agent.cleanup.write methods.
#pragma once

#include <memory>
#include <string_view>

#include "agent/cleanup/cleanup.h"
#include "agent/core/service.h"
#include "app/agent_params.h"
#include "base/context.h"
#include "protocol/server.h"

namespace korvex::app {

inline constexpr const char* kMethodAgentCleanupPreview = "agent.cleanup.preview";
inline constexpr const char* kMethodAgentCleanupWrite = "agent.cleanup.write";

// Each file with its path, role, format, operation and backup only; the
// state backup with path, role, format and operation.
AgentCleanupPreviewResult MapCleanupPreview(const agent::CleanupPreview& preview);

protocol::Reply AgentCleanupPreview(agent::Service* service, const ContextPtr& ctx, std::string_view params);
protocol::Reply AgentCleanupWrite(agent::Service* service, const ContextPtr& ctx, std::string_view params);

// Adds both methods; without a service they answer WRITE_FAILED "Agent
// cleanup is unavailable".
void RegisterAgentCleanup(std::shared_ptr<agent::Service> service, protocol::HandlerTable& table);

}  // namespace korvex::app
