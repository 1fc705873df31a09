/*
 * Runs detection as a service operation. DetectService begins an operation held for the whole
 * call, checks the context, and then runs DetectLocked. DetectLocked picks at most one
 * service-wide reason, which it appends to each record before annotating cleanup.
 */
#include "agent/lastapplied/service_detect.h"

#include "agent/core/checkpoint.h"
#include "agent/core/signing_key.h"
#include "agent/detect/detector.h"
#include "agent/lastapplied/record.h"
#include "platform/file.h"

namespace korvex::agent {

Result<std::vector<AgentState>> DetectService(Service& service, const ContextPtr& ctx) {
  KORVEX_ASSIGN_OR_RETURN(Service::Operation op, service.Begin(ctx));
  KORVEX_TRY(ContextError(ctx));
  return DetectLocked(service);
}

Result<std::vector<AgentState>> DetectLocked(Service& service) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<AgentState> states, Detector(service.detector()).Detect());
  std::string_view reason;
  if (service.writesDisabled()) {
    reason = kReasonWritesDisabled;
  } else {
    Result<platform::FileInfo> journal = platform::Lstat(service.StatePath(kJournalName));
    // A journal whose lstat succeeds, or fails for any reason other than absence, marks recovery
    // as pending.
    if (journal.ok() || !platform::IsNotExist(journal.error())) reason = kReasonRecoveryPending;
  }
  if (!reason.empty()) {
    for (AgentState& s : states) {
      s.recovery.eligible = false;
      RecoveryFileState all;
      all.reasons = std::move(s.recovery.reasons);
      all.AddReason(reason);
      s.recovery.reasons = std::move(all.reasons);
    }
  }
  AnnotateCleanupState(service, states);
  return states;
}

}  // namespace korvex::agent
