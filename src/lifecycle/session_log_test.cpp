/*
 * Tests session log naming, creation, the marker and the lookup against a scratch directory made
 * fresh for each test. The fixture's configured path cli/korvex-router.log places logs in
 * cli/korvex-router-logs. Put writes files, creating parent folders as needed. Get reads a file
 * back, and Latest runs the lookup and also fails the test when the lookup returns an error.
 */
#include "lifecycle/session_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/path.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::lifecycle {
namespace {

namespace fs = std::filesystem;

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent runs out of each other's folders.
    root_ = (fs::temp_directory_path() / ("korvex-session-test-" + std::to_string(std::random_device{}()))).string();
    fs::create_directories(root_);
    configured_ = P("cli/korvex-router.log");
    logs_ = P("cli/korvex-router-logs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string P(std::string_view rel) const { return path::native::Join({root_, rel}); }
  std::string L(std::string_view rel) const { return path::native::Join({logs_, rel}); }
  void Put(const std::string& p, std::string_view content) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string Get(const std::string& p) {
    auto r = platform::ReadFile(p, 1 << 20);
    // A failed read shows up as "<message>", which makes a mismatched expectation show the cause.
    return r.ok() ? *r : "<" + r.error().Message() + ">";
  }
  std::string Latest() {
    auto r = LatestSessionLogPath(configured_);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::string();
  }
  std::string root_, configured_, logs_;
};

TEST(SessionLogLayoutTest, StemAndExtension) {
  struct Case {
    std::string configured, logs_dir, extension;
  };
  // A drive-letter root on Windows keeps these paths native there too.
  const std::string d = platform::kWindows ? "D:\\u" : "/u";
  auto J = [](std::string_view a, std::string_view b) { return path::native::Join({a, b}); };
  // ".log" leaves an empty stem and so takes the default, and "a.b.txt" loses only its last
  // extension.
  for (const Case& c : std::vector<Case>{
           {J(d, "korvex-router.log"), J(d, "korvex-router-logs"), ".log"},
           {J(d, "custom"), J(d, "custom-logs"), ".log"},
           {J(d, ".log"), J(d, "korvex-router-logs"), ".log"},
           {J(d, "a.b.txt"), J(d, "a.b-logs"), ".txt"},
       }) {
    SessionLogLayout layout = SessionLogLayoutFor(c.configured);
    EXPECT_EQ(layout.logs_dir, c.logs_dir) << c.configured;
    EXPECT_EQ(layout.extension, c.extension) << c.configured;
  }
}

TEST(SessionLogNameTest, ParsesLikeGoTimeParse) {
  struct Case {
    const char* day;
    const char* name;
    bool valid;
    std::int64_t sequence;
  };
  // "02" and "+3" pass because the parsing follows Atoi. "10-5-00" fails because minutes need two
  // digits, and "--2" fails because it splits into five parts.
  for (const Case& c : std::vector<Case>{
           {"2026-03-01", "10-15-30.log", true, 1},
           {"2026-03-01", "10-15-30-2.log", true, 2},
           {"2026-03-01", "10-15-30-02.log", true, 2},
           {"2026-03-01", "10-15-30-+3.log", true, 3},
           {"2026-03-02", "9-00-00.log", true, 1},
           {"2024-02-29", "23-59-59.log", true, 1},
           {"2026-03-01", "10-15-30.5.log", true, 1},  // Go accepts a fraction after the seconds
           {"2026-03-01", "10-15-30-1.log", false, 0},
           {"2026-03-01", "10-15-30-0.log", false, 0},
           {"2026-03-01", "10-15-30--2.log", false, 0},
           {"2026-03-01", "10-15-30-99999999999999999999.log", false, 0},
           {"2026-03-01", "10-15-30-x.log", false, 0},
           {"2026-03-01", "10-15-30-2-3.log", false, 0},
           {"2026-03-01", "10-15.log", false, 0},
           {"2026-03-01", "10-15-30.LOG", false, 0},
           {"2026-03-01", "10-15-30.txt", false, 0},
           {"2026-03-01", "24-00-00.log", false, 0},
           {"2026-03-01", "10-60-00.log", false, 0},
           {"2026-03-01", "10-5-00.log", false, 0},
           {"2026-03-01", "009-00-00.log", false, 0},
           {"2025-02-29", "10-15-30.log", false, 0},
           {"2026-13-01", "10-15-30.log", false, 0},
           {"2026-3-01", "10-15-30.log", false, 0},
           {"26-03-01", "10-15-30.log", false, 0},
           {"notadate", "23-59-59.log", false, 0},
       }) {
    auto got = ParseSessionLogName(c.day, c.name, ".log");
    EXPECT_EQ(got.has_value(), c.valid) << c.day << "/" << c.name;
    // The sequence is checked only for names that should parse.
    if (got && c.valid) {
      EXPECT_EQ(got->sequence, c.sequence) << c.name;
    }
  }
}

TEST_F(SessionLogTest, StartsInOneSecondGetSequenceNumbers) {
  const platform::CivilTime t{2026, 3, 1, 9, 5, 7};
  std::vector<std::string> made;
  // Three starts in the same second must yield the bare name, then -2, then -3, each an empty
  // file.
  for (int i = 0; i < 3; ++i) {
    auto p = PrepareSessionLogPath(configured_, t);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    made.push_back(*p);
    EXPECT_EQ(Get(*p), "");
  }
  EXPECT_EQ(made, (std::vector<std::string>{L("2026-03-01/09-05-07.log"), L("2026-03-01/09-05-07-2.log"),
                                            L("2026-03-01/09-05-07-3.log")}));
  // No marker exists, so the scan decides, and the equal instants are ranked by sequence 3.
  EXPECT_EQ(Latest(), made[2]);
  if constexpr (platform::kPosix) {
    EXPECT_EQ(platform::Stat(made[0])->PermissionBits(), 0600u);
    EXPECT_EQ(platform::Stat(L("2026-03-01"))->PermissionBits(), 0700u);
  }

  // A configured path without an extension still gives ".log" files, in custom-logs.
  auto custom = PrepareSessionLogPath(P("l/custom"), t);
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(*custom, P("l/custom-logs/2026-03-01/09-05-07.log"));
}

TEST_F(SessionLogTest, ScanPicksTheLatestValidName) {
  // A missing logs folder gives "" rather than an error.
  EXPECT_EQ(Latest(), "") << "no logs folder";
  Put(L("2026-03-01/10-15-30.log"), "a\n");
  Put(L("2026-03-01/10-15-30-2.log"), "b\n");
  Put(L("2026-03-02/9-00-00.log"), "c\n");
  // Each of these is a decoy the scan must skip: sequence 1, an upper-case extension, a non-date
  // folder, a file directly in the logs folder, and a folder with a log-like name.
  Put(L("2026-03-02/09-00-00-1.log"), "x\n");
  Put(L("2026-03-02/23-59-59.LOG"), "y\n");
  Put(L("notadate/23-59-59.log"), "z\n");
  Put(L("2026-03-03.log"), "not in a day folder\n");
  fs::create_directories(L("2026-03-04/23-00-00.log"));  // a folder, not a file
  // Unpadded "9" still parses, and 2026-03-02 beats both 2026-03-01 files.
  EXPECT_EQ(Latest(), L("2026-03-02/9-00-00.log"));
  // Same instant written two ways: the tie keeps the earlier in name order.
  Put(L("2026-03-02/09-00-00.log"), "d\n");
  EXPECT_EQ(Latest(), L("2026-03-02/09-00-00.log"));
}

TEST_F(SessionLogTest, MarkerWinsOnlyWhenValid) {
  Put(L("2026-03-01/10-15-30.log"), "a\n");
  Put(L("2026-03-02/9-00-00.log"), "c\n");
  // A falsy Error means success.
  ASSERT_FALSE(RecordLatestSessionLogPath(configured_, L("2026-03-01/10-15-30.log")));
  EXPECT_EQ(Get(L(".latest-session")), "2026-03-01/10-15-30.log");
  if constexpr (platform::kPosix) {
    EXPECT_EQ(platform::Stat(L(".latest-session"))->PermissionBits(), 0600u);
  }
  EXPECT_EQ(Latest(), L("2026-03-01/10-15-30.log"));

  for (std::string content : {std::string(" 2026-03-01/10-15-30.log\n"), std::string("2026-03-01\\10-15-30.log")}) {
    // On POSIX the backslash stays inside a single file name that does not exist, so this case
    // runs only on Windows.
    if (platform::kPosix && content.find('\\') != std::string::npos) continue;
    Put(L(".latest-session"), content);
    EXPECT_EQ(Latest(), L("2026-03-01/10-15-30.log")) << content;
  }
  Put(P("cli/x.log"), "outside\n");
  // Each of these markers is invalid: outside the folder, missing, a folder, empty, or too deep.
  // Every one falls back to the scan's answer.
  for (std::string content : {"../x.log", "2026-03-01/gone.log", "2026-03-01", "", "2026-03-01/10-15-30.log/x"}) {
    Put(L(".latest-session"), content);
    EXPECT_EQ(Latest(), L("2026-03-02/9-00-00.log")) << content;
  }
  fs::remove(L("2026-03-01/10-15-30.log"));
  Put(L(".latest-session"), "2026-03-01/10-15-30.log");
  // A marker that still parses but names a deleted file loses to the scan.
  EXPECT_EQ(Latest(), L("2026-03-02/9-00-00.log")) << "marker of a deleted file";
}

TEST_F(SessionLogTest, RecordRefusesWhatIsNotASessionLog) {
  Put(L("2026-03-01/10-15-30.log"), "a\n");
  Put(L("2026-03-01/10-15-30-1.log"), "x\n");
  Put(L("nested/2026-03-01/10-15-30.log"), "x\n");
  Put(P("cli/2026-03-01/10-15-30.log"), "x\n");
  // These are refused in turn: sequence 1, three components, outside the logs folder, nonexistent,
  // and a directory.
  for (const std::string& bad :
       {L("2026-03-01/10-15-30-1.log"), L("nested/2026-03-01/10-15-30.log"), P("cli/2026-03-01/10-15-30.log"),
        L("2026-03-01/11-00-00.log"), L("2026-03-01")}) {
    EXPECT_TRUE(RecordLatestSessionLogPath(configured_, bad).SameNode(ErrInvalidSessionLogPath)) << bad;
  }
  // No refusal may create the marker.
  EXPECT_FALSE(fs::exists(L(".latest-session")));
  if constexpr (platform::kPosix) {
    fs::create_symlink(L("2026-03-01/10-15-30.log"), L("2026-03-01/12-00-00.log"));
    // A symlink with a valid name still fails, because links never count.
    EXPECT_TRUE(RecordLatestSessionLogPath(configured_, L("2026-03-01/12-00-00.log")).SameNode(ErrInvalidSessionLogPath));
  }
}

}  // namespace
}  // namespace korvex::lifecycle
