/*
 * Handlers for agent.cleanup.preview and agent.cleanup.write. Each decodes its params and checks
 * the agent kind. Only then, if a service is present, does it call the agent cleanup preview or
 * write, and it maps the result or the agent error into a protocol reply. Registration binds both
 * handlers to one shared service.
 */
#include "app/agent_cleanup_handler.h"

#include "app/agent_errors.h"
#include "app/agent_preview_handler.h"
#include "base/unicode.h"

namespace korvex::app {

namespace {

// One error serves both methods when no service was given.
protocol::Error CleanupUnavailable() {
  return protocol::Error{"WRITE_FAILED", "Agent cleanup is unavailable", std::nullopt};
}

}  // namespace

// Files and the state change go through MapFileEffect, while the state backup is copied field by
// field.
AgentCleanupPreviewResult MapCleanupPreview(const agent::CleanupPreview& preview) {
  AgentCleanupPreviewResult out;
  out.revision_token = preview.revision_token;
  out.agent = preview.agent;
  for (const agent::FilePreview& f : preview.files) out.files.push_back(MapFileEffect(f));
  out.removed_paths = preview.removed_paths;
  out.managed_config_drift = preview.managed_config_drift;
  if (preview.state_change) out.state_change = MapFileEffect(*preview.state_change);
  if (preview.state_backup) {
    AgentFileEffect e;
    e.path = preview.state_backup->path;
    e.role = preview.state_backup->role;
    e.format = preview.state_backup->format;
    e.operation = preview.state_backup->operation;
    out.state_backup = std::move(e);
  }
  return out;
}

protocol::Reply AgentCleanupPreview(agent::Service* service, const ContextPtr& ctx, std::string_view params) {
  AgentCleanupParams p;
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  agent::Kind kind;
  // The decoded kind is only used as a check; the preview itself is passed the agent string.
  if (auto bad = CleanupAgentKind(p.agent, kind)) return *bad;
  if (service == nullptr) return CleanupUnavailable();
  Result<agent::CleanupPreview> preview = agent::PreviewCleanup(*service, ctx, p.agent);
  if (!preview.ok()) return MapAgentError(preview.error());
  return protocol::Reply::Ok(MapCleanupPreview(*preview));
}

protocol::Reply AgentCleanupWrite(agent::Service* service, const ContextPtr& ctx, std::string_view params) {
  AgentCleanupWriteParams p;
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  // The approval is checked before the agent and the token, so it is the error reported when
  // several params are bad.
  if (!p.approve_managed_overwrite) return InvalidParams("approve_managed_overwrite is required");
  agent::Kind kind;
  if (auto bad = CleanupAgentKind(p.agent, kind)) return *bad;
  // A token made only of whitespace counts as missing.
  if (unicode::TrimSpace(p.revision_token).empty()) return InvalidParams("revision_token is required");
  // The service check comes after every param check, so a malformed request gets its own error
  // even without a service.
  if (service == nullptr) return CleanupUnavailable();
  agent::TransactionOutcome out = agent::WriteCleanup(
      *service, ctx, agent::CleanupWriteRequest{p.agent, p.revision_token, *p.approve_managed_overwrite});
  if (out.error) return MapAgentError(out.error);
  return protocol::Reply::Ok(MapWrite(out.result));
}

void RegisterAgentCleanup(std::shared_ptr<agent::Service> service, protocol::HandlerTable& table) {
  // Each lambda holds its own copy of the shared pointer, keeping the service alive as long as the
  // table keeps the handler.
  table[kMethodAgentCleanupPreview] = [service](const ContextPtr& ctx, std::string_view params) {
    return AgentCleanupPreview(service.get(), ctx, params);
  };
  table[kMethodAgentCleanupWrite] = [service](const ContextPtr& ctx, std::string_view params) {
    return AgentCleanupWrite(service.get(), ctx, params);
  };
}

}  // namespace korvex::app
