/*
 * Tests the backup helpers. BackupName builds a name from the source, a label, a UTC time stamp
 * with nine-digit nanoseconds and the random bytes in lowercase hex. CreatePrivateBackup writes
 * the given content to an owner-only file beside the source and reports its path or an error.
 * VerifyPrivateBackup reads a backup back and compares it with the expected bytes. A local matcher
 * checks the shape of generated names, whose time and random parts differ from run to run.
 */
#include "agent/files/backup.h"

#include <gtest/gtest.h>

#include "agent/files/temp_dir_for_tests.h"
#include "agent/files/write.h"

namespace korvex::agent::files {
namespace {

using agent::testing::TempDir;

// Each 'd' in the shape must be a decimal digit, each 'h' a lowercase hex digit, and any other
// character must match literally; checking the length first keeps every rest[i] in range.
bool MatchesBackupPattern(std::string_view name, std::string_view prefix) {
  // <prefix>YYYYMMDD-HHMMSS.NNNNNNNNN-<24 hex>
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  const std::string_view shape = "dddddddd-dddddd.ddddddddd-hhhhhhhhhhhhhhhhhhhhhhhh";
  if (rest.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = rest[i];
    if (shape[i] == 'd' && !(c >= '0' && c <= '9')) return false;
    if (shape[i] == 'h' && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (shape[i] != 'd' && shape[i] != 'h' && c != shape[i]) return false;
  }
  return true;
}

TEST(BackupNameTest, UtcStampNineDigitNanosAndRandomHex) {
  using namespace std::chrono;
  const system_clock::time_point t{duration_cast<system_clock::duration>(seconds(1735689600) + nanoseconds(5))};
  const std::string random("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\xff", 12);
  const std::string name = BackupName(path::native::Join({"dir", "settings.json"}), kBackupLabel, t, random);
  // A clock with coarser than nanosecond ticks truncates the added 5 ns in duration_cast, so the
  // expected field is then all zeros; the twelve random bytes give the 24 hex digits.
  const std::string nanos = system_clock::duration::period::den >= 1000000000 ? "000000005" : "000000000";
  EXPECT_EQ(name, path::native::Join({"dir", "settings.json.bak-20250101-000000." + nanos + "-000102030405060708090aff"}));
  EXPECT_EQ(path::native::Base(BackupName("/x/a.json", RollbackLabel("0123"), t, random)).substr(0, 20),
            "a.json.rollback-0123");
}

TEST(CreatePrivateBackupTest, VerifiedOwnerOnlyCopyBesideTheSource) {
  TempDir dir;
  const std::string source = dir.P("settings.json");
  TempDir::Put(source, "old");
  BackupOutcome a = CreatePrivateBackup(source, "old content", 0644, kBackupLabel);
  ASSERT_FALSE(a.error) << a.error.Message();
  BackupOutcome b = CreatePrivateBackup(source, "old content", 0644, kBackupLabel);
  ASSERT_FALSE(b.error);
  // Two backups of the same source made one after the other must get different names.
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(path::native::Dir(a.path), dir.root());
  EXPECT_TRUE(MatchesBackupPattern(path::native::Base(a.path), "settings.json.bak-")) << a.path;
  // The backup holds the content passed in, not the "old" bytes of the source file.
  EXPECT_EQ(TempDir::Get(a.path), "old content");
  EXPECT_TRUE(PrivatePermissionsOK(a.path, false));
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(a.path)->PermissionBits(), 0600u);
  }
  // No dot-named temporary file may be left in the directory.
  EXPECT_EQ(TempDir::Names(dir.root(), ".").size(), 0u);
}

TEST(VerifyPrivateBackupTest, ContentAndIdentity) {
  TempDir dir;
  const std::string p = dir.P("b");
  TempDir::Put(p, "abc");
  EXPECT_FALSE(VerifyPrivateBackup(p, "abc"));
  EXPECT_EQ(VerifyPrivateBackup(p, "abd").Message(), "backup content mismatch");
  EXPECT_EQ(VerifyPrivateBackup(p, "ab").Message(), "backup content mismatch");
  EXPECT_EQ(VerifyPrivateBackup(dir.P("missing"), "").Message(), "backup identity is unsafe");
  EXPECT_EQ(VerifyPrivateBackup(dir.root(), "").Message(), "backup identity is unsafe");
}

TEST(CreatePrivateBackupTest, FailureLeavesNothingBehind) {
  TempDir dir;
  // The source's directory does not exist: nothing can be created.
  BackupOutcome out = CreatePrivateBackup(path::native::Join({dir.root(), "gone", "x.json"}), "c", 0600, kBackupLabel);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.path.empty());
  EXPECT_TRUE(TempDir::Names(dir.root()).empty());
}

}  // namespace
}  // namespace korvex::agent::files
