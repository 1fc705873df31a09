// The cross-process Agent operation lock: an exclusive lock on byte 0 of
// "agent-operation.lock" in the Agent state directory, tried at once and
// then every 25 ms until 5 seconds have passed or the caller's context
// ends. The lock file is never removed.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/file_lock.h"

namespace korvex::agent {

inline constexpr const char* kOperationLockName = "agent-operation.lock";
inline constexpr std::chrono::milliseconds kLockPollInterval{25};
inline constexpr std::chrono::seconds kLockWaitLimit{5};

// A held operation lock; released (unlock, then close) by Release or when
// destroyed.
class TransactionLock {
 public:
  TransactionLock() = default;
  explicit TransactionLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  TransactionLock(TransactionLock&&) noexcept = default;
  TransactionLock& operator=(TransactionLock&&) noexcept = default;

  bool held() const { return lock_.held(); }
  // The unlock and close failures joined; nothing for an empty lock.
  Error Release() { return lock_.Close(); }

 private:
  platform::FileLock lock_;
};

// Makes the directory (0700, owner-only) and the lock file (0600,
// owner-only) when missing, then waits for the lock. AGENT_OPERATION_BUSY
// "Another Agent operation is in progress" when it stays taken; other
// failures are returned as they come.
Result<TransactionLock> AcquireTransactionLock(const ContextPtr& ctx, const std::string& dir);

// Creates nothing and trusts nothing: the directory and the lock file must
// exist, be no links, be private and stay the same files while opened.
// Failures "invalid transaction state directory", "invalid transaction
// lock", "transaction lock identity changed", "transaction lock path
// identity changed", or AGENT_OPERATION_BUSY.
Result<TransactionLock> AcquireExistingTransactionLock(const ContextPtr& ctx, const std::string& dir);

}  // namespace korvex::agent
