/*
 * Adds the new last-applied record to a write plan as its final file. Each planned kind's agent
 * files are rendered with the key and handed to NewSidecarEntry. NextSidecarBytes then merges
 * those entries with the state planning read and produces the record's bytes. The record is
 * planned from the plan's last_applied fields, so the transaction verifies, backs up and writes it
 * like any other file.
 */
#include "agent/write/sidecar_plan.h"

#include <map>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/lastapplied/record.h"
#include "base/secret_bytes.h"

namespace korvex::agent {

namespace {

// The rendered files hold the key: zeroed on every way out.
struct RenderedFiles {
  std::vector<RenderedAgentFile> files;
  RenderedFiles() = default;
  RenderedFiles(const RenderedFiles&) = delete;
  RenderedFiles& operator=(const RenderedFiles&) = delete;
  // This runs on every early return inside the loop, including a failed KORVEX_ASSIGN_OR_RETURN,
  // so key-bearing content is zeroed before Write sees the error.
  ~RenderedFiles() {
    for (RenderedAgentFile& f : files) SecureZero(f.content);
  }
};

}  // namespace

Error AppendSidecarPlan(const Service& service, WritePlan& plan, std::string_view key) {
  const Error cannot_create = OperationError(ErrorCode::kModelStateInvalid, "Agent model state could not be created");
  // Without a config no entry can be built, so the function returns before anything is rendered.
  if (!plan.render_input.config) return cannot_create;
  std::map<Kind, LastAppliedAgent> written;
  for (Kind kind : plan.kinds) {
    // The buffer is scoped to one kind, so each kind's rendered files are zeroed once its entry is
    // made.
    RenderedFiles rendered;
    for (const PlannedFile& f : plan.files) {
      // A deleted file (a migrated source) is nothing the manager owns.
      if (f.scope != kPlanScopeAgent || f.agent != kind || f.operation == kPlanDelete) continue;
      // A file with no render step is treated as a render failure.
      Result<std::string> bytes = f.render ? f.render(key) : Result<std::string>(Error::New("no render step"));
      if (!bytes.ok()) return OperationError(ErrorCode::kWriteFailed, "could not render an Agent configuration file");
      rendered.files.push_back(RenderedAgentFile{f.role, f.target_path, std::move(bytes).value()});
    }
    KORVEX_ASSIGN_OR_RETURN(LastAppliedAgent entry,
                            NewSidecarEntry(service, *plan.render_input.config, kind, rendered.files));
    written.emplace(kind, std::move(entry));
  }
  KORVEX_ASSIGN_OR_RETURN(std::string bytes, NextSidecarBytes(service, plan.last_applied_state, written));

  // Whether a record already exists decides the operation, the mode and whether a backup is made;
  // a new record gets mode 0600.
  const bool exists = plan.last_applied_revision.exists;
  PlannedFile f;
  f.role = std::string(kRoleState);
  f.format = std::string(kFormatJSON);
  f.scope = std::string(kPlanScopeManagerState);
  f.source_path = f.target_path = service.StatePath(kLastAppliedName);
  f.operation = std::string(exists ? kPlanReplace : kPlanCreate);
  f.source_revision = f.target_revision = plan.last_applied_revision;
  f.source_content = plan.last_applied_bytes;
  f.source_mode = plan.last_applied_mode;
  f.target_mode = exists ? plan.last_applied_mode : 0600;
  f.backup_required = exists;
  f.backup_source = f.restore_from = f.source_path;
  // The key is ignored here, so every render returns the same captured bytes.
  f.render = [bytes = std::move(bytes)](std::string_view) -> Result<std::string> { return bytes; };
  plan.files.push_back(std::move(f));
  return Error();
}

}  // namespace korvex::agent
