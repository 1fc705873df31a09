// Whether the rebuild agents of a plan still qualify while their write
// runs. The write's own journal makes detection report a pending recovery,
// which is not a reason against this write; once a file of the agent was
// replaced, detection sees the new (valid) file, so the check goes by the
// set of replaced targets instead.
#include <map>
#include <optional>

#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/detect/state.h"
#include "agent/lastapplied/service_detect.h"
#include "agent/plan/build.h"
#include "agent/write/transaction.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent {

namespace {

// Also true for an empty list, so a file with no reasons counts as all syntax-invalid.
bool AllSyntaxInvalid(const std::vector<std::string>& reasons) {
  for (const std::string& r : reasons) {
    if (r != kReasonSyntaxInvalid) return false;
  }
  return true;
}

bool Contains(const std::vector<std::string>& reasons, std::string_view reason) {
  for (const std::string& r : reasons) {
    if (r == reason) return true;
  }
  return false;
}

// Without the pending-recovery reason that this write's journal causes.
void WithoutOwnJournal(AgentState& state) {
  // Removes every copy of the pending-recovery reason, then recomputes eligibility from what is
  // left.
  std::erase(state.recovery.reasons, std::string(kReasonRecoveryPending));
  bool any = false;
  bool files_ok = true;
  for (const RecoveryFileState& f : state.recovery.files) {
    files_ok = files_ok && AllSyntaxInvalid(f.reasons);
    any = any || Contains(f.reasons, kReasonSyntaxInvalid);
  }
  // Eligible only if each file's reasons are all syntax-invalid, at least one file has that
  // reason, and syntax-invalid is the only remaining agent reason. For example, agent reasons
  // {pending, syntax} with files [{syntax}, {}] become eligible.
  state.recovery.eligible = files_ok && any && state.recovery.reasons.size() == 1 &&
                            state.recovery.reasons[0] == kReasonSyntaxInvalid;
}

// Checks a rebuild agent midway through its write against the plan, file by file, matching files
// by role.
Error ValidateRebuildProgress(const Service& service, Kind kind, const AgentState& state, const WritePlan& plan,
                              const std::set<std::string>& replaced) {
  const Error refused = Error::New("rebuild progress does not match");
  std::vector<const PlannedFile*> files;
  for (const PlannedFile& f : plan.files) {
    if (f.scope != kPlanScopeManagerState && f.agent == kind && f.mode == ConfigMode::kRebuild) files.push_back(&f);
  }
  // The planned rebuild files and the detected recovery files must be equal in number.
  if (!state.detected || files.size() != state.recovery.files.size() || service.writesDisabled()) return refused;
  std::map<std::string, const RecoveryFileState*> by_role;
  for (const RecoveryFileState& r : state.recovery.files) {
    // A role seen twice among the detected files is refused.
    if (!by_role.try_emplace(r.role, &r).second) return refused;
  }
  for (const PlannedFile* f : files) {
    auto it = by_role.find(f->role);
    if (it == by_role.end()) return refused;
    const RecoveryFileState& r = *it->second;
    const std::string target = path::native::Clean(f->target_path);
    if (path::native::Clean(r.path) != target) return refused;
    // OpenCode files are not held to the planned format.
    if (kind != Kind::kOpenCode && r.format != f->format) return refused;
    // A replaced target now holds the new file, so its recovery reasons no longer apply.
    if (replaced.contains(target)) continue;
    // An unreplaced source must still match its recorded revision and still be broken in the way
    // the plan recorded.
    if (service.VerifyKeyedRevision(f->source_path, f->source_revision, kAgentFilePurpose)) return refused;
    if (!AllSyntaxInvalid(r.reasons)) return refused;
    if (Contains(r.reasons, kReasonSyntaxInvalid) != f->syntax_invalid) return refused;
  }
  return Error();
}

}  // namespace

Error RevalidateRebuildAgents(Service& service, const WritePlan& plan, const std::set<std::string>* replaced) {
  const Error stale = OperationError(ErrorCode::kPreviewStale, "Agent recovery state changed after preview");
  bool any = false;
  for (const AgentPlan& p : plan.agent_plans) any = any || p.mode == ConfigMode::kRebuild;
  // Plans without a rebuild agent skip detection entirely.
  if (!any) return Error();
  Result<std::vector<AgentState>> states = DetectLocked(service);
  if (!states.ok()) return stale;
  Result<platform::FileInfo> journal = platform::Stat(service.StatePath(kJournalName));
  // The journal counts as this write's own only while writes are enabled; otherwise the
  // pending-recovery reason is kept.
  const bool own_journal = journal.ok() && !service.writesDisabled();
  for (const AgentPlan& p : plan.agent_plans) {
    if (p.mode != ConfigMode::kRebuild) continue;
    AgentState state;
    for (const AgentState& s : *states) {
      // If several states match, the last one wins; if none matches, the state stays
      // default-constructed.
      if (s.agent == KindText(p.kind)) state = s;
    }
    if (own_journal) WithoutOwnJournal(state);
    // Once any target has been replaced, the per-file progress check applies; before that, the
    // plain rebuild-state check does.
    const Error err = replaced != nullptr && !replaced->empty()
                          ? ValidateRebuildProgress(service, p.kind, state, plan, *replaced)
                          : ValidateRebuildState(p.kind, state);
    // Every failure is reported the same way, as stale recovery state.
    if (err) return stale;
  }
  return Error();
}

}  // namespace korvex::agent
