// The agent.preview method: checks the parameters, has the Agent service
// plan the write and answers what would change with the revision token.
#pragma once

#include <functional>
#include <string_view>

#include "agent/preview/preview.h"
#include "app/agent_params.h"
#include "base/context.h"
#include "base/result.h"
#include "protocol/server.h"

namespace korvex::app {

// The Agent service's preview; null when the service offers none.
using AgentPreviewFunc = std::function<Result<agent::Preview>(const ContextPtr&, const agent::PreviewRequest&)>;

// The preview as the protocol shows it: per file its agent, mode, path,
// role, format, operation, backup and preserves; the state change with
// role "state" and the backup warning; display names, operation lists,
// source paths, key flags and the general warnings stay inside.
AgentPreviewResult MapPreview(const agent::Preview& preview);

// One planned file as the write and cleanup previews show it.
AgentFileEffect MapFileEffect(const agent::FilePreview& f);

// The parameter checks, then MODEL_CATALOG_STALE "model catalog validation
// is unavailable" without a preview, the modes, and the preview; an Agent
// failure answers its mapped error.
protocol::Reply AgentPreview(const AgentPreviewFunc& preview, const ContextPtr& ctx, std::string_view params);

// Adds "agent.preview" to the table.
void RegisterAgentPreview(AgentPreviewFunc preview, protocol::HandlerTable& table);

}  // namespace korvex::app
