/*
 * Turns an agent.preview call into a request for the Agent service, and the service's answer into
 * the protocol's result. AgentPreview decodes the parameters and the agent list, refuses when no
 * preview function was given, converts the modes, and then calls the function. A failure goes
 * through MapAgentError and a success through MapPreview. MapPreview flattens each agent's files
 * into one list tagged with that agent's name and mode, with MapFileEffect filling the fields
 * every file entry shares.
 */
#include "app/agent_preview_handler.h"

#include "app/agent_errors.h"

namespace korvex::app {

// Agent, mode, preserves and warning are left empty here; each caller fills the ones it shows.
AgentFileEffect MapFileEffect(const agent::FilePreview& f) {
  AgentFileEffect e;
  e.path = f.path;
  e.role = f.role;
  e.format = f.format;
  e.operation = f.operation;
  e.backup_required = f.backup.required;
  e.backup_pattern = f.backup.pattern;
  e.backup_sensitive = f.backup.sensitive;
  return e;
}

AgentPreviewResult MapPreview(const agent::Preview& preview) {
  AgentPreviewResult out;
  out.revision_token = preview.revision_token;
  out.model_config = preview.model_config;
  for (const agent::Fragment& f : preview.fragments) {
    out.fragments.push_back(AgentFragment{f.agent, f.role, f.path, f.format, f.content});
  }
  for (const agent::AgentPreview& a : preview.agents) {
    for (const agent::FilePreview& f : a.files) {
      AgentFileEffect e = MapFileEffect(f);
      e.agent = a.agent;
      e.mode = a.mode;
      e.preserves = f.preserves;
      e.warning = f.warning;
      out.files.push_back(std::move(e));
    }
  }
  out.managed_config_drift = preview.managed_config_drift;
  out.drifted_agents = preview.drifted_agents;
  for (const agent::ManagedCollision& c : preview.managed_collisions) {
    out.managed_collisions.push_back(ManagedCollision{c.agent, c.path, c.type, c.action});
  }
  out.requires_codex_auth_approval = preview.requires_codex_auth_approval;
  if (preview.state_change) {
    AgentFileEffect e = MapFileEffect(*preview.state_change);
    // The role is always "state", and the warning comes from the backup plan rather than from the
    // file.
    e.role = "state";
    e.warning = preview.state_change->backup.warning;
    out.state_change = std::move(e);
  }
  if (preview.state_backup) {
    // Only the path and format are carried over, with operation "backup" and no backup fields.
    AgentFileEffect e;
    e.path = preview.state_backup->path;
    e.role = "state";
    e.format = preview.state_backup->format;
    e.operation = "backup";
    out.state_backup = std::move(e);
  }
  return out;
}

protocol::Reply AgentPreview(const AgentPreviewFunc& preview, const ContextPtr& ctx, std::string_view params) {
  AgentConfigParams p;
  agent::PreviewRequest request;
  if (std::optional<protocol::Error> bad = DecodeAgentConfigParams(params, p, request.agents)) return *bad;
  // This check comes after the parameter decode, so malformed parameters still answer
  // INVALID_PARAMS when there is no function.
  if (!preview) {
    return protocol::Error{"MODEL_CATALOG_STALE", "model catalog validation is unavailable", std::nullopt};
  }
  if (std::optional<protocol::Error> bad = AgentModes(p.modes, request.modes)) return *bad;
  request.catalog_token = std::move(p.catalog_token);
  request.model_config = std::move(p.model_config.text);
  Result<agent::Preview> result = preview(ctx, request);
  if (!result.ok()) return MapAgentError(result.error());
  return protocol::Reply::Ok(MapPreview(*result));
}

void RegisterAgentPreview(AgentPreviewFunc preview, protocol::HandlerTable& table) {
  // The lambda owns the moved function for as long as the table keeps the entry.
  table["agent.preview"] = [preview = std::move(preview)](const ContextPtr& ctx, std::string_view params) {
    return AgentPreview(preview, ctx, params);
  };
}

}  // namespace korvex::app
