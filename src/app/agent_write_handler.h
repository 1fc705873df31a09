// The agent.write method: the parameter checks in their fixed order, the
// preview's validation without the key, the router binding of the catalog
// token confirmed by the trusted router coordinator with a fresh model
// list, and only then the Agent service's write with the key. The key is
// cleared from the decoded parameters as soon as it is handed on (and on
// every failure), and from the request after the write.
#pragma once

#include <memory>
#include <string_view>

#include "agent/core/service.h"
#include "base/context.h"
#include "protocol/server.h"
#include "trustedrouter/coordinator.h"

namespace korvex::app {

inline constexpr const char* kMethodAgentWrite = "agent.write";

protocol::Reply AgentWrite(agent::Service* service, const trustedrouter::Service* trusted, const ContextPtr& ctx,
                           std::string_view params);

// Adds "agent.write"; a missing service or coordinator answers
// MODEL_CATALOG_STALE "model catalog validation is unavailable".
void RegisterAgentWrite(std::shared_ptr<agent::Service> service,
                        std::shared_ptr<const trustedrouter::Service> trusted, protocol::HandlerTable& table);

}  // namespace korvex::app
