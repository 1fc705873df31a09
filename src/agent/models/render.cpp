/*
 * Renders the managed fragments for a selection of agents purely from a submitted model document
 * checked against a signed catalog token. The checks run in a fixed order, and the first failure
 * returns at once, so earlier checks decide the error code. Success returns both the canonical
 * document text and the rendered fragments.
 */
#include "agent/models/render.h"

#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/detect/detector.h"
#include "agent/fragments/router_url.h"
#include "agent/models/catalog_check.h"

namespace korvex::agent {

Result<RenderResult> Render(Service& service, const ContextPtr& ctx, const std::vector<Kind>& selection,
                            std::string_view catalog_token, std::string_view model_config) {
  KORVEX_ASSIGN_OR_RETURN(Service::Operation op, service.Begin(ctx));
  KORVEX_TRY(ContextError(ctx));
  KORVEX_TRY(service.EnsureExistingSigner());
  KORVEX_ASSIGN_OR_RETURN(modelconfig::CatalogClaims claims, VerifyCatalogToken(service, catalog_token));
  KORVEX_ASSIGN_OR_RETURN(std::vector<Kind> kinds, NormalizeSelection(selection));
  std::vector<std::string> agents;
  for (Kind kind : kinds) agents.emplace_back(KindText(kind));
  // The names are compared as ordered lists, so any narrower or wider selection fails, even by one
  // agent.
  if (agents != claims.agents) {
    return OperationError(ErrorCode::kModelCatalogStale, "model catalog Agent scope changed");
  }

  // The document's own fault stays inside: render reports no details.
  const Error invalid = OperationError(ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid");
  RenderInput input;
  // Decoding against the token's agents and models is what refuses a model outside the catalog or
  // a missing selected section.
  Result<modelconfig::Config> config = modelconfig::Decode(model_config, claims.agents, claims.models);
  if (!config.ok()) return invalid;
  RenderResult out;
  Result<std::string> canonical = modelconfig::Canonical(*config);
  // A decode failure and a canonical failure both collapse into the same invalid error, so no
  // validation detail leaves Render.
  if (!canonical.ok()) return invalid;
  out.model_config = std::move(canonical).value();
  input.config = std::move(config).value();

  Result<std::string> api = ApiURL(claims.router_base_url);
  if (!api.ok()) return OperationError(ErrorCode::kModelCatalogStale, "model catalog router address is invalid");
  input.router_base_url = claims.router_base_url;
  input.api_base_url = std::move(api).value();

  Result<std::map<Kind, AgentState>> targets = Detector(service.detector()).TargetStates();
  if (!targets.ok()) return OperationError(ErrorCode::kConfigInvalid, "Agent target paths are unavailable");
  // Fragments are rendered with the redaction placeholder, never a real key.
  KORVEX_ASSIGN_OR_RETURN(out.fragments, RenderFragments(kinds, *targets, input, kRedactedAPIKey));
  return out;
}

}  // namespace korvex::agent
