// Previews of an Agent write and their revision tokens. A change is made
// in two requests: the preview shows what would be written and answers a
// revision token; the write must present it and goes ahead only when
// planning the same request again gives the same token byte for byte. The
// token binds the selection and modes, the canonical document, the
// catalog, the router's identity, the revisions of every involved file and
// of the last-applied record, and the drift and approval outcome; never
// the key or rendered content.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/modelconfig/config.h"
#include "agent/modelconfig/token.h"
#include "agent/plan/build.h"
#include "agent/plan/plan.h"
#include "agent/render/fragments.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "json/schema.h"

namespace korvex::agent {

inline constexpr std::string_view kBackupPatternSuffix = ".bak-<timestamp>-<random>";
inline constexpr std::string_view kPreserveOperation = "preserve";

struct PreviewRequest {
  std::vector<Kind> agents;
  std::map<Kind, ConfigMode> modes;  // may be empty: every agent merges
  std::string catalog_token;
  std::string model_config;  // raw JSON
};

// An agent.write request; ValidatePreview reads everything but the key.
struct WriteRequest {
  std::vector<Kind> agents;
  std::map<Kind, ConfigMode> modes;
  std::vector<Kind> approve_rebuild;
  std::string revision_token;
  SecretBytes api_key;
  std::string catalog_token;
  std::string model_config;
  bool approve_managed_overwrite = false;
  bool approve_codex_auth_change = false;
};

// The router a catalog token was signed for, and its models.
struct CatalogBinding {
  std::string owner;
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::vector<std::string> models;
};

struct BackupPlan {
  bool required = false;
  std::string pattern;
  bool sensitive = false;
  std::string warning;
  static json::Fields JsonFields() {
    return {
        json::Field<&BackupPlan::required>("required"),
        json::Field<&BackupPlan::pattern>("pattern", json::kOmitEmpty),
        json::Field<&BackupPlan::sensitive>("sensitive"),
        json::Field<&BackupPlan::warning>("warning", json::kOmitEmpty),
    };
  }
};

struct FilePreview {
  std::string role;  // empty for the last-applied record
  std::string path;  // the target
  std::string source_path;  // only when it differs from the target
  std::string format;
  std::string operation;
  std::vector<std::string> operations;  // the operation, then "preserve" when something is preserved
  bool contains_api_key = false;
  std::vector<std::string> preserves;
  BackupPlan backup;
  std::string warning;
  static json::Fields JsonFields() {
    return {
        json::Field<&FilePreview::role>("role"),
        json::Field<&FilePreview::path>("path"),
        json::Field<&FilePreview::source_path>("source_path", json::kOmitEmpty),
        json::Field<&FilePreview::format>("format"),
        json::Field<&FilePreview::operation>("operation"),
        json::Field<&FilePreview::operations>("operations"),
        json::Field<&FilePreview::contains_api_key>("contains_api_key"),
        json::Field<&FilePreview::preserves>("preserves", json::kOmitEmpty),
        json::Field<&FilePreview::backup>("backup"),
        json::Field<&FilePreview::warning>("warning", json::kOmitEmpty),
    };
  }
};

struct AgentPreview {
  std::string agent;
  std::string mode;
  std::string name;
  std::vector<FilePreview> files;
  std::vector<std::string> warnings;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentPreview::agent>("agent"),
        json::Field<&AgentPreview::mode>("mode"),
        json::Field<&AgentPreview::name>("name"),
        json::Field<&AgentPreview::files>("files"),
        json::Field<&AgentPreview::warnings>("warnings", json::kOmitEmpty),
    };
  }
};

