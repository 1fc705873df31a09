/*
 * Turns a built cleanup plan into what a client sees before approving it: a revision token signed
 * over the plan's claims, together with the agent, the drift flag and the effect on each file.
 * WriteCleanup calls CleanupTokenForPlan again on a rebuilt plan, so the preview token matches the
 * write-time token only when every signed field is unchanged.
 */
#include <algorithm>

#include "agent/cleanup/cleanup.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"

namespace korvex::agent {

namespace {

// Every effect requires a backup whose pattern is the backup source followed by
// kBackupPatternSuffix; the operation fills both the single field and the list.
FilePreview Effect(std::string role, std::string path, std::string format, std::string operation,
                   std::string backup_source, bool sensitive) {
  FilePreview p;
  p.role = std::move(role);
  p.path = std::move(path);
  p.format = std::move(format);
  p.operation = operation;
  p.operations = {std::move(operation)};
  p.backup.required = true;
  p.backup.pattern = std::move(backup_source) + std::string(kBackupPatternSuffix);
  p.backup.sensitive = sensitive;
  return p;
}

}  // namespace

// Signs using the first kind in the plan; BuildCleanupPlan puts exactly one kind there.
Result<std::string> CleanupTokenForPlan(const Service& service, const CleanupPlan& plan) {
  if (service.signer() == nullptr) return Error::New("no signer");
  return service.signer()->SignCleanupRevision(std::string(KindText(plan.plan.kinds.front())), plan.claim_files,
                                                plan.state_operation, plan.plan.last_applied_revision, plan.drift());
}

Result<CleanupPreview> CleanupPreviewForPlan(const Service& service, const CleanupPlan& plan) {
  Result<std::string> token = CleanupTokenForPlan(service, plan);
  if (!token.ok()) {
    return OperationError(ErrorCode::kModelStateInvalid, "Agent cleanup revision token could not be created");
  }
  CleanupPreview out;
  out.revision_token = std::move(token).value();
  out.agent = std::string(KindText(plan.plan.kinds.front()));
  out.managed_config_drift = plan.drift();
  const std::string record = service.StatePath(kLastAppliedName);
  // The record appears twice: once with the planned state operation and once as a backup effect.
  out.state_change = Effect(std::string(kRoleState), record, std::string(kFormatJSON), plan.state_operation, record,
                            false);
  out.state_backup = Effect(std::string(kRoleState), record, std::string(kFormatJSON), "backup", record, false);
  for (const PlannedFile& f : plan.plan.files) {
    // The manager-state entry is skipped here because state_change already describes it.
    if (f.scope == kPlanScopeManagerState) continue;
    auto removed = plan.removed_by_target.find(f.target_path);
    if (removed != plan.removed_by_target.end()) {
      out.removed_paths.insert(out.removed_paths.end(), removed->second.begin(), removed->second.end());
    }
    // Agent files are always marked sensitive, whether or not they hold an API key.
    FilePreview p = Effect(f.role, f.target_path, f.format, f.operation, f.backup_source, true);
    p.contains_api_key = f.contains_api_key;
    out.files.push_back(std::move(p));
  }
  // Removed paths from all files are sorted and de-duplicated, so a path removed from two files is
  // listed only once.
  std::sort(out.removed_paths.begin(), out.removed_paths.end());
  out.removed_paths.erase(std::unique(out.removed_paths.begin(), out.removed_paths.end()), out.removed_paths.end());
  return out;
}

}  // namespace korvex::agent
