/*
 * Handles agent.write in order: decodes and checks the parameters, validates the preview and binds
 * the catalog token to its router without the key, has the trusted router coordinator revalidate
 * that binding with the key, checks the refreshed model list, and only then passes the key to the
 * Agent service's write. The key moves from the decoded parameters to a SecretBytes copy to the
 * request, and each holder is zeroed once it has passed the key on.
 */
#include "app/agent_write_handler.h"

#include "agent/preview/preview.h"
#include "agent/write/request.h"
#include "app/agent_errors.h"
#include "app/agent_params.h"
#include "app/usage_handler.h"
#include "app/usage_params.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"

namespace korvex::app {

namespace {

protocol::Error CatalogCheckUnavailable() {
  return protocol::Error{"MODEL_CATALOG_STALE", "model catalog validation is unavailable", std::nullopt};
}

}  // namespace

protocol::Reply AgentWrite(agent::Service* service, const trustedrouter::Service* trusted, const ContextPtr& ctx,
                           std::string_view params) {
  AgentWriteParams p;
  // Whatever happens after decoding, the key does not stay behind.
  struct ClearKey {
    std::string& key;
    ~ClearKey() { SecureZero(key); }
  } clear{p.api_key};
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  // Both approvals are optional fields; absent or false, the request is refused before anything
  // else is validated.
  if (!p.approve_managed_overwrite || !p.approve_codex_auth_change) {
    return InvalidParams("write approval fields are required");
  }
  agent::WriteRequest request;
  if (auto bad = ValidateAgentConfig(p.agents, p.catalog_token, p.model_config.text, request.agents)) return *bad;
  // A revision token of only spaces counts as empty.
  if (unicode::TrimSpace(p.revision_token).empty() || !boundedAPIKey(p.api_key)) {
    return InvalidParams("revision_token and bounded api_key are required");
  }
  // Checked after the parameter checks, so malformed input still answers INVALID_PARAMS when no
  // service or coordinator is set.
  if (service == nullptr || trusted == nullptr) return CatalogCheckUnavailable();
  if (auto bad = AgentModes(p.modes, request.modes)) return *bad;
  if (auto bad = ApprovedAgents(p.approve_rebuild, request.approve_rebuild)) return *bad;
  request.catalog_token = p.catalog_token;
  request.model_config = p.model_config.text;
  request.revision_token = p.revision_token;
  request.approve_managed_overwrite = *p.approve_managed_overwrite;
  request.approve_codex_auth_change = *p.approve_codex_auth_change;

  if (Error err = agent::ValidatePreview(*service, ctx, request)) return MapAgentError(err);
  Result<agent::CatalogBinding> binding =
      agent::BindCatalog(*service, ctx, request.agents, request.catalog_token, request.model_config);
  if (!binding.ok()) return MapAgentError(binding.error());
  Result<std::string> api = AgentAPIURL(binding->router_base_url);
  // A router base URL from which no API URL can be made is reported as a stale catalog, not as the
  // URL error itself.
  if (!api.ok()) return protocol::Error{"MODEL_CATALOG_STALE", "Agent model catalog is stale", std::nullopt};

  SecretBytes key(p.api_key.data(), p.api_key.size());
  trustedrouter::Binding bound{binding->router_base_url, *api, binding->deployment_id, binding->protocol_version};
  Result<std::vector<std::string>> models = trusted->Revalidate(ctx, binding->owner, key, bound);
  if (!models.ok()) return trustedError(models.error());
  if (Error err = agent::ValidateRefreshedModels(request.agents, request.model_config, *models)) {
    return MapAgentError(err);
  }

  request.api_key = std::move(key);
  // The decoded copy is zeroed as soon as the request holds the key; ClearKey zeroes it again on
  // return.
  SecureZero(p.api_key);
  agent::TransactionOutcome out = agent::Write(*service, ctx, request);
  // Cleared before the outcome is mapped, on success and on failure alike.
  request.api_key.Clear();
  if (out.error) return MapAgentError(out.error);
  return protocol::Reply::Ok(MapWrite(out.result));
}

void RegisterAgentWrite(std::shared_ptr<agent::Service> service,
                        std::shared_ptr<const trustedrouter::Service> trusted, protocol::HandlerTable& table) {
  // The lambda holds both shared pointers, so service and coordinator live as long as the table
  // entry; null pointers reach AgentWrite unchanged.
  table[kMethodAgentWrite] = [service = std::move(service), trusted = std::move(trusted)](
                                 const ContextPtr& ctx, std::string_view params) {
    return AgentWrite(service.get(), trusted.get(), ctx, params);
  };
}

}  // namespace korvex::app
