// The child that holds the agent operation lock for a test of another
// process's hold: it takes the lock, says so with a "held" file in its
// directory, and keeps it until a "release" file appears there. A test
// binary that starts it names it OperationLockChild.HoldUntilReleased.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/core/child_process_for_tests.h"
#include "agent/core/operation_lock.h"

namespace korvex::agent::testing {

inline constexpr const char* kLockHolderTest = "OperationLockChild.HoldUntilReleased";

inline void HoldLockUntilReleased() {
  if (ChildAction() != "hold") GTEST_SKIP() << "runs only as a child";
  const std::string dir = ChildDir();
  Result<TransactionLock> lock = AcquireTransactionLock(Background(), dir);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  TempDir::Put(path::native::Join({dir, "held"}), "1");
  ASSERT_TRUE(WaitForFile(path::native::Join({dir, "release"}), std::chrono::seconds(120)));
  EXPECT_FALSE(lock->Release());
}

}  // namespace korvex::agent::testing
