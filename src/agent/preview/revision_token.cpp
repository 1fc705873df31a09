/*
 * Turns a write plan into the claims a revision token signs, then signs them. File paths are
 * cleaned and manager-state files left out before signing, so the same plan over the same files
 * yields the same claims. The catalog is carried as a SHA-256 hex digest of its canonical claims
 * rather than in full. A token that exceeds the signer's limits is reported as an invalid model
 * configuration.
 */
#include "agent/core/operation_error.h"
#include "agent/modelconfig/validation_error.h"
#include "agent/preview/preview.h"
#include "base/path.h"
#include "platform/crypto.h"

namespace korvex::agent {

// Lower-case hex of the SHA-256 of the canonical claims: equal claims give equal identities, and
// any changed claim changes the digest.
Result<std::string> CatalogIdentity(const modelconfig::CatalogClaims& claims) {
  KORVEX_ASSIGN_OR_RETURN(std::string canonical, modelconfig::CanonicalCatalogClaims(claims));
  KORVEX_ASSIGN_OR_RETURN(platform::Digest256 digest, platform::Sha256(canonical));
  return platform::HexLower(digest);
}

std::string BackupClaimPath(const PlannedFile& file) {
  // An empty claim stands both for no backup required and for a required backup with no source, so
  // the two are signed alike.
  if (!file.backup_required || file.backup_source.empty()) return "";
  return path::native::Clean(file.backup_source);
}

Result<modelconfig::RevisionClaims> RevisionClaimsForPlan(const WritePlan& plan) {
  modelconfig::RevisionClaims c;
  for (const AgentPlan& p : plan.agent_plans) {
    c.agent_plans.push_back({std::string(KindText(p.kind)), std::string(ModeText(p.mode))});
  }
  c.canonical_config = plan.canonical_config;
  KORVEX_ASSIGN_OR_RETURN(c.catalog_identity, CatalogIdentity(plan.catalog_claims));
  c.sidecar_revision = plan.last_applied_revision;
  c.router_base_url = plan.catalog_claims.router_base_url;
  c.deployment_id = plan.catalog_claims.deployment_id;
  c.protocol_version = plan.catalog_claims.protocol_version;
  // Only whether any agent drifted becomes this flag; the drifted agents' names are listed
  // separately below.
  c.managed_drift = !plan.drifted_agents.empty();
  c.requires_codex_auth_approval = plan.requires_codex_auth_approval;
  for (Kind k : plan.drifted_agents) c.drifted_agents.emplace_back(KindText(k));
  for (const PlannedFile& f : plan.files) {
    // Manager-state files are not part of the signed claims.
    if (f.scope == kPlanScopeManagerState) continue;
    modelconfig::RevisionFile rf;
    rf.agent = std::string(KindText(f.agent));
    rf.role = f.role;
    rf.format = f.format;
    rf.source_path = path::native::Clean(f.source_path);
    rf.target_path = path::native::Clean(f.target_path);
    rf.operation = f.operation;
    rf.backup_required = f.backup_required;
    rf.backup_source = BackupClaimPath(f);
    rf.source_revision = f.source_revision;
    rf.target_revision = f.target_revision;
    rf.companion_exists = f.companion_exists;
    c.files.push_back(std::move(rf));
  }
  return c;
}

Result<std::string> TokenForPlan(const Service& service, const WritePlan& plan) {
  const modelconfig::TokenSigner* signer = service.signer();
  // Without a signer no token can be made, and this is reported as invalid trust state.
  if (signer == nullptr) return OperationError(ErrorCode::kModelStateInvalid, "Agent model trust state is invalid");
  KORVEX_ASSIGN_OR_RETURN(modelconfig::RevisionClaims claims, RevisionClaimsForPlan(plan));
  Result<std::string> token = signer->SignRevision(std::move(claims));
  if (!token.ok() && token.error().Is(modelconfig::ErrTokenExceedsLimits())) {
    // The document is what makes a token too long (every other member is
    // bounded far below the limit): refused like any document too large.
    return OperationErrorWithCause(ErrorCode::kModelConfigInvalid, "canonical model configuration is invalid",
                                   modelconfig::MakeValidationError("", "size"));
  }
  return token;
}

}  // namespace korvex::agent
