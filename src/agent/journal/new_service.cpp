/*
 * Builds a Service and runs start-up recovery while holding the service mutex and the operation
 * lock. The preset is canonicalised and decoded back before the service exists. A lock failure
 * disables writes with that failure, and a failed recovery disables writes with
 * RestorationUnprovenError. In both cases the service is still returned.
 */
#include "agent/journal/new_service.h"

#include "agent/core/operation_error.h"
#include "agent/journal/found_journal.h"
#include "agent/journal/rollback.h"
#include "base/unicode.h"

namespace korvex::agent {

NewServiceResult NewService(const std::string& state_dir, DetectorSettings detector,
                            const std::optional<modelconfig::Config>& preset, bool simplify) {
  // Whitespace-only paths count as empty, so "  " gives no service.
  if (unicode::TrimSpace(state_dir).empty()) {
    return {nullptr, OperationError(ErrorCode::kInvalidParams, "Agent transaction state directory is required")};
  }
  Service::Options options;
  options.state_dir = state_dir;
  options.detector = std::move(detector);
  options.simplify = simplify;
  if (preset) {
    // The preset is kept in the form a document read back from its
    // canonical text has, as every later document is.
    Result<std::string> canonical = modelconfig::Canonical(*preset);
    Result<modelconfig::Config> reread =
        canonical.ok() ? modelconfig::DecodeStructural(*canonical) : Result<modelconfig::Config>(canonical.error());
    if (!reread.ok()) {
      return {nullptr, OperationError(ErrorCode::kModelConfigInvalid, "Agent model preset is invalid")};
    }
    options.preset = std::move(reread).value();
  }
  auto service = std::make_unique<Service>(std::move(options));
  std::unique_lock<std::mutex> mu = service->LockMutex();

  // No deadline beyond the lock's own five seconds.
  Result<TransactionLock> lock = AcquireTransactionLock(Background(), service->stateDir());
  // The journal is not examined. Writes are disabled with the lock's error, and the same error is
  // returned.
  if (!lock.ok()) {
    service->DisableWrites(lock.error());
    mu.unlock();
    return {std::move(service), lock.error()};
  }
  const Error failed = journal::RecoverFoundJournal(*service);
  (void)lock->Release();
  Error result;
  if (failed) {
    // The caller and the service both get one fixed error instead of the recovery error itself.
    result = journal::RestorationUnprovenError();
    service->DisableWrites(result);
  }
  mu.unlock();
  return {std::move(service), result};
}

}  // namespace korvex::agent
