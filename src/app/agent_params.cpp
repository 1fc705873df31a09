/*
 * Turns the raw strings of agent.* requests into agent kinds, modes and checked values, reporting
 * the first bad value as an INVALID_PARAMS error and returning std::nullopt on success. It also
 * builds the router API URL and copies a service write result into its protocol record. Checks
 * that have an output list or map clear it before filling it. DecodeAgentConfigParams runs the
 * strict decoder and then ValidateAgentConfig, which runs AgentKinds before the token and
 * model_config tests, so the earliest failing step decides the message.
 */
#include "app/agent_params.h"

#include <set>

#include "base/unicode.h"
#include "httpclient/url.h"
#include "json/tokenizer.h"
#include "protocol/server.h"

namespace korvex::app {

protocol::Error InvalidParams(std::string message) {
  // The third member of the error is left empty; every check below reports through this.
  return protocol::Error{protocol::kInvalidParams, std::move(message), std::nullopt};
}

std::optional<protocol::Error> AgentKinds(const std::vector<std::string>& agents, std::vector<agent::Kind>& out) {
  out.clear();
  if (agents.empty()) return InvalidParams("at least one Agent must be selected");
  // On failure out keeps the kinds accepted before the bad entry.
  std::set<agent::Kind> seen;
  for (const std::string& a : agents) {
    std::optional<agent::Kind> k = agent::ParseKind(a);
    // Each entry is tested for being known before it is tested for repetition, so ["x", "x"]
    // reports unsupported rather than duplicate.
    if (!k) return InvalidParams("unsupported Agent selection");
    if (!seen.insert(*k).second) return InvalidParams("duplicate Agent selection");
    out.push_back(*k);
  }
  return std::nullopt;
}

std::optional<protocol::Error> AgentModes(const std::optional<std::map<std::string, std::string>>& modes,
                                          std::map<agent::Kind, agent::ConfigMode>& out) {
  out.clear();
  if (!modes) return std::nullopt;
  for (const auto& [key, value] : *modes) {
    std::optional<agent::Kind> k = agent::ParseKind(key);
    std::optional<agent::ConfigMode> m = agent::ParseMode(value);
    // Bad keys and bad values share one message.
    if (!k || !m) return InvalidParams("unsupported Agent mode");
    out[*k] = *m;
  }
  return std::nullopt;
}

std::optional<protocol::Error> ValidateAgentConfig(const std::vector<std::string>& agents,
                                                   std::string_view catalog_token, std::string_view model_config,
                                                   std::vector<agent::Kind>& out) {
  if (auto err = AgentKinds(agents, out)) return err;
  // Only this test trims; the token itself is passed on unchanged.
  if (unicode::TrimSpace(catalog_token).empty()) return InvalidParams("catalog_token is required");
  const std::string_view doc = unicode::TrimSpace(model_config);
  // Short-circuiting keeps front() off an empty view and runs json::Validate only after the cheap
  // tests; a true result from it means failure. The size is measured after trimming, so
  // surrounding whitespace does not count.
  if (doc.empty() || doc.size() > kMaxModelConfigBytes || doc.front() != '{' || json::Validate(doc)) {
    return InvalidParams("model_config must be a bounded JSON object");
  }
  return std::nullopt;
}

std::optional<protocol::Error> DecodeAgentConfigParams(std::string_view raw, AgentConfigParams& params,
                                                       std::vector<agent::Kind>& kinds) {
  // Decoder errors are returned as they are; params may already be partly filled when validation
  // then fails.
  if (auto err = protocol::DecodeParams(raw, params)) return err;
  return ValidateAgentConfig(params.agents, params.catalog_token, params.model_config.text, kinds);
}

std::optional<protocol::Error> ApprovedAgents(const std::optional<std::vector<std::string>>& approvals,
                                              std::vector<agent::Kind>& out) {
  out.clear();
  if (!approvals) return std::nullopt;
  std::set<agent::Kind> seen;
  for (const std::string& a : *approvals) {
    std::optional<agent::Kind> k = agent::ParseKind(a);
    // Unknown and repeated names share one message.
    if (!k || !seen.insert(*k).second) return InvalidParams("invalid rebuild approval");
    out.push_back(*k);
  }
  return std::nullopt;
}

std::optional<protocol::Error> CleanupAgentKind(std::string_view agent, agent::Kind& out) {
  std::optional<agent::Kind> k = agent::ParseKind(agent);
  if (!k) return InvalidParams("unsupported Agent cleanup selection");
  // On failure out is left untouched.
  out = *k;
  return std::nullopt;
}

std::optional<protocol::Error> CheckOwner(std::string_view owner) {
  if (owner != protocol::kOwnerCLI && owner != protocol::kOwnerDesktop) {
    return InvalidParams("owner must be cli or desktop");
  }
  return std::nullopt;
}

Result<std::string> AgentAPIURL(std::string_view router_base_url) {
  KORVEX_ASSIGN_OR_RETURN(httpclient::URL url, httpclient::ParseURL(router_base_url));
  // Both path fields are replaced, which drops any path the base URL had, such as "/x/y".
  url.raw_path = "/v1";
  url.path = "/v1";
  std::string text = url.String();
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

AgentWriteResult MapWrite(const agent::WriteResult& result) {
  AgentWriteResult out;
  out.transaction_id = result.transaction_id;
  for (const agent::AgentWriteStatus& a : result.agents) {
    // The aggregate order must follow AgentWriteStatusResult's member order; other status members,
    // such as per-file status, are not copied.
    out.agents.push_back({a.agent, a.success, a.changed, a.backups, a.error_code});
  }
  // Only path and operation come from the status; the backup members keep their defaults and are
  // omitted on output.
  auto effect = [](const agent::FileWriteStatus& s) {
    AgentFileEffect e;
    e.path = s.path;
    e.role = "state";
    e.format = "json";
    e.operation = s.operation;
    return e;
  };
  if (result.state_change) out.state_change = effect(*result.state_change);
  if (result.state_backup) out.state_backup = effect(*result.state_backup);
  return out;
}

}  // namespace korvex::app
