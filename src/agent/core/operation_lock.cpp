/*
 * Acquires the cross-process operation lock through two entry points that share one wait loop.
 * AcquireTransactionLock first creates and restricts the state directory and the lock file.
 * AcquireExistingTransactionLock accepts only an already private directory and file, and checks
 * that the file it opened is the one it examined. Both hand the open file to WaitForLock, which
 * retries a non-blocking lock until it succeeds, another kind of error occurs, the context ends or
 * the wait limit passes.
 */
#include "agent/core/operation_lock.h"

#include "agent/core/operation_error.h"
#include "agent/files/write.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent {

namespace {

Result<TransactionLock> WaitForLock(const ContextPtr& ctx, platform::File file) {
  const Clock::time_point deadline = Clock::now() + kLockWaitLimit;
  for (;;) {
    Result<platform::FileLock> lock = platform::FileLock::TryLock(file);
    if (lock.ok()) return TransactionLock(std::move(lock).value());
    // Only a lock held elsewhere is retried; any other lock error closes the file and is returned
    // as is.
    if (!platform::IsLockHeld(lock.error())) {
      (void)file.Close();
      return lock.error();
    }
    // This is checked after a failed try, so even an already cancelled context gets one attempt
    // and still takes a free lock.
    const bool ended = ctx && ctx->Done();
    if (ended || Clock::now() >= deadline) break;
    // A null context cannot end the wait; it sleeps on Background, and only the five second limit
    // stops it.
    if (ctx) {
      (void)ctx->SleepFor(kLockPollInterval);
    } else {
      (void)Background()->SleepFor(kLockPollInterval);
    }
  }
  (void)file.Close();
  return OperationError(ErrorCode::kAgentOperationBusy, "Another Agent operation is in progress");
}

// Accepts a path only when Lstat shows a non-link of the wanted kind with private permissions; out
// receives that Lstat result for later identity checks.
bool PrivateEntry(const std::string& path, bool directory, platform::FileInfo* out) {
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info.ok() || files::IsFinalComponentLink(path, *info)) return false;
  if (directory ? !info->IsDirectory() : !info->IsRegular()) return false;
  if (!files::PrivatePermissionsOK(path, directory)) return false;
  if (out) *out = *info;
  return true;
}

}  // namespace

Result<TransactionLock> AcquireTransactionLock(const ContextPtr& ctx, const std::string& dir) {
  KORVEX_TRY(platform::CreateDirectories(dir, 0700));
  KORVEX_TRY(files::RestrictPrivate(dir, true));
  const std::string path = path::native::Join({dir, kOperationLockName});
  KORVEX_ASSIGN_OR_RETURN(platform::File file, platform::File::Open(path, platform::Access::kReadWrite,
                                                                     platform::Disposition::kOpenOrCreate, 0600));
  if (Error err = files::RestrictPrivate(path, false)) {
    (void)file.Close();
    return err;
  }
  return WaitForLock(ctx, std::move(file));
}

Result<TransactionLock> AcquireExistingTransactionLock(const ContextPtr& ctx, const std::string& dir) {
  if (!PrivateEntry(dir, true, nullptr)) return Error::New("invalid transaction state directory");
  const std::string path = path::native::Join({dir, kOperationLockName});
  platform::FileInfo examined;
  if (!PrivateEntry(path, false, &examined)) return Error::New("invalid transaction lock");
  KORVEX_ASSIGN_OR_RETURN(platform::File file, platform::File::Open(path, platform::Access::kReadWrite,
                                                                     platform::Disposition::kOpenExisting));
  Result<platform::FileInfo> open = file.Stat();
  // The handle's own stat must match what Lstat examined, or the entry was swapped between the
  // check and the open.
  if (!open.ok() || !open->IsRegular() || !platform::SameFile(*open, examined)) {
    (void)file.Close();
    return Error::New("transaction lock identity changed");
  }
  // A second Lstat confirms that the path still names the opened file and that it is still private
  // before the wait begins.
  Result<platform::FileInfo> again = platform::Lstat(path);
  if (!again.ok() || files::IsFinalComponentLink(path, *again) || !platform::SameFile(*again, *open) ||
      !files::PrivatePermissionsOK(path, false)) {
    (void)file.Close();
    return Error::New("transaction lock path identity changed");
  }
  return WaitForLock(ctx, std::move(file));
}

}  // namespace korvex::agent
