/*
 * Tests of the configuration readers. One table fixes which byte sequences DecodeObject accepts as
 * exactly one object, and another fixes StripJSONC's output and its unterminated failures. Further
 * tests pin ReadConfig's 16 MiB bound and its refusal of FIFOs, devices and console names without
 * blocking. PathWritable and IsRegularFile are checked on files, directories, missing paths and a
 * read-only file.
 */
#include "agent/files/config_read.h"

#include <gtest/gtest.h>

#include "agent/files/temp_dir_for_tests.h"
#include "platform/target.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvex::agent::files {
namespace {

using agent::testing::TempDir;

TEST(DecodeObjectTest, AcceptsExactlyOneObjectLeniently) {
  struct Case {
    std::string_view name;
    std::string input;
    bool object;
  };
  // Lenient about contents: invalid UTF-8 and a lone surrogate escape pass, but a raw control byte
  // in a string, a byte-order mark with nothing after it and empty input are refused.
  const std::vector<Case> cases = {
      {"plain", R"({"a":1})", true},
      {"bom", "\xEF\xBB\xBF{\"env\":{}}", true},
      {"trailing blanks", "{\"a\":1} \r\n\t", true},
      {"invalid utf-8 in string", "{\"a\":\"\xFF\"}", true},
      {"lone surrogate escape", R"({"a":"\ud800"})", true},
      {"null", "null", false},
      {"array", "[1]", false},
      {"string", "\"x\"", false},
      {"number", "1", false},
      {"second object", R"({"a":1} {"b":2})", false},
      {"stray byte", R"({"a":1}x)", false},
      {"raw control character", "{\"a\":\"\x01\"}", false},
      {"bom alone", "\xEF\xBB\xBF", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeObject(c.input).has_value(), c.object) << c.name;
  }
}

TEST(DecodeObjectTest, KeepsRawValuesAndTheLastOfARepeatedMember) {
  // The value of b keeps the spaces inside its object, and the repeated a replaces the earlier 1,
  // leaving two members.
  std::optional<ObjectMembers> m = DecodeObject("{ \"a\" : 1, \"b\": {\"x\" : [1, 2]}, \"a\":\"\xFF\" }");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), "\"\xFF\"");
  EXPECT_EQ(m->at("b"), "{\"x\" : [1, 2]}");
  EXPECT_EQ(m->size(), 2u);
}

TEST(DecodeObjectTest, DeepNestingIsRefusedNotOverflowed) {
  // Twenty thousand nested arrays must give nullopt rather than exhaust the stack.
  std::string deep = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_FALSE(DecodeObject(deep).has_value());
}

TEST(StripJsoncTest, CommentsAndTrailingCommas) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Each removed comment leaves its neighbouring blanks, which is why outputs such as `[1  ]`
  // carry two spaces.
  const std::vector<Case> cases = {
      {"{ // c\n \"theme\": \"x\", /* b */ \"provider\": {}, }", "{ \n \"theme\": \"x\",  \"provider\": {} }"},
      {"1/**/2", "12"},
      {"/*a\nb*/x", "x"},
      {R"({"u":"http://h/*x*/"})", R"({"u":"http://h/*x*/"})"},
      {R"({"q":"a\"//b"})", R"({"q":"a\"//b"})"},
      {R"({"q":"a\\"}//x)", R"({"q":"a\\"})"},
      {"[1, \n ]", "[1 \n ]"},
      // A trailing comma's look-ahead passes comments as well as white
      // space; a bracket inside a comment, a value or a lone "/" keeps it.
      {"[1, /*c*/ ]", "[1  ]"},
      {"{\"a\": 1, // last\n}", "{\"a\": 1 \n}"},
      {"{\"a\":1, /*x*/ // y\n /* z */ }", "{\"a\":1  \n  }"},
      {"[1, /* ] */ 2]", "[1,  2]"},
      {"[1, // ]\n 2]", "[1, \n 2]"},
      {"[1, / ]", "[1, / ]"},
      {"a / b", "a / b"},
      {"{} // open line comment", "{} "},
  };
  for (const Case& c : cases) {
    Result<std::string> got = StripJSONC(c.input);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
  }
  // An open block comment, an open string, a string whose last quote is escaped, and a comment
  // that hides the closing bracket.
  for (std::string_view bad : {"{/* open", "{\"a\":\"open", "{\"a\":\"\\\"}", "[1, /* open ]"}) {
    Result<std::string> got = StripJSONC(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(got.error().Is(ErrUnterminatedJsonc()));
  }
}

