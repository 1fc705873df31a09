/*
 * Carries out a write request. It replans from the request's catalog and document, and requires
 * the plan to reproduce the preview's revision token and approvals. It then rechecks rebuild
 * agents and every planned file against their recorded revisions, journals the plan and executes
 * it. Once planning succeeds, the file contents the plan holds are wiped on every return.
 */
#include "agent/write/request.h"

#include <optional>

#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/journal/found_journal.h"
#include "agent/write/sidecar_plan.h"
#include "base/secret_bytes.h"
#include "platform/crypto.h"

namespace korvex::agent {

namespace {

// Zeroes the file contents the plan holds when the call ends.
struct PlanWipe {
  WritePlan& plan;
  // Runs on every return after the plan is built, error returns included.
  ~PlanWipe() { WipePlan(plan); }
};

Error StillPlanned(const Service& service, const WritePlan& plan) {
  for (const PlannedFile& f : plan.files) {
    // Manager-state files are verified under a different key purpose than agent files.
    const std::string_view purpose = f.scope == kPlanScopeManagerState ? kLastAppliedPurpose : kAgentFilePurpose;
    if (service.VerifyKeyedRevision(f.source_path, f.source_revision, purpose)) {
      return OperationError(ErrorCode::kPreviewStale, "Agent configuration changed after preview");
    }
    // A target that is its own source was already checked above.
    if (f.target_path != f.source_path && service.VerifyKeyedRevision(f.target_path, f.target_revision, purpose)) {
      return OperationError(ErrorCode::kPreviewStale, "Agent configuration target changed after preview");
    }
  }
  return Error();
}

}  // namespace

TransactionOutcome Write(Service& service, const ContextPtr& ctx, const WriteRequest& request) {
  Result<Service::Operation> op = service.Begin(ctx);
  if (!op.ok()) return {{}, op.error()};
  // Another manager's interrupted transaction is undone before this one
  // journals its own.
  if (Error err = journal::RecoverBeforeWriting(service)) return {{}, err};
  // This check comes after recovery, so a malformed request still lets an interrupted transaction
  // be undone.
  if (request.api_key.empty() || request.revision_token.empty()) {
    return {{}, OperationError(ErrorCode::kInvalidParams, "API key and revision token are required")};
  }
  Result<std::vector<AgentPlan>> plans = NormalizeAgentPlans(request.agents, request.modes);
  if (!plans.ok()) return {{}, plans.error()};
  if (Error err = ValidateRebuildApproval(*plans, request.approve_rebuild)) return {{}, err};
  // The key is copied out of the const request, so this call owns the copy that is passed to the
  // sidecar plan and to execution.
  const SecretBytes key = request.api_key.Clone();
  if (Error err = service.EnsureSigner()) return {{}, err};

  std::optional<RenderInputScope> scope;
  Result<WritePlan> planned =
      PlanCatalogRequest(service, *plans, request.agents, request.catalog_token, request.model_config, scope);
  if (!planned.ok()) return {{}, planned.error()};
  WritePlan plan = std::move(planned).value();
  PlanWipe wipe{plan};

  if (request.approve_managed_overwrite != !plan.drifted_agents.empty()) {
    return {{}, OperationError(ErrorCode::kManagedConfigDrift, "managed Agent configuration drift requires approval")};
  }
  if (request.approve_codex_auth_change != plan.requires_codex_auth_approval) {
    return {{}, OperationError(ErrorCode::kInvalidParams, "Codex authentication approval does not match preview")};
  }
  Result<std::string> token = TokenForPlan(service, plan);
  if (!token.ok()) {
    // Any signing failure, including a document too large, is reported here as invalid trust
    // state, unlike in ValidatePreview.
    return {{}, OperationError(ErrorCode::kModelStateInvalid, "Agent revision token could not be created")};
  }
  if (token->size() != request.revision_token.size() ||
      !platform::ConstantTimeEqual(*token, request.revision_token)) {
    return {{}, OperationError(ErrorCode::kPreviewStale, "Agent configuration changed after preview")};
  }
  // Passing nullptr selects the plain rebuild-state check, since no target has been replaced yet.
  if (Error err = RevalidateRebuildAgents(service, plan, nullptr)) return {{}, err};
  if (Error err = ContextError(ctx)) return {{}, err};
  // These are the last checks before anything is journaled; after AppendSidecarPlan the plan is
  // executed.
  if (Error err = StillPlanned(service, plan)) return {{}, err};
  if (Error err = AppendSidecarPlan(service, plan, key.view())) return {{}, err};
  return ExecutePlan(service, ctx, key.view(), plan);
}

}  // namespace korvex::agent
