// Windows-only checks of the file backend. Under Wine access lists are not
// kept, so these tests assert only that the calls succeed, never the lists.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace korvex::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the temp directory, created in SetUp and removed in
// TearDown.
class WindowsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's directories.
    root_ = (fs::temp_directory_path() / ("korvex-win-file-" + std::to_string(GetCurrentProcessId()))).string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing during teardown.
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(WindowsFileTest, HandlesAreNotInheritable) {
  const std::string p = path::windows::Join({root_, "f"});
  Result<FileLock> lock = FileLock::Acquire(p);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  const FileInfo want = Stat(p).value();
  bool found = false;
  // Each candidate handle value is probed; values that are not open handles, or are not disk
  // files, fail the first checks and are skipped.
  for (uintptr_t v = 4; v < 0x10000; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags) || GetFileType(h) != FILE_TYPE_DISK) continue;
    BY_HANDLE_FILE_INFORMATION d{};
    if (!GetFileInformationByHandle(h, &d)) continue;
    // The 64-bit file index is built from its two halves; together with the volume serial it
    // identifies the same file that Stat reports for p.
    const uint64_t index = (static_cast<uint64_t>(d.nFileIndexHigh) << 32) | d.nFileIndexLow;
    if (index == want.id.index && d.dwVolumeSerialNumber == want.id.device) {
      EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
      found = true;
    }
  }
  // The flag shows the lock's handle was actually seen, so the inheritance check cannot pass by
  // finding nothing.
  EXPECT_TRUE(found);
}

TEST_F(WindowsFileTest, AccessListCallsSucceed) {
  const std::string dir = path::windows::Join({root_, "state"});
  ASSERT_FALSE(MakePrivateDirectories(dir));
  const std::string file = path::windows::Join({dir, "f.json"});
  ASSERT_FALSE(File::Open(file, Access::kWrite, Disposition::kCreateNew).error());
  Error err = ProtectPrivateFile(file);
  EXPECT_FALSE(err) << err.Message();
  const std::string copy = path::windows::Join({dir, "g.json"});
  ASSERT_FALSE(File::Open(copy, Access::kWrite, Disposition::kCreateNew).error());
  err = ApplyTargetPermissions(copy, file, 0600);
  EXPECT_FALSE(err) << err.Message();
  // A target that does not exist: only the read-only attribute follows the mode.
  err = ApplyTargetPermissions(copy, path::windows::Join({dir, "absent"}), 0400);
  EXPECT_FALSE(err) << err.Message();
  // Mode 0400 is reported as 0444 because the read-only attribute is not kept separately for
  // owner, group and others.
  EXPECT_EQ(Stat(copy)->PermissionBits(), 0444u);
  EXPECT_FALSE(Chmod(copy, 0600));
  // A mode with the owner write bit clears the read-only attribute, so every class reads back as
  // writable (0666).
  EXPECT_EQ(Stat(copy)->PermissionBits(), 0666u);
}

TEST_F(WindowsFileTest, UnreadableAttributesCountAsALink) {
  FileInfo regular;
  regular.type = FileType::kRegular;
  // A path whose attributes cannot be read, here a missing one or a name with an embedded NUL, is
  // treated as a link; an existing directory is not.
  EXPECT_TRUE(IsFinalComponentLink(path::windows::Join({root_, "missing"}), regular));
  EXPECT_TRUE(IsFinalComponentLink(std::string("a\0b", 3), regular));
  EXPECT_FALSE(IsFinalComponentLink(root_, regular));
}

}  // namespace
}  // namespace korvex::platform