TEST(ReadConfigTest, BoundIsSixteenMebibytes) {
  TempDir dir;
  const std::string exact = dir.P("exact.json");
  // A valid object padded to exactly kMaxConfigBytes must be read in full; one byte more must fail
  // with ErrConfigTooLarge.
  TempDir::Put(exact, "{}" + std::string(kMaxConfigBytes - 2, ' '));
  Result<std::string> got = ReadConfig(exact);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxConfigBytes);
  const std::string over = dir.P("over.json");
  TempDir::Put(over, std::string(kMaxConfigBytes + 1, ' '));
  got = ReadConfig(over);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrConfigTooLarge()));
  EXPECT_EQ(got.error().Message(), "configuration file is too large");
  got = ReadConfig(dir.P("missing.json"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(platform::IsNotExist(got.error()));
  // A directory is refused as well.
  EXPECT_FALSE(ReadConfig(dir.root()).ok());
}

#ifndef _WIN32
TEST(ReadConfigTest, FifoOrDeviceIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.P("settings.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open would hang here.
  Result<std::string> got = ReadConfig(fifo);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(platform::NotRegularFileError()));
  // /dev/zero never reaches an end, so it must be refused rather than read.
  EXPECT_FALSE(ReadConfig("/dev/zero").ok());
  EXPECT_FALSE(IsRegularFile(fifo));
}
#else
TEST(ReadConfigTest, ConsoleNameIsRefusedWithoutBlocking) {
  // Reserved device names must fail rather than wait for input.
  Result<std::string> got = ReadConfig("CONIN$");
  EXPECT_FALSE(got.ok());
  got = ReadConfig("NUL");
  EXPECT_FALSE(got.ok());
}
#endif

TEST(PathWritableTest, FilesDirectoriesAndMissingPaths) {
  TempDir dir;
  TempDir::Put(dir.P("file.json"), "{}");
  EXPECT_TRUE(PathWritable(dir.P("file.json")));
  EXPECT_TRUE(PathWritable(dir.P("missing.json")));
  // Two missing directory levels still count as writable, because the walk reaches the existing
  // temporary root.
  EXPECT_TRUE(PathWritable(path::native::Join({dir.root(), "a", "b", "missing.json"})));
  EXPECT_FALSE(PathWritable(dir.root()));
  // The nearest existing ancestor is a regular file.
  EXPECT_FALSE(PathWritable(path::native::Join({dir.P("file.json"), "settings.json"})));
  EXPECT_TRUE(IsRegularFile(dir.P("file.json")));
  EXPECT_FALSE(IsRegularFile(dir.root()));
  EXPECT_FALSE(IsRegularFile(dir.P("missing.json")));
}

TEST(PathWritableTest, ReadOnlyFileIsNotWritable) {
  TempDir dir;
  const std::string f = dir.P("ro.json");
  TempDir::Put(f, "{}");
  ASSERT_FALSE(platform::Chmod(f, 0444));
#ifndef _WIN32
  // Root can write to the file despite mode 0444, so the expected refusal cannot be observed here.
  if (geteuid() == 0) GTEST_SKIP() << "root writes any file; the unprivileged case runs in agentcore_test";
#else
  // Wine run by root opens a read-only file for writing all the same.
  if (platform::File::Open(f, platform::Access::kWrite, platform::Disposition::kOpenExisting).ok()) {
    (void)platform::Chmod(f, 0644);
    GTEST_SKIP() << "this system ignores the read-only attribute";
  }
#endif
  EXPECT_FALSE(PathWritable(f));
  (void)platform::Chmod(f, 0644);
}

}  // namespace
}  // namespace korvex::agent::files
