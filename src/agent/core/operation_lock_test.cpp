/*
 * Exercises the lock against a holder in a child process and against a second handle in the same
 * process. It also covers the creating and existing-only entry points and their refusal of shared
 * or linked state.
 */
#include "agent/core/operation_lock.h"

#include <gtest/gtest.h>

#include "agent/core/child_process_for_tests.h"
#include "agent/core/lock_holder_for_tests.h"
#include "agent/core/operation_error.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

// The holder of the lock in another process.
TEST(OperationLockChild, HoldUntilReleased) { testing::HoldLockUntilReleased(); }

TEST(OperationLockTest, AnotherProcessHoldsItForFiveSecondsThenReleases) {
  TempDir tmp;
  const std::string dir = tmp.P("agent-transactions");
  // The lock inside the temporary Result is dropped at the end of the statement, leaving only the
  // created directory and file.
  ASSERT_TRUE(AcquireTransactionLock(Background(), dir).ok());  // creates and releases
  auto child = testing::StartChildTest(testing::kLockHolderTest, "hold", dir);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // The child writes this marker only after it holds the lock, so the next attempt must meet
  // contention.
  ASSERT_TRUE(testing::WaitForFile(path::native::Join({dir, "held"})));

  const auto start = Clock::now();
  Result<TransactionLock> busy = AcquireTransactionLock(Background(), dir);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(CodeOf(busy.error()), ErrorCode::kAgentOperationBusy);
  EXPECT_EQ(busy.error().Message(), "Another Agent operation is in progress");
  // The full wait ran: the 5 second limit, with 100 ms allowed below it.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));

  // The caller's deadline ends the wait with the same answer.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  // The existing-only variant works here because the first call created the file; its 100 ms
  // deadline ends the wait long before the 5 second limit.
  busy = AcquireExistingTransactionLock(ctx, dir);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(CodeOf(busy.error()), ErrorCode::kAgentOperationBusy);
  cancel();

  // Released while waiting: the waiter proceeds.
  TempDir::Put(path::native::Join({dir, "release"}), "1");
  // The child sees the release file and unlocks, and this call's polling takes the lock within its
  // own 5 second limit.
  Result<TransactionLock> mine = AcquireTransactionLock(Background(), dir);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_TRUE(mine->held());
  EXPECT_FALSE(mine->Release());
  ASSERT_TRUE((*child)->Wait().ok());
}

TEST(OperationLockTest, SecondHandleInTheSameProcessConflicts) {
  TempDir tmp;
  const std::string dir = tmp.P("s");
  Result<TransactionLock> first = AcquireTransactionLock(Background(), dir);
  ASSERT_TRUE(first.ok());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Cancelled before the call, the second handle gets its one immediate try, finds the lock held
  // and returns busy without polling.
  Result<TransactionLock> second = AcquireTransactionLock(ctx, dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(CodeOf(second.error()), ErrorCode::kAgentOperationBusy);
  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(first->Release());  // a second release does nothing
  // The lock is free now, so even the cancelled context acquires it on the first try.
  EXPECT_TRUE(AcquireTransactionLock(ctx, dir).ok());
}

TEST(OperationLockTest, CreatingLockMakesPrivateStateExistingOnlyLockCreatesNothing) {
  TempDir tmp;
  const std::string dir = tmp.P("agent-transactions");
  Result<TransactionLock> lock = AcquireExistingTransactionLock(Background(), dir);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(), "invalid transaction state directory");
  // A failed existing-only call leaves no directory behind.
  EXPECT_FALSE(TempDir::Exists(dir));

  ASSERT_FALSE(platform::MakePrivateDirectories(dir));
  lock = AcquireExistingTransactionLock(Background(), dir);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(), "invalid transaction lock");
  // An existing private directory is not enough: without the lock file the call fails and still
  // creates none.
  EXPECT_FALSE(TempDir::Exists(path::native::Join({dir, kOperationLockName})));

  lock = AcquireTransactionLock(Background(), dir);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(dir)->PermissionBits(), 0700u);
    EXPECT_EQ(platform::Stat(path::native::Join({dir, kOperationLockName}))->PermissionBits(), 0600u);
  }
  EXPECT_FALSE(lock->Release());
  // Once the creating call has made the file, the existing-only call accepts it.
  lock = AcquireExistingTransactionLock(Background(), dir);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
}

#ifndef _WIN32
TEST(OperationLockTest, ExistingOnlyLockRefusesSharedOrLinkedState) {
  TempDir tmp;
  const std::string dir = tmp.P("s");
  ASSERT_TRUE(AcquireTransactionLock(Background(), dir).ok());
  const std::string lock_path = path::native::Join({dir, kOperationLockName});
  // Read bits for group and other make the lock file untrusted.
  ASSERT_FALSE(platform::Chmod(lock_path, 0644));
  EXPECT_EQ(AcquireExistingTransactionLock(Background(), dir).error().Message(), "invalid transaction lock");
  ASSERT_FALSE(platform::Chmod(lock_path, 0600));
  // A directory readable by others is refused the same way.
  ASSERT_FALSE(platform::Chmod(dir, 0755));
  EXPECT_EQ(AcquireExistingTransactionLock(Background(), dir).error().Message(),
            "invalid transaction state directory");
  ASSERT_FALSE(platform::Chmod(dir, 0700));
  const std::string link = tmp.P("link");
  // Lstat examines the link itself, so a link to a valid directory is still refused.
  std::filesystem::create_directory_symlink(dir, link);
  EXPECT_EQ(AcquireExistingTransactionLock(Background(), link).error().Message(),
            "invalid transaction state directory");
}
#endif

}  // namespace
}  // namespace korvex::agent
