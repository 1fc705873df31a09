// diagnostics.collect: a short, redacted plain-text summary of the manager,
// the router and the three coding agents, for a support report. It changes
// nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/detect/state.h"
#include "app/agent_detect_handler.h"
#include "app/router_handlers.h"
#include "base/context.h"
#include "base/result.h"
#include "discovery/discovery.h"
#include "protocol/records.h"
#include "protocol/server.h"

namespace korvex::app {

inline constexpr const char* kMethodDiagnosticsCollect = "diagnostics.collect";
// Bytes of the redacted summary kept before "[truncated]".
inline constexpr std::size_t kMaxDiagnosticsSummary = 16384;

struct DiagnosticsDependencies {
  std::function<protocol::ManagerInfoResult()> info;
  DiscoverFunc discoverStatus;  // classification without health check
  // Agent detection in its own order; it takes no context and runs to its end.
  AgentDetectFunc detect;
};

// The summary before redaction: the manager line, the router line and the
// agent lines (or "agents unavailable").
std::string diagnosticsLines(const protocol::ManagerInfoResult& info, const discovery::Result& router,
                             const korvex::Result<std::vector<agent::AgentState>>& agents);

// Redacts text and cuts it to kMaxDiagnosticsSummary bytes plus "[truncated]".
std::string boundedSummary(std::string_view text);

protocol::Reply diagnosticsCollect(const DiagnosticsDependencies& deps, const ContextPtr& ctx,
                                   std::string_view params);

void RegisterDiagnostics(DiagnosticsDependencies deps, protocol::HandlerTable& table);

}  // namespace korvex::app
