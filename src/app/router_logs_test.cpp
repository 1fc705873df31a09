#include "app/router_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

class ReadLogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("router-logs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadLogLinesTest, RedactsAndCutsLines) {
  std::string p = Write("a.log",
                        "Authorization: Bearer abc\npassword=hunter2, token: xyz\nkey sk-abcdefgh123 end\n"
                        "see https://u:p@h.example/p?q=1&r=2\n\n\n");
  auto lines = readLogLines(Background(), p, 10);
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Authorization: [REDACTED]", "password=[REDACTED], token: [REDACTED]",
                                             "key [REDACTED KEY] end",
                                             "see https://[REDACTED]@h.example/p?[REDACTED]"}));
}

TEST_F(ReadLogLinesTest, LargeFileReadsOnlyTheTailAndDropsThePartialLine) {
  std::string content;
  char buf[16];
  for (int i = 0; content.size() < 1024 * 1024; ++i) {
    std::snprintf(buf, sizeof buf, "L%07d\n", i);
    content += buf;
  }
  std::string p = Write("big.log", content);
  auto lines = readLogLines(Background(), p, 1000000);
  ASSERT_TRUE(lines.ok());
  // 262,144 bytes of 9-byte lines: the cut falls inside a line, which is dropped.
  EXPECT_EQ(lines->size(), kLogTailBytes / 9);
  for (const std::string& l : *lines) ASSERT_EQ(l.size(), 8u) << l;
  EXPECT_EQ(lines->back() + "\n", content.substr(content.size() - 9));

  auto limited = readLogLines(Background(), p, 1000);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 1000u);
  EXPECT_EQ(limited->back(), lines->back());
}

TEST_F(ReadLogLinesTest, TailOfAFileBeyondFourGiB) {
  // A sparse file: the tail lies past any 32-bit offset, and only the tail
  // is read.
  std::string p = (dir_ / "huge.log").string();
  {
    std::ofstream f(p, std::ios::binary);
    f.seekp(std::streamoff{5} << 30);
    f << "\nfirst\nsecond token=abc\n";
    ASSERT_TRUE(f.good());
  }
  ASSERT_GT(fs::file_size(p), std::uintmax_t{5} << 30);
  auto lines = readLogLines(Background(), p, 10);
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"first", "second token=[REDACTED]"}));
}

TEST_F(ReadLogLinesTest, KeyBlockWhoseBeginWasCutOffStaysRedacted) {
  std::string secret = std::string(kLogTailBytes, 'K');
  std::string p = Write("pem.log", "-----BEGIN RSA PRIVATE KEY-----\n" + secret + "\n-----END RSA PRIVATE KEY-----\nafter\n");
  auto lines = readLogLines(Background(), p, 10);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"[REDACTED PEM]", "after"}));
}

TEST_F(ReadLogLinesTest, MissingAndFailingPaths) {
  auto missing = readLogLines(Background(), (dir_ / "none.log").string(), 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isMissingLog(missing.error()));
  auto empty = readLogLines(Background(), "", 5);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(isMissingLog(empty.error()));
  auto dir = readLogLines(Background(), dir_.string(), 5);
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(isMissingLog(dir.error()));

  std::string p = Write("x.log", "a\n");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto ended = readLogLines(ctx, p, 5);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(ErrCanceled));
}

TEST(MergeLogLinesTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V file, memory;
    long long limit;
    V want;
    std::size_t pinned = 0;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"b", "c", "d"}, 10, {"a", "b", "c", "d"}},
      {{"a", "b", "c"}, {"b", "c", "d"}, 2, {"c", "d"}},
      {{"a", "b"}, {"a", "b"}, 10, {"a", "b"}},
      {{"a", "b"}, {"c"}, 10, {"a", "b", "c"}},
      {{"x", "a", "x"}, {"x", "a", "x", "y"}, 10, {"x", "a", "x", "y"}},
      {{}, {"m"}, 10, {"m"}},
      {{"f"}, {}, 10, {"f"}},
      {{}, {}, 10, {}},
      // A latched failure's diagnostic line leads the memory lines: the
      // overlap is found behind it, and it stays after the file's lines.
      {{"one", "two"}, {"diag", "one", "two"}, 10, {"one", "two", "diag"}, 1},
      {{"one", "two"}, {"diag", "two", "three"}, 10, {"one", "two", "diag", "three"}, 1},
      {{"one", "two"}, {"diag", "one", "two"}, 1, {"diag"}, 1},
      {{"one"}, {"diag", "x"}, 10, {"one", "diag", "x"}, 1},
      {{"diag"}, {"diag"}, 10, {"diag", "diag"}, 1},
      {{}, {"diag", "one"}, 10, {"diag", "one"}, 1},
      {{"one"}, {}, 10, {"one"}, 1},
      // Without the pin the diagnostic line hides the overlap.
      {{"one", "two"}, {"diag", "one", "two"}, 10, {"one", "two", "diag", "one", "two"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeLogLines(c.file, c.memory, c.limit, c.pinned), c.want)
        << ::testing::PrintToString(c.file) << " + " << ::testing::PrintToString(c.memory);
  }
}

}  // namespace
}  // namespace korvex::app
