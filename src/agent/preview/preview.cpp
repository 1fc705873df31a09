/*
 * Builds the preview of an Agent write from a write plan, without the key or anything written.
 * RequestPreview opens a service operation, checks the context and that a signer already exists,
 * normalises the agent plans and plans the catalog-bound request. It then passes the plan to
 * PreviewForPlan and wipes the plan before returning. PreviewForPlan signs the revision token
 * first and renders the managed fragments with the redacted key. It then groups the plan's
 * agent-scope files under each agent, merges their warnings through UniqueWarnings, and describes
 * the last-applied record as a separate state change.
 */
#include "agent/preview/preview.h"

#include <algorithm>

#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/core/write_result.h"
#include "agent/detect/detector.h"
#include "agent/plan/build.h"

namespace korvex::agent {
namespace {

// With no backup the default plan is returned, so pattern and warning stay empty and are omitted
// from JSON; otherwise "/h/a.json" gives the pattern "/h/a.json.bak-<timestamp>-<random>", marked
// sensitive, with kWriteWarning.
BackupPlan BackupOf(bool required, const std::string& source) {
  if (!required) return BackupPlan{};
  return BackupPlan{true, source + std::string(kBackupPatternSuffix), true, kWriteWarning};
}

FilePreview FilePreviewOf(const PlannedFile& f) {
  FilePreview p;
  p.role = f.role;
  p.path = f.target_path;
  // An in-place write leaves source_path empty, so the field is omitted; only a move such as a
  // migration shows it.
  if (f.source_path != f.target_path) p.source_path = f.source_path;
  p.format = f.format;
  p.operation = f.operation;
  p.operations = {f.operation};
  // A file that keeps parts of its current content lists, for example, {"replace", "preserve"}.
  if (!f.preserves.empty()) p.operations.emplace_back(kPreserveOperation);
  p.contains_api_key = f.contains_api_key;
  p.preserves = f.preserves;
  // The backup is of backup_source, which for a deleted migration source is that source itself.
  p.backup = BackupOf(f.backup_required, f.backup_source);
  p.warning = f.warning;
  return p;
}

}  // namespace

// Keeps the first copy of each non-empty text by linear search, then sorts by bytes, so
// {"b","","a","b","Z"} becomes {"Z","a","b"}; taking the vector by value lets each kept string be
// moved.
std::vector<std::string> UniqueWarnings(std::vector<std::string> warnings) {
  std::vector<std::string> out;
  for (std::string& w : warnings) {
    if (!w.empty() && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Preview> PreviewForPlan(Service& service, const WritePlan& plan) {
  // The token is signed before any rendering, so a signing failure such as an oversize document
  // ends the preview early.
  KORVEX_ASSIGN_OR_RETURN(std::string token, TokenForPlan(service, plan));
  Result<std::map<Kind, AgentState>> targets = Detector(service.detector()).TargetStates();
  // Any detector failure becomes this one error; the detector's own error is not kept.
  if (!targets.ok()) return OperationError(ErrorCode::kConfigInvalid, "Agent target paths are unavailable");
  // Rendering with kRedactedAPIKey keeps every key out of the fragments.
  KORVEX_ASSIGN_OR_RETURN(std::vector<Fragment> fragments,
                          RenderFragments(plan.kinds, *targets, plan.render_input, kRedactedAPIKey));

  Preview preview;
  preview.revision_token = std::move(token);
  FilePreview state;
  state.path = service.StatePath(kLastAppliedName);
  state.format = std::string(kFormatJSON);
  // An existing record is replaced and backed up; a missing one is created without a backup.
  state.operation = std::string(plan.last_applied_revision.exists ? kPlanReplace : kPlanCreate);
  state.operations = {state.operation};
  state.backup = BackupOf(plan.last_applied_revision.exists, state.path);

  std::vector<std::string> all_warnings;
  for (const AgentPlan& agent : plan.agent_plans) {
    AgentPreview a;
    a.agent = std::string(KindText(agent.kind));
    a.mode = std::string(ModeText(agent.mode));
    a.name = std::string(AgentName(agent.kind));
    std::vector<std::string> warnings;
    for (const PlannedFile& f : plan.files) {
      // Only agent-scope files of this agent are taken, in plan.files order.
      if (f.scope != kPlanScopeAgent || f.agent != agent.kind) continue;
      FilePreview p = FilePreviewOf(f);
      if (!p.warning.empty()) warnings.push_back(p.warning);
      if (p.backup.required) warnings.push_back(p.backup.warning);
      a.files.push_back(std::move(p));
    }
    // The raw lists are merged before deduplication, so the overall list also drops repeats across
    // agents.
    all_warnings.insert(all_warnings.end(), warnings.begin(), warnings.end());
    a.warnings = UniqueWarnings(std::move(warnings));
    preview.agents.push_back(std::move(a));
  }
  preview.warnings = UniqueWarnings(std::move(all_warnings));
  preview.model_config.text = plan.canonical_config;
  preview.fragments = std::move(fragments);
  preview.managed_config_drift = !plan.drifted_agents.empty();
  for (Kind k : plan.drifted_agents) preview.drifted_agents.emplace_back(KindText(k));
  preview.managed_collisions = plan.managed_collisions;
  preview.requires_codex_auth_approval = plan.requires_codex_auth_approval;
  preview.state_change = std::move(state);
  return preview;
}

Result<Preview> RequestPreview(Service& service, const ContextPtr& ctx, const PreviewRequest& request) {
  KORVEX_ASSIGN_OR_RETURN(Service::Operation op, service.Begin(ctx));
  // A cancelled context or a missing signer stops the request before any planning;
  // EnsureExistingSigner is expected not to create a key.
  if (Error err = ContextError(ctx)) return err;
  if (Error err = service.EnsureExistingSigner()) return err;
  KORVEX_ASSIGN_OR_RETURN(std::vector<AgentPlan> plans, NormalizeAgentPlans(request.agents, request.modes));
  // The scope keeps the render input set until this function returns.
  std::optional<RenderInputScope> scope;
  KORVEX_ASSIGN_OR_RETURN(WritePlan plan, PlanCatalogRequest(service, plans, request.agents, request.catalog_token,
                                                             request.model_config, scope));
  Result<Preview> preview = PreviewForPlan(service, plan);
  // The plan is wiped whether or not the preview succeeded.
  WipePlan(plan);
  return preview;
}

}  // namespace korvex::agent
