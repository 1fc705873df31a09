/*
 * Checks ParseGoInt against a table of Go base-zero literals, and checks FlagSet through
 * ParseArgs, which defines two text flags and one integer flag with defaults and returns the
 * values, error and remaining arguments of one Parse.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace korvex::app {
namespace {

TEST(ParseGoIntTest, BaseZeroForms) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // The failures cover a bad octal digit ("08"), empty or sign-only text, a prefix with no digits,
  // misplaced underscores, a space, a digit foreign to the base and values past INT64_MAX.
  const Case cases[] = {
      {"0", true, 0},       {"42", true, 42},      {"+5", true, 5},          {"-5", true, -5},
      {"0x10", true, 16},   {"0X1f", true, 31},    {"0o17", true, 15},       {"0b101", true, 5},
      {"010", true, 8},     {"1_000", true, 1000}, {"0x_1f", true, 31},      {"0_7", true, 7},
      {"-0", true, 0},      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"08", false, 0},     {"", false, 0},        {"-", false, 0},          {"0x", false, 0},
      {"1__0", false, 0},   {"_1", false, 0},      {"1_", false, 0},         {"1.0", false, 0},
      {" 1", false, 0},     {"0b2", false, 0},     {"9223372036854775808", false, 0},
      {"99999999999999999999999", false, 0},       {"1e2", false, 0},
  };
  for (const Case& c : cases) {
    Result<std::int64_t> r = ParseGoInt(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

// The fields are the targets the flags write into; err stays falsy on success.
struct Parsed {
  std::string listen;
  std::string other;
  std::int64_t n = 0;
  Error err;
  std::vector<std::string> rest;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags;
  flags.String("listen", &p.listen, "default");
  flags.String("other", &p.other);
  flags.Int64("n", &p.n, 3);
  p.err = flags.Parse(args);
  p.rest = flags.Args();
  return p;
}

TEST(FlagSetTest, GoGrammar) {
  Parsed p = ParseArgs({});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.listen, "default");
  EXPECT_EQ(p.n, 3);

  // -x is not defined, yet as the value of -other it is never looked up.
  p = ParseArgs({"-listen=a", "--listen", "b", "--n=0x10", "-other", "-x"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.listen, "b");  // the last occurrence wins
  EXPECT_EQ(p.n, 16);
  EXPECT_EQ(p.other, "-x");  // a text flag takes the next argument as it is
  EXPECT_TRUE(p.rest.empty());

  p = ParseArgs({"-n", "1", "--", "-listen", "x"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-listen", "x"}));
  // Parsing stops at "word", so -n keeps its default of 3 and all three arguments remain.
  p = ParseArgs({"word", "-n", "1"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.n, 3);
  EXPECT_EQ(p.rest.size(), 3u);
  // A lone hyphen also stops parsing and stays among the remaining arguments.
  p = ParseArgs({"-", "-n", "1"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.rest.size(), 3u);
  p = ParseArgs({"-listen="});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.listen, "");
}

TEST(FlagSetTest, Errors) {
  // The cases are an undefined flag, an empty name, three hyphens, a missing value, a bad octal,
  // an empty integer and a non-number.
  const std::vector<std::vector<std::string>> bad = {
      {"-nosuch", "1"}, {"-=x"}, {"---listen=a"}, {"-listen"}, {"-n", "08"}, {"-n="}, {"-n", "x"},
  };
  for (const auto& args : bad) EXPECT_TRUE(ParseArgs(args).err) << args[0];
  // No flag named h or help is defined, so both spellings ask for help.
  EXPECT_TRUE(ParseArgs({"-h"}).err.Is(ErrHelp));
  EXPECT_TRUE(ParseArgs({"--help"}).err.Is(ErrHelp));
}

}  // namespace
}  // namespace korvex::app
