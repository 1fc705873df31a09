/*
 * Serves agent.detect: the registered lambda hands each request to AgentDetect, which refuses any
 * parameters, runs the bound detection, checks the request context only after detection returns,
 * and copies the agent states into protocol records through MapDetect. The detection function is
 * moved into the lambda, so the handler table owns it.
 */
#include "app/agent_detect_handler.h"

namespace korvex::app {

AgentDetectResult MapDetect(const std::vector<agent::AgentState>& states) {
  AgentDetectResult result;
  for (const agent::AgentState& s : states) {
    AgentState out;
    out.agent = s.agent;
    out.name = s.name;
    out.detected = s.detected;
    out.command = s.command;
    out.path = s.path;
    out.auth_path = s.auth_path;
    out.format = s.format;
    out.exists = s.exists;
    out.writable = s.writable;
    out.configured = s.configured;
    out.invalid = s.invalid;
    out.migratable = s.migratable;
    out.recovery.eligible = s.recovery.eligible;
    out.recovery.reasons = s.recovery.reasons;
    // The files list is engaged only when the source state has at least one file; otherwise it
    // stays unset.
    if (!s.recovery.files.empty()) {
      out.recovery.files.emplace();
      for (const agent::RecoveryFileState& f : s.recovery.files) {
        out.recovery.files->push_back(AgentRecoveryFileState{f.role, f.path, f.format, f.exists, f.reasons});
      }
    }
    out.cleanup = AgentCleanupState{s.cleanup.managed, s.cleanup.available, s.cleanup.reason};
    result.agents.push_back(std::move(out));
  }
  return result;
}

protocol::Reply AgentDetect(const AgentDetectFunc& detect, const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  // Parameters are decoded first, so a request carrying any member never runs detection.
  if (std::optional<protocol::Error> bad = protocol::DecodeParams(params, none)) return *bad;
  Result<std::vector<agent::AgentState>> states = detect();
  // Checked before the detection result, so an ended context gives a timeout even when detection
  // failed.
  if (ctx && ctx->Done()) return protocol::OperationTimedOut();
  if (!states.ok()) return protocol::Error{"CONFIG_INVALID", "Agent detection failed", std::nullopt};
  return protocol::Reply::Ok(MapDetect(*states));
}

void RegisterAgentDetect(AgentDetectFunc detect, protocol::HandlerTable& table) {
  table["agent.detect"] = [detect = std::move(detect)](const ContextPtr& ctx, std::string_view params) {
    return AgentDetect(detect, ctx, params);
  };
}

}  // namespace korvex::app