struct Preview {
  std::string revision_token;
  std::vector<AgentPreview> agents;
  std::vector<std::string> warnings;
  json::RawValue model_config;
  std::vector<Fragment> fragments;
  bool managed_config_drift = false;
  std::vector<std::string> drifted_agents;
  std::vector<ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
  std::optional<FilePreview> state_change;
  std::optional<FilePreview> state_backup;  // never set by a preview
  static json::Fields JsonFields() {
    return {
        json::Field<&Preview::revision_token>("revision_token"),
        json::Field<&Preview::agents>("agents"),
        json::Field<&Preview::warnings>("warnings", json::kOmitEmpty),
        json::Field<&Preview::model_config>("model_config"),
        json::Field<&Preview::fragments>("fragments"),
        json::Field<&Preview::managed_config_drift>("managed_config_drift"),
        json::Field<&Preview::drifted_agents>("drifted_agents"),
        json::Field<&Preview::managed_collisions>("managed_collisions"),
        json::Field<&Preview::requires_codex_auth_approval>("requires_codex_auth_approval"),
        json::Field<&Preview::state_change>("state_change", json::kOmitEmpty),
        json::Field<&Preview::state_backup>("state_backup", json::kOmitEmpty),
    };
  }
};

// --- The common validation of a catalog-bound request ---

struct ValidatedRequest {
  modelconfig::Config config;
  std::string canonical;
  modelconfig::CatalogClaims claims;
};

// The catalog token (its errors unchanged), the selection (normalised; its
// errors unchanged) equal to the token's agents (else MODEL_CATALOG_STALE
// "model catalog Agent scope changed"), and the document read for those
// agents against the token's models: MODEL_CONFIG_INVALID "canonical model
// configuration is invalid", with the reader's ValidationError as cause
// when it refused the document. Needs the locks and the loaded signer.
Result<ValidatedRequest> ValidateV2(const Service& service, const std::vector<Kind>& selection,
                                    std::string_view catalog_token, std::string_view model_config);

// ValidateV2, the API base URL of the token's router, the service's render
// input (kept set through `scope` for the rest of the caller's operation,
// root-model ownership on, no key) and the plan. The caller holds the
// locks with the signer loaded; the preview, its validation and the write
// plan this way.
Result<WritePlan> PlanCatalogRequest(Service& service, const std::vector<AgentPlan>& plans,
                                     const std::vector<Kind>& selection, std::string_view catalog_token,
                                     std::string_view model_config, std::optional<RenderInputScope>& scope);

// --- Tokens ---

// The SHA-256 of the canonical claims, as 64 lower-case hex digits.
Result<std::string> CatalogIdentity(const modelconfig::CatalogClaims& claims);
// The cleaned backup source when the file is backed up, else "".
std::string BackupClaimPath(const PlannedFile& file);
// The claims of a plan, before the signer's normalisation.
Result<modelconfig::RevisionClaims> RevisionClaimsForPlan(const WritePlan& plan);
// The revision token of a plan under the service's signer: deterministic
// (no time, counter or random part). A document too large for a token is
// MODEL_CONFIG_INVALID with the ValidationError {"", "size"}; other
// signing failures are the signer's own.
Result<std::string> TokenForPlan(const Service& service, const WritePlan& plan);

// --- Previews ---

// Without empty texts and repeats, sorted by bytes.
std::vector<std::string> UniqueWarnings(std::vector<std::string> warnings);
// The preview of a plan: its token, the redacted managed fragments and
// what happens to every file and to the last-applied record.
Result<Preview> PreviewForPlan(Service& service, const WritePlan& plan);

// --- Operations (each takes the mutex and the operation lock for its whole run) ---

// The preview with its revision token; never creates the signing key.
Result<Preview> RequestPreview(Service& service, const ContextPtr& ctx, const PreviewRequest& request);
// Whether the write request still matches its preview: the rebuild
// approvals first (before any agent file is read), then the token
// (PREVIEW_STALE "Agent configuration changed after preview"), the drift
// approval (MANAGED_CONFIG_DRIFT) and the Codex approval (INVALID_PARAMS).
Error ValidatePreview(Service& service, const ContextPtr& ctx, const WriteRequest& request);
// The router binding recorded in the catalog token.
Result<CatalogBinding> BindCatalog(Service& service, const ContextPtr& ctx, const std::vector<Kind>& selection,
                                   std::string_view catalog_token, std::string_view model_config);
// Every chosen model of the document is in the router's fresh list, else
// MODEL_NOT_AVAILABLE "a selected model is no longer available". No lock.
Error ValidateRefreshedModels(const std::vector<Kind>& selection, std::string_view model_config,
                              const std::vector<std::string>& models);

}  // namespace korvex::agent
