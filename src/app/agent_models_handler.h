// The agent.models and agent.render methods. agent.models fetches the
// router's model list over the trusted coordinator's pinned channel (which
// may start an absent router) and has the Agent service sign it and
// propose a prefill; agent.render has the service render the managed
// fragments of a document under a catalog token. The API key leaves the
// decoded parameters as soon as it is handed on, and on every failure.
#pragma once

#include <memory>
#include <string_view>

#include "agent/core/service.h"
#include "agent/models/discover.h"
#include "agent/models/render.h"
#include "app/agent_params.h"
#include "base/context.h"
#include "protocol/server.h"
#include "trustedrouter/coordinator.h"

namespace korvex::app {

// The discovery copied into the protocol's record; the preset's
// unavailable agents each with code MODEL_NOT_AVAILABLE.
AgentModelsResult MapModels(const trustedrouter::CatalogResult& catalog, const agent::ModelsResult& models);
AgentRenderResult MapRender(const agent::RenderResult& render);

// Checks in order: the strict decode, the owner, the agents, the key; then
// MODEL_DISCOVERY_FAILED "model discovery is unavailable" without the
// coordinator or the Agent service. The coordinator's errors are answered
// unchanged, the service's mapped.
protocol::Reply AgentModels(agent::Service* service, const trustedrouter::Service* trusted, const ContextPtr& ctx,
                            std::string_view params);

// The parameter checks of agent.render, "modes are supported only by Agent
// preview and write" for a non-empty modes table, then MODEL_CATALOG_STALE
// "model catalog validation is unavailable" without the Agent service.
protocol::Reply AgentRender(agent::Service* service, const ContextPtr& ctx, std::string_view params);

// Adds agent.models and agent.render; either service may be null.
void RegisterAgentModels(std::shared_ptr<agent::Service> service,
                         std::shared_ptr<const trustedrouter::Service> trusted, protocol::HandlerTable& table);

}  // namespace korvex::app
