// The apikey.usage method: checks its parameters, asks the trusted router
// coordinator for the key's usage and answers the snapshot. The key leaves
// the decoded parameters as soon as it is handed on, and on every failure.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "protocol/server.h"
#include "trustedrouter/coordinator.h"

namespace korvex::app {

// Checks in order: the strict decode, the owner, the period, the key; then
// USAGE_UNAVAILABLE "usage is unavailable" without a coordinator. The
// coordinator's errors are answered unchanged.
protocol::Reply apiKeyUsage(const trustedrouter::Service* trusted, const ContextPtr& ctx, std::string_view params);

// A coordinator failure as the protocol answers it: its code and its text.
protocol::Error trustedError(const korvex::Error& err);

// Adds apikey.usage to the table; trusted may be null.
void registerUsage(std::shared_ptr<const trustedrouter::Service> trusted, protocol::HandlerTable& table);

}  // namespace korvex::app
