/*
 * Exercises AcquireLock in a fresh directory under the temp directory: one holder at a time,
 * repeatable Close, a new lock after release, the file's size and permissions, and how an unusable
 * path is reported.
 */
#include "state/lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/path.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::state {
namespace {

namespace fs = std::filesystem;

TEST(LockTest, OneHolderAtATimeAndCloseIsIdempotent) {
  // A random suffix keeps runs apart; the "data" directory does not exist yet, so AcquireLock must
  // create it.
  const std::string root =
      (fs::temp_directory_path() / ("korvex-lock-test-" + std::to_string(std::random_device{}()))).string();
  const std::string file = path::native::Join({root, "data", "desktop-owner.lock"});

  auto first = AcquireLock(file);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->held());

  // The byte lock is per handle: a second handle of this same process is refused.
  auto second = AcquireLock(file);
  ASSERT_FALSE(second.ok());
  // Checks that the error is ErrOwnershipLocked itself, not a wrapped copy.
  EXPECT_TRUE(second.error().SameNode(ErrOwnershipLocked));
  EXPECT_EQ(second.error().Message(), "desktop ownership is already locked");

  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(first->Close()) << "a second Close is a no-op";
  EXPECT_FALSE(Lock().Close()) << "an empty lock closes";

  auto third = AcquireLock(file);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_FALSE(third->Close());

  // The lock file stays, empty.
  auto info = platform::Stat(file);
  ASSERT_TRUE(info.ok());
  // Size 0: taking and releasing the lock writes nothing into the file.
  EXPECT_EQ(info->size, 0u);
  if constexpr (platform::kPosix) {
    EXPECT_EQ(info->PermissionBits(), 0600u);
    EXPECT_EQ(platform::Stat(path::native::Dir(file))->PermissionBits(), 0700u);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(LockTest, UnusableLockPathIsWrapped) {
  const std::string root =
      (fs::temp_directory_path() / ("korvex-lock-test-" + std::to_string(std::random_device{}()))).string();
  // The lock path is a directory.
  const std::string file = path::native::Join({root, "desktop-owner.lock"});
  // A directory at the lock path makes the open fail, so the error is the wrapped "open ownership
  // lock" one, not ErrOwnershipLocked.
  fs::create_directories(file);
  auto got = AcquireLock(file);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrOwnershipLocked));
  EXPECT_EQ(got.error().Message().rfind("open ownership lock: ", 0), 0u) << got.error().Message();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace korvex::state
