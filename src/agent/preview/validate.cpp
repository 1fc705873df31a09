/*
 * Checks a catalog token and a model configuration against each other and against the selected
 * agents, then plans a write from them. For a write request, it also checks that the plan still
 * yields the token its preview gave. ValidateV2 is the shared first step: it verifies the signed
 * catalog, requires the selection to match the catalog's agents, and decodes and canonicalizes the
 * document. PlanCatalogRequest builds on it to produce a WritePlan, filling the caller's
 * RenderInputScope. ValidatePreview recovers any interrupted transaction first, so the recomputed
 * token reflects the files after recovery.
 */
#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/fragments/router_url.h"
#include "agent/journal/found_journal.h"
#include "agent/models/catalog_check.h"
#include "agent/modelconfig/canonical.h"
#include "agent/plan/build.h"
#include "agent/preview/preview.h"
#include "platform/crypto.h"

namespace korvex::agent {
namespace {

constexpr const char* kDocumentInvalid = "canonical model configuration is invalid";

std::vector<std::string> ModelAgents(const std::vector<Kind>& kinds) {
  std::vector<std::string> out;
  for (Kind k : kinds) out.emplace_back(ModelAgent(k));
  return out;
}

}  // namespace

Result<ValidatedRequest> ValidateV2(const Service& service, const std::vector<Kind>& selection,
                                    std::string_view catalog_token, std::string_view model_config) {
  KORVEX_ASSIGN_OR_RETURN(modelconfig::CatalogClaims claims, VerifyCatalogToken(service, catalog_token));
  KORVEX_ASSIGN_OR_RETURN(std::vector<Kind> kinds, NormalizeSelection(selection));
  std::vector<std::string> agents;
  for (Kind k : kinds) agents.emplace_back(KindText(k));
  // Vector equality: the normalized selection must name the same agents in the same order as the
  // catalog, so a catalog for claude and codex rejects a selection of claude alone.
  if (agents != claims.agents) {
    return OperationError(ErrorCode::kModelCatalogStale, "model catalog Agent scope changed");
  }
  // The document may use only the catalog's agents and models; the decode error is kept as the
  // cause.
  Result<modelconfig::Config> config = modelconfig::Decode(model_config, claims.agents, claims.models);
  if (!config.ok()) {
    return OperationErrorWithCause(ErrorCode::kModelConfigInvalid, kDocumentInvalid, config.error());
  }
  Result<std::string> canonical = modelconfig::Canonical(*config);
  // Unlike a decode failure, a canonicalization failure is reported without its cause.
  if (!canonical.ok()) return OperationError(ErrorCode::kModelConfigInvalid, kDocumentInvalid);
  return ValidatedRequest{std::move(config).value(), std::move(canonical).value(), std::move(claims)};
}

Error ValidateRefreshedModels(const std::vector<Kind>& selection, std::string_view model_config,
                              const std::vector<std::string>& models) {
  // Any decode failure against the refreshed model list, whatever its reason, is reported as a
  // model no longer available.
  if (!modelconfig::Decode(model_config, ModelAgents(selection), models).ok()) {
    return OperationError(ErrorCode::kModelNotAvailable, "a selected model is no longer available");
  }
  return Error();
}

Result<CatalogBinding> BindCatalog(Service& service, const ContextPtr& ctx, const std::vector<Kind>& selection,
                                   std::string_view catalog_token, std::string_view model_config) {
  // The operation is held until the function returns, covering the signer check and the
  // validation.
  KORVEX_ASSIGN_OR_RETURN(Service::Operation op, service.Begin(ctx));
  if (Error err = service.EnsureExistingSigner()) return err;
  KORVEX_ASSIGN_OR_RETURN(ValidatedRequest v, ValidateV2(service, selection, catalog_token, model_config));
  return CatalogBinding{v.claims.owner, v.claims.router_base_url, v.claims.deployment_id, v.claims.protocol_version,
                        v.claims.models};
}

Result<WritePlan> PlanCatalogRequest(Service& service, const std::vector<AgentPlan>& plans,
                                     const std::vector<Kind>& selection, std::string_view catalog_token,
                                     std::string_view model_config, std::optional<RenderInputScope>& scope) {
  KORVEX_ASSIGN_OR_RETURN(ValidatedRequest v, ValidateV2(service, selection, catalog_token, model_config));
  Result<std::string> api = ApiURL(v.claims.router_base_url);
  // An unusable router address in a verified catalog is reported as a stale catalog, not as an
  // invalid document.
  if (!api.ok()) return OperationError(ErrorCode::kModelCatalogStale, "model catalog router address is invalid");
  RenderInput input{std::move(v.config), v.claims.router_base_url, std::move(api).value(), true};
  // Placed in the caller's optional, so it outlives this call while the caller uses the plan.
  scope.emplace(service, input);
  return BuildPlan(service, plans, std::move(v.canonical), input, v.claims);
}

Error ValidatePreview(Service& service, const ContextPtr& ctx, const WriteRequest& request) {
  KORVEX_ASSIGN_OR_RETURN(Service::Operation op, service.Begin(ctx));
  // The write's first look at the files: an interrupted transaction found
  // here is undone first, so that the token is checked against the files
  // as they are once recovered.
  if (Error err = journal::RecoverBeforeWriting(service)) return err;
  if (Error err = service.EnsureExistingSigner()) return err;
  KORVEX_ASSIGN_OR_RETURN(std::vector<AgentPlan> plans, NormalizeAgentPlans(request.agents, request.modes));
  if (Error err = ValidateRebuildApproval(plans, request.approve_rebuild)) return err;
  std::optional<RenderInputScope> scope;
  KORVEX_ASSIGN_OR_RETURN(WritePlan plan, PlanCatalogRequest(service, plans, request.agents, request.catalog_token,
                                                             request.model_config, scope));
  Result<std::string> token = TokenForPlan(service, plan);
  // The plan's contents are wiped as soon as the token is made; after that, only its drift list
  // and Codex auth flag are read.
  WipePlan(plan);
  const Error stale = OperationError(ErrorCode::kPreviewStale, "Agent configuration changed after preview");
  if (!token.ok()) {
    // A document too large for any token is refused as such, not as stale.
    if (CodeOf(token.error()) == ErrorCode::kModelConfigInvalid) return token.error();
    return stale;
  }
  // Lengths are compared first; the contents are then compared in constant time.
  if (token->size() != request.revision_token.size() ||
      !platform::ConstantTimeEqual(*token, request.revision_token)) {
    return stale;
  }
  // The approval must equal whether drift exists: approving an overwrite when nothing drifted is
  // refused, just as failing to approve real drift is.
  if (request.approve_managed_overwrite != !plan.drifted_agents.empty()) {
    return OperationError(ErrorCode::kManagedConfigDrift,
                          "managed Agent configuration drift approval does not match preview");
  }
  if (request.approve_codex_auth_change != plan.requires_codex_auth_approval) {
    return OperationError(ErrorCode::kInvalidParams, "Codex authentication approval does not match preview");
  }
  return Error();
}

}  // namespace korvex::agent
