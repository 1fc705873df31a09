/*
 * Serves the agent.models and agent.render protocol methods. AgentModels checks its parameters and
 * hands the API key to the coordinator's Fetch as SecretBytes. It builds CatalogClaims from the
 * fetched models and binding, and MapModels copies the signed result of agent::DiscoverModels into
 * the reply. AgentRender refuses a non-empty modes table and passes the catalog token and model
 * config to agent::Render. RegisterAgentModels binds both handlers into the table, each lambda
 * holding its own shared_ptr.
 */
#include "app/agent_models_handler.h"

#include "app/agent_errors.h"
#include "app/usage_handler.h"
#include "app/usage_params.h"
#include "base/secret_bytes.h"

namespace korvex::app {

AgentModelsResult MapModels(const trustedrouter::CatalogResult& catalog, const agent::ModelsResult& models) {
  AgentModelsResult out;
  out.models = catalog.Models;
  out.catalog_token = models.catalog_token;
  out.router_base_url = catalog.Binding.RouterBaseURL;
  out.api_base_url = catalog.Binding.APIBaseURL;
  out.existing.model_config.text = models.existing.model_config;
  out.existing.unavailable_models = models.existing.unavailable_models;
  out.existing.drifted_agents = models.existing.drifted_agents;
  // An empty preset config becomes the JSON object "{}" rather than an empty string.
  out.preset.model_config.text = models.preset.model_config.empty() ? "{}" : models.preset.model_config;
  for (const auto& [agent, ids] : models.preset.unavailable_agents) {
    // Each preset agent keeps its model ids under the fixed code, e.g. codex with m-z becomes
    // {"code":"MODEL_NOT_AVAILABLE","models":["m-z"]}.
    out.preset.unavailable_agents[agent] = AgentPresetUnavailable{"MODEL_NOT_AVAILABLE", ids};
  }
  return out;
}

AgentRenderResult MapRender(const agent::RenderResult& render) {
  AgentRenderResult out;
  out.model_config.text = render.model_config;
  for (const agent::Fragment& f : render.fragments) {
    out.fragments.push_back(AgentFragment{f.agent, f.role, f.path, f.format, f.content});
  }
  return out;
}

protocol::Reply AgentModels(agent::Service* service, const trustedrouter::Service* trusted, const ContextPtr& ctx,
                            std::string_view params) {
  AgentModelsParams p;
  // Whatever happens after decoding, the key does not stay behind.
  struct ClearKey {
    // Holds a reference to p.api_key and is declared after p, so it is destroyed first and zeroes
    // the key on every return.
    std::string& key;
    ~ClearKey() { SecureZero(key); }
  } clear{p.api_key};
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  if (auto bad = checkOwner(p.owner)) return *bad;
  std::vector<agent::Kind> kinds;
  if (auto bad = AgentKinds(p.agents, kinds)) return *bad;
  if (!boundedAPIKey(p.api_key)) {
    return protocol::Error{protocol::kInvalidParams, "bounded api_key is required", std::nullopt};
  }
  if (trusted == nullptr || service == nullptr) {
    return protocol::Error{"MODEL_DISCOVERY_FAILED", "model discovery is unavailable", std::nullopt};
  }
  // The key is only built after every check passes, so a refused request never makes one.
  SecretBytes key = SecretBytes::TakeFrom(p.api_key);
  Result<trustedrouter::CatalogResult> catalog = trusted->Fetch(ctx, p.owner, key);
  // Cleared right after Fetch, so the key is not held through model discovery.
  key.Clear();
  if (!catalog.ok()) return trustedError(catalog.error());

  // DiscoverModels binds these claims into the catalog token: models and binding come from the
  // coordinator, agents and owner from the request.
  modelconfig::CatalogClaims claims;
  claims.models = catalog->Models;
  claims.agents = p.agents;
  claims.owner = p.owner;
  claims.router_base_url = catalog->Binding.RouterBaseURL;
  claims.deployment_id = catalog->Binding.DeploymentID;
  claims.protocol_version = catalog->Binding.ProtocolVersion;
  Result<agent::ModelsResult> models = agent::DiscoverModels(*service, ctx, kinds, catalog->Models, claims);
  if (!models.ok()) return MapAgentError(models.error());
  return protocol::Reply::Ok(MapModels(*catalog, *models));
}

protocol::Reply AgentRender(agent::Service* service, const ContextPtr& ctx, std::string_view params) {
  AgentConfigParams p;
  std::vector<agent::Kind> kinds;
  if (auto bad = DecodeAgentConfigParams(params, p, kinds)) return *bad;
  // A present but empty modes table passes; only a table with entries is refused.
  if (p.modes && !p.modes->empty()) {
    return protocol::Error{protocol::kInvalidParams, "modes are supported only by Agent preview and write",
                           std::nullopt};
  }
  if (service == nullptr) {
    return protocol::Error{"MODEL_CATALOG_STALE", "model catalog validation is unavailable", std::nullopt};
  }
  Result<agent::RenderResult> render = agent::Render(*service, ctx, kinds, p.catalog_token, p.model_config.text);
  if (!render.ok()) return MapAgentError(render.error());
  return protocol::Reply::Ok(MapRender(*render));
}

void RegisterAgentModels(std::shared_ptr<agent::Service> service,
                         std::shared_ptr<const trustedrouter::Service> trusted, protocol::HandlerTable& table) {
  // service is copied here because the agent.render lambda below moves it.
  table["agent.models"] = [service, trusted = std::move(trusted)](const ContextPtr& ctx, std::string_view params) {
    return AgentModels(service.get(), trusted.get(), ctx, params);
  };
  table["agent.render"] = [service = std::move(service)](const ContextPtr& ctx, std::string_view params) {
    return AgentRender(service.get(), ctx, params);
  };
}

}  // namespace korvex::app
