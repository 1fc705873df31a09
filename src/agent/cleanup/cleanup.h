// Cleanup: taking out of one agent's files exactly what the last write
// recorded as the manager's, and forgetting the agent in the last-applied
// record. Like a write it comes in two requests: the preview answers a
// cleanup-revision token, and the write plans again from the files as they
// are then, compares tokens and runs the plan through the write
// transaction without a key. A cleanup never adds anything: a file is
// rewritten without the managed entries or deleted when nothing else is
// left; the record is rewritten without the agent or deleted when it was
// the last one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/modelconfig/config.h"
#include "agent/modelconfig/token.h"
#include "agent/plan/plan.h"
#include "agent/preview/preview.h"
#include "agent/write/transaction.h"
#include "base/context.h"
#include "base/result.h"
#include "json/schema.h"

namespace korvex::agent {

struct CleanupWriteRequest {
  std::string agent;  // checked: "claude", "opencode" or "codex"
  std::string revision_token;
  bool approve_managed_overwrite = false;
};

struct CleanupPreview {
  std::string revision_token;
  std::string agent;
  std::vector<FilePreview> files;  // the files replaced or deleted, in the record's order
  std::vector<std::string> removed_paths;  // sorted, each once
  bool managed_config_drift = false;
  std::optional<FilePreview> state_change;
  std::optional<FilePreview> state_backup;
  static json::Fields JsonFields() {
    return {
        json::Field<&CleanupPreview::revision_token>("revision_token"),
        json::Field<&CleanupPreview::agent>("agent"),
        json::Field<&CleanupPreview::files>("files"),
        json::Field<&CleanupPreview::removed_paths>("removed_paths"),
        json::Field<&CleanupPreview::managed_config_drift>("managed_config_drift"),
        json::Field<&CleanupPreview::state_change>("state_change", json::kOmitEmpty),
        json::Field<&CleanupPreview::state_backup>("state_backup", json::kOmitEmpty),
    };
  }
};

// The write plan of a cleanup (one agent in mode merge; its files to
// replace or delete, then the record; a guard per recorded file that is
// gone) and what only a cleanup has.
struct CleanupPlan {
  WritePlan plan;
  std::map<std::string, std::vector<std::string>> removed_by_target;
  std::vector<modelconfig::CleanupRevisionFile> claim_files;
  std::string state_operation;  // "replace" or "delete"
  bool drift() const { return !plan.drifted_agents.empty(); }
};

// "toml" for the Codex file of role "config"; for OpenCode "jsonc" when the
// path's last element ends exactly in ".jsonc"; else "json".
std::string CleanupFileFormat(Kind kind, std::string_view role, std::string_view path);
// The saved section as a document {"version":1,"<agent>":section}, read
// structurally (no catalog).
Result<modelconfig::Config> DecodeCleanupModelConfig(Kind kind, std::string_view section);
// The plan from the record and the files as they are now. Needs the locks
// and the existing signer.
Result<CleanupPlan> BuildCleanupPlan(Service& service, Kind kind);
Result<std::string> CleanupTokenForPlan(const Service& service, const CleanupPlan& plan);
Result<CleanupPreview> CleanupPreviewForPlan(const Service& service, const CleanupPlan& plan);

// --- Operations (the service mutex, then the operation lock) ---

// Never creates the state directory or the lock: without them the
// preview is MODEL_STATE_INVALID "Agent cleanup coordination state is
// invalid".
Result<CleanupPreview> PreviewCleanup(Service& service, const ContextPtr& ctx, std::string_view agent);
TransactionOutcome WriteCleanup(Service& service, const ContextPtr& ctx, const CleanupWriteRequest& request);

}  // namespace korvex::agent
