/*
 * Builds the WriteResult a transaction reports and patches it as the transaction runs.
 * ResultForPlan lays out one status per plan kind, with a file status for each agent file of that
 * kind, plus the state change; every later call finds its entry again by the agent's KindText and
 * the file's target path. Files in the manager-state scope go to state_change and state_backup
 * instead of to an agent. A lookup that finds no agent or file leaves the result unchanged.
 */
#include "agent/write/result_marks.h"

#include "agent/core/kinds.h"
#include "agent/core/operation_error.h"

namespace korvex::agent {

namespace {

bool IsState(const PlannedFile& file) { return file.scope == kPlanScopeManagerState; }

FileWriteStatus StatusFor(const PlannedFile& file) {
  FileWriteStatus status;
  status.path = file.target_path;
  status.operation = file.operation;
  return status;
}

// This is a linear search on the agent text, returning nullptr for a kind the plan did not list;
// callers then record nothing.
AgentWriteStatus* StatusOf(WriteResult& result, Kind kind) {
  for (AgentWriteStatus& a : result.agents) {
    if (a.agent == KindText(kind)) return &a;
  }
  return nullptr;
}

FileWriteStatus* FileOf(AgentWriteStatus& status, const std::string& path) {
  for (FileWriteStatus& f : status.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace

WriteResult ResultForPlan(const WritePlan& plan, std::string transaction_id) {
  WriteResult result;
  result.transaction_id = std::move(transaction_id);
  // Status order follows plan.kinds, and a kind with no agent files still gets a status with an
  // empty file list.
  for (Kind kind : plan.kinds) {
    AgentWriteStatus status;
    status.agent = std::string(KindText(kind));
    for (const PlannedFile& f : plan.files) {
      if (!IsState(f) && f.agent == kind) status.files.push_back(StatusFor(f));
    }
    result.agents.push_back(std::move(status));
  }
  // If the plan held more than one state file, the last one would win.
  for (const PlannedFile& f : plan.files) {
    if (IsState(f)) result.state_change = StatusFor(f);
  }
  return result;
}

void AppendAgentBackup(WriteResult& result, const PlannedFile& file, const std::string& backup_path) {
  if (IsState(file)) {
    FileWriteStatus backup;
    backup.path = backup_path;
    backup.operation = "backup";
    backup.backup_path = backup_path;
    result.state_backup = std::move(backup);
    return;
  }
  AgentWriteStatus* status = StatusOf(result, file.agent);
  if (status == nullptr) return;
  status->backups.push_back(backup_path);
  if (FileWriteStatus* f = FileOf(*status, file.target_path)) f->backup_path = backup_path;
}

// With an empty set, contains is false for every path, so every backup entry and backup_path is
// dropped.
void ClearResultBackups(WriteResult& result) { RetainResultBackups(result, {}); }

void RetainResultBackups(WriteResult& result, const std::set<std::string>& kept) {
  // AppendAgentBackup sets backup_path equal to path, so matching on backup_path alone is enough.
  if (result.state_backup && !kept.contains(result.state_backup->backup_path)) result.state_backup.reset();
  for (AgentWriteStatus& a : result.agents) {
    std::erase_if(a.backups, [&](const std::string& p) { return !kept.contains(p); });
    for (FileWriteStatus& f : a.files) {
      if (!kept.contains(f.backup_path)) f.backup_path.clear();
    }
  }
}

void MarkPlannedFileReplaced(WriteResult& result, const PlannedFile& file) {
  if (IsState(file)) {
    if (result.state_change) {
      result.state_change->operation = file.operation;
      result.state_change->replaced = true;
    }
    return;
  }
  AgentWriteStatus* status = StatusOf(result, file.agent);
  if (status == nullptr) return;
  status->changed.push_back(file.target_path);
  if (FileWriteStatus* f = FileOf(*status, file.target_path)) f->replaced = true;
}

// Every agent gets the same code, whether or not its files were written.
void MarkResultFailure(WriteResult& result, const Error& err) {
  const std::string code(CodeText(CodeOf(err)));
  for (AgentWriteStatus& a : result.agents) {
    a.success = false;
    a.error_code = code;
  }
}

}  // namespace korvex::agent
