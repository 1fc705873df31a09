/*
 * Runs the two public cleanup calls: PreviewCleanup builds a cleanup plan and returns a signed
 * preview of it, and WriteCleanup checks a client-supplied revision token against a freshly
 * rebuilt plan before executing that plan. Both take the service mutex only for quick argument and
 * record-existence checks, release it, begin a service operation, and then repeat those checks,
 * because the record can change in between. Writing also recovers any interrupted journal
 * transaction, checks the token's signed claims against the current record and file revisions, and
 * compares a re-signed token with the submitted one in constant time. The plan's file contents are
 * wiped when either call returns.
 */
#include "agent/cleanup/cleanup.h"
#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/journal/found_journal.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace korvex::agent {

namespace {

// Maps the request's agent text to a Kind; any text ParseKind rejects becomes an invalid-params
// error.
Result<Kind> CleanupAgent(std::string_view agent) {
  std::optional<Kind> kind = ParseKind(agent);
  if (!kind) return OperationError(ErrorCode::kInvalidParams, "unsupported Agent cleanup selection");
  return *kind;
}

// The record file must exist; nothing is created.
Error EnsureCleanupStateExists(const Service& service, Kind kind) {
  Result<platform::FileInfo> info = platform::Stat(service.StatePath(kLastAppliedName));
  if (info.ok()) return Error();
  // A missing record means this agent is reported as not managed; any other stat failure is
  // reported as unreadable model state.
  if (platform::IsNotExist(info.error())) {
    return OperationError(ErrorCode::kAgentNotManaged,
                          std::string(AgentName(kind)) + " is not managed by VelmorantRouter");
  }
  return OperationError(ErrorCode::kModelStateInvalid, "Agent model state cannot be read");
}

Error Stale(const char* message) { return OperationError(ErrorCode::kPreviewStale, message); }

// Zeroes the file contents the plan holds when the call ends.
struct PlanWipe {
  // Holds a reference, so the plan must outlive the guard; declaring the guard after the plan
  // makes its destructor run first, after the return value is built.
  WritePlan& plan;
  ~PlanWipe() { WipePlan(plan); }
};

}  // namespace

Result<CleanupPreview> PreviewCleanup(Service& service, const ContextPtr& ctx, std::string_view agent) {
  // The lock covers only the initial checks and is released before an operation is begun.
  std::unique_lock<std::mutex> mu = service.LockMutex();
  KORVEX_TRY(ContextError(ctx));
  KORVEX_ASSIGN_OR_RETURN(Kind kind, CleanupAgent(agent));
  KORVEX_TRY(EnsureCleanupStateExists(service, kind));
  mu.unlock();
  Result<Service::Operation> op = service.BeginExisting(ctx);
  if (!op.ok()) {
    // A busy error is returned as it is; every other failure to begin is reported as invalid
    // coordination state.
    if (CodeOf(op.error()) == ErrorCode::kAgentOperationBusy) return op.error();
    return OperationError(ErrorCode::kModelStateInvalid, "Agent cleanup coordination state is invalid");
  }
  KORVEX_TRY(ContextError(ctx));
  // Checked again because the record may have been removed while no lock was held.
  KORVEX_TRY(EnsureCleanupStateExists(service, kind));
  // A preview is refused when writes are disabled, even though it writes nothing itself.
  if (service.writesDisabled()) return WritesDisabledError();
  KORVEX_TRY(service.EnsureExistingSigner());
  KORVEX_ASSIGN_OR_RETURN(CleanupPlan plan, BuildCleanupPlan(service, kind));
  PlanWipe wipe{plan.plan};
  return CleanupPreviewForPlan(service, plan);
}

TransactionOutcome WriteCleanup(Service& service, const ContextPtr& ctx, const CleanupWriteRequest& request) {
  std::unique_lock<std::mutex> mu = service.LockMutex();
  if (Error err = ContextError(ctx)) return {{}, err};
  Result<Kind> kind = CleanupAgent(request.agent);
  if (!kind.ok()) return {{}, kind.error()};
  if (Error err = EnsureCleanupStateExists(service, *kind)) return {{}, err};
  mu.unlock();
  Result<Service::Operation> op = service.Begin(ctx);
  if (!op.ok()) return {{}, op.error()};
  if (Error err = ContextError(ctx)) return {{}, err};
  // Recovered before the record is looked at: an interrupted transaction
  // may have changed it.
  if (Error err = journal::RecoverBeforeWriting(service)) return {{}, err};
  if (Error err = EnsureCleanupStateExists(service, *kind)) return {{}, err};
  if (request.revision_token.empty()) {
    return {{}, OperationError(ErrorCode::kInvalidParams, "cleanup revision token is required")};
  }
  if (Error err = service.EnsureExistingSigner()) return {{}, err};

  // The same stale error is used for a failed verification, an agent mismatch and a token
  // mismatch.
  const Error stale = Stale("Agent cleanup preview is stale");
  modelconfig::CleanupRevisionClaims claims;
  // A non-empty error from verification, or claims naming a different agent, means the token is
  // stale.
  if (service.signer()->VerifyCleanupRevision(request.revision_token, claims) ||
      claims.agent != KindText(*kind)) {
    return {{}, stale};
  }
  // Each keyed revision captured at preview time is checked against what is on disk now; a change
  // to the record or to any claimed file is stale, with a message saying which.
  if (service.VerifyKeyedRevision(service.StatePath(kLastAppliedName), claims.state_revision, kLastAppliedPurpose)) {
    return {{}, Stale("Agent cleanup state changed after preview")};
  }
  for (const modelconfig::CleanupRevisionFile& f : claims.files) {
    if (service.VerifyKeyedRevision(f.source_path, f.source_revision, kAgentFilePurpose)) {
      return {{}, Stale("Agent configuration changed after cleanup preview")};
    }
  }
  // The plan is rebuilt from current disk state and signed again; equal tokens show that the
  // rebuilt plan matches the previewed one in every field the token signs.
  Result<CleanupPlan> planned = BuildCleanupPlan(service, *kind);
  if (!planned.ok()) return {{}, planned.error()};
  CleanupPlan plan = std::move(planned).value();
  PlanWipe wipe{plan.plan};
  Result<std::string> token = CleanupTokenForPlan(service, plan);
  // A failed signing also counts as stale, and the size check runs before the constant-time
  // comparison.
  if (!token.ok() || token->size() != request.revision_token.size() ||
      !platform::ConstantTimeEqual(*token, request.revision_token)) {
    return {{}, stale};
  }
  // The caller must echo the drift flag exactly: approval is rejected when there is no drift, and
  // its absence is rejected when there is drift.
  if (request.approve_managed_overwrite != plan.drift()) {
    return {{}, OperationError(ErrorCode::kManagedConfigDrift,
                               "managed Agent configuration drift approval does not match preview")};
  }
  // A final cancellation check before anything is written.
  if (Error err = ContextError(ctx)) return {{}, err};
  return ExecutePlan(service, ctx, "", plan.plan);
}

}  // namespace korvex::agent
