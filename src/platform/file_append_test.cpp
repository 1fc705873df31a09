// Files opened for appending, as the session log is: the manager and the
// router each hold a handle to it and others read it meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace korvex::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory under the system temp directory, named with 16 random hex
// digits, and removes it with everything inside after the test.
class AppendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = RandomBytes(8);
    ASSERT_TRUE(bytes.ok());
    root_ = (fs::temp_directory_path() /
             ("korvex-append-test-" +
              HexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), 8))))
                .string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in TearDown.
    fs::remove_all(root_, ec);
  }
  std::string P(std::string_view name) const { return path::native::Join({root_, name}); }
  static Result<File> OpenAppend(const std::string& p) {
    return File::Open(p, Access::kAppend, Disposition::kOpenOrCreate);
  }
  // Reads with a 1 MiB limit; a failure shows as "<unreadable>" in the comparison instead of
  // stopping the test.
  static std::string Get(const std::string& p) { return ReadFile(p, 1 << 20).value_or("<unreadable>"); }

  std::string root_;
};

TEST_F(AppendFileTest, EveryWriteLandsAtTheEndWhoeverWroteLast) {
  const std::string log = P("session.log");
  // Written before either handle opens, so every append must land after these bytes.
  std::ofstream(log, std::ios::binary) << "older\n";
  Result<File> manager = OpenAppend(log);
  ASSERT_TRUE(manager.ok()) << manager.error().Message();
  Result<File> router = OpenAppend(log);
  ASSERT_TRUE(router.ok()) << router.error().Message();

  ASSERT_FALSE(manager->WriteAll("one\n"));
  ASSERT_FALSE(router->WriteAll("two\n"));
  // Without append mode this would overwrite "two" from the manager's position.
  ASSERT_FALSE(manager->WriteAll("three\n"));
  EXPECT_EQ(Get(log), "older\none\ntwo\nthree\n");

  Result<FileInfo> info = manager->Stat();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // The sizes add up as 6 + 4 + 4 + 6 = 20, for "older\n", "one\n", "two\n" and "three\n".
  EXPECT_EQ(info->size, 20u);
  // Stat on the open handle and Stat by path report the same file identity.
  EXPECT_TRUE(SameFile(*info, Stat(log).value()));
  EXPECT_NE(manager->native_handle(), -1);

  uint8_t buf[4];
  EXPECT_FALSE(manager->Read(std::span<uint8_t>(buf, sizeof buf)).ok()) << "an append handle is write-only";
  EXPECT_FALSE(manager->Close());
  // After Close the handle is reset, so is_open reports false.
  EXPECT_FALSE(manager->is_open());
  EXPECT_FALSE(router->Close());
}

TEST_F(AppendFileTest, CreatesAMissingFileAndSharesItWhileOpen) {
  const std::string log = P("new.log");
  Result<File> f = OpenAppend(log);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(Stat(log).value().IsRegular());
  ASSERT_FALSE(f->WriteAll("x"));
  // Readers, other writers and removal are not locked out by the open log.
  EXPECT_EQ(Get(log), "x");
  // A second writer can open the file while the append handle is still open.
  Result<File> writer = File::Open(log, Access::kWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  EXPECT_FALSE(writer->Close());
  // The name can be removed while f is open; f's later Close still succeeds, and the name is gone.
  EXPECT_FALSE(Remove(log));
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(IsNotExist(Stat(log).error()));
}

TEST_F(AppendFileTest, ReadAtReadsFromAnOffsetWhileTheLogGrows) {
  const std::string log = P("session.log");
  Result<File> router = OpenAppend(log);
  ASSERT_TRUE(router.ok()) << router.error().Message();
  ASSERT_FALSE(router->WriteAll("0123456789"));
  Result<File> reader = File::OpenRead(log);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  uint8_t buf[16];
  auto text = [&](size_t n) { return std::string(reinterpret_cast<const char*>(buf), n); };
  // value_or(99) turns an error into a count that fails the comparison instead of throwing.
  ASSERT_EQ(reader->Read(std::span<uint8_t>(buf, 3)).value_or(99), 3u);
  EXPECT_EQ(text(3), "012");

  struct Case {
    uint64_t offset;
    size_t size;
    std::string want;
  };
  const Case cases[] = {
      {5, 3, "567"}, {0, 4, "0123"}, {8, 10, "89"}, {10, 4, ""}, {1000, 4, ""}, {uint64_t{1} << 33, 4, ""},
  };
  for (const Case& c : cases) {
    Result<size_t> n = reader->ReadAt(std::span<uint8_t>(buf, c.size), c.offset);
    ASSERT_TRUE(n.ok()) << c.offset << ": " << n.error().Message();
    EXPECT_EQ(text(*n), c.want) << c.offset;
  }
  // Read goes on where it stopped, whatever ReadAt read meanwhile.
  ASSERT_EQ(reader->Read(std::span<uint8_t>(buf, 3)).value_or(99), 3u);
  EXPECT_EQ(text(3), "345");

  // Bytes the writer appends later are there at their offset.
  ASSERT_FALSE(router->WriteAll("abc"));
  // Offset 9 is the last original byte, and "abc" landed at offsets 10 to 12, so the 16-byte
  // buffer gets "9abc".
  Result<size_t> n = reader->ReadAt(std::span<uint8_t>(buf, sizeof buf), 9);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(text(*n), "9abc");

  // An offset as large as 2^63 fails instead of reading 0 bytes.
  EXPECT_FALSE(reader->ReadAt(std::span<uint8_t>(buf, 1), uint64_t{1} << 63).ok()) << "offset beyond any file";
  EXPECT_FALSE(router->ReadAt(std::span<uint8_t>(buf, 1), 0).ok()) << "an append handle is write-only";
  EXPECT_FALSE(reader->Close());
  // A closed File can no longer read.
  EXPECT_FALSE(reader->ReadAt(std::span<uint8_t>(buf, 1), 0).ok()) << "closed";
  EXPECT_FALSE(router->Close());
}

TEST_F(AppendFileTest, MissingDirectoryFailsWithNotExist) {
  // kOpenOrCreate creates the file but not a missing parent directory.
  Result<File> f = File::Open(P("no/such.log"), Access::kAppend, Disposition::kOpenOrCreate);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsNotExist(f.error())) << f.error().Message();
}

}  // namespace
}  // namespace korvex::platform
