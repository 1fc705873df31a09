/*
 * Tests the agent write helpers on real files. They check which permission bits a replaced or new
 * file ends with under WriteAtomic and WriteAtomicMode, that a failed move leaves the target and
 * no temporary file, and how the two remove functions treat a missing file. Bit checks are skipped
 * on Windows, where the bits only mirror the read-only attribute.
 */
#include "agent/files/write.h"

#include <gtest/gtest.h>

#include "agent/files/temp_dir_for_tests.h"
#include "platform/target.h"

namespace korvex::agent::files {
namespace {

using agent::testing::TempDir;

TEST(WriteAtomicTest, ExistingTargetKeepsItsModeNewOneGetsTheGivenMode) {
  TempDir dir;
  const std::string target = dir.P("settings.json");
  TempDir::Put(target, "old");
  ASSERT_FALSE(platform::Chmod(target, 0640));
  // The given 0600 is not applied to an existing target, which keeps its own 0640.
  ASSERT_FALSE(WriteAtomic(target, "new\n", 0600, false));
  EXPECT_EQ(TempDir::Get(target), "new\n");
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(target)->PermissionBits(), 0640u);
  }

  const std::string fresh = path::native::Join({dir.root(), "made", "config.toml"});
  // With keep_private the new file is owner-only, and the directory created on the way is 0700.
  ASSERT_FALSE(WriteAtomic(fresh, "x", 0600, true));
  EXPECT_EQ(TempDir::Get(fresh), "x");
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(fresh)->PermissionBits(), 0600u);
    EXPECT_EQ(platform::Stat(path::native::Dir(fresh))->PermissionBits(), 0700u);
  }
  const std::string restored = dir.P("restored.json");
  // A new target without keep_private takes exactly the given bits, here 0604.
  ASSERT_FALSE(WriteAtomic(restored, "r", 0604, false));
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(restored)->PermissionBits(), 0604u);
  }
  // No dot-named temporary file remains after any of the writes.
  EXPECT_TRUE(TempDir::Names(dir.root(), ".").empty());
}

TEST(WriteAtomicTest, ExactModeAlsoForAnExistingTarget) {
  if (platform::kWindows) GTEST_SKIP() << "permission bits only mirror the read-only attribute";
  TempDir dir;
  const std::string target = dir.P("auth.json");
  TempDir::Put(target, "old");
  ASSERT_FALSE(platform::Chmod(target, 0644));
  ASSERT_FALSE(WriteAtomicMode(target, "new", 0600));
  EXPECT_EQ(TempDir::Get(target), "new");
  EXPECT_EQ(platform::Stat(target)->PermissionBits(), 0600u);
  // A restore gives back wider bits than the written file has.
  ASSERT_FALSE(WriteAtomicMode(target, "old", 0644));
  EXPECT_EQ(platform::Stat(target)->PermissionBits(), 0644u);
  const std::string fresh = dir.P("fresh.json");
  ASSERT_FALSE(WriteAtomicMode(fresh, "x", 0600));
  EXPECT_EQ(platform::Stat(fresh)->PermissionBits(), 0600u);
  EXPECT_TRUE(TempDir::Names(dir.root(), ".").empty());
}

TEST(WriteAtomicTest, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // The target is a directory that is not empty: the move fails.
  const std::string target = dir.P("settings.json");
  platform::CreateDirectories(target + "/inner");
  EXPECT_TRUE(WriteAtomic(target, "new", 0600, true));
  EXPECT_TRUE(platform::Stat(target)->IsDirectory());
  // Only the directory remains, so the temporary file was removed on the failure path.
  EXPECT_EQ(TempDir::Names(dir.root()), std::vector<std::string>{"settings.json"});
}

TEST(RemoveTest, MissingFileIsSuccessOnlyForRemoveAndSync) {
  TempDir dir;
  const std::string p = dir.P("f");
  TempDir::Put(p, "x");
  EXPECT_FALSE(RemoveTargetAndSync(p));
  EXPECT_FALSE(TempDir::Exists(p));
  // A second removal of the same path fails with a not-exist error, while RemoveAndSync treats the
  // same case as success.
  Error err = RemoveTargetAndSync(p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::IsNotExist(err));
  EXPECT_FALSE(RemoveAndSync(p));
}

}  // namespace
}  // namespace korvex::agent::files
