/*
 * Tests the TOML adapter by decoding sample text, encoding the resulting tree again and comparing
 * it with the exact expected layout. Float formatting, the output size limit, refusal of hostile
 * or malformed input, the nesting counter and the external toml-test corpus each get their own
 * test. The helpers `Encode` and `RoundTrip` chain `DecodeTOML` into `EncodeTOML`, so a layout
 * case checks both directions at once. A failure inside either helper is recorded there and yields
 * an empty string, so the caller's comparison fails as well.
 */
#include "agent/codex/toml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace korvex::agent {
namespace {

// Records a failed encode as a test failure and returns an empty string, so the caller's
// comparison also fails rather than dereferencing an error.
std::string Encode(const TomlTable& t) {
  auto out = EncodeTOML(t);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

// Decodes and re-encodes in one step; a text that does not decode is reported with the text itself
// and gives an empty result.
std::string RoundTrip(std::string_view text) {
  auto tree = DecodeTOML(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? Encode(*tree) : "";
}

// Each case fixes the writer's whole layout. Keys come out in byte order, plain keys before
// headers, nested headers indented two spaces per level, and every number, string and date in a
// single normal form.
TEST(EncodeTOML, Layout) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"b = 1\na = \"x\"\n", "a = \"x\"\nb = 1\n"},
      // Tables and arrays of tables after plain keys, interleaved by name;
      // an empty line only before top-level headers and every [[block]].
      {"z = 1\n[t]\nk = 2\n[t.u]\nv = 3\n[[a]]\nn = 1\n[[a]]\nn = 2\n[t2]\n",
       "z = 1\n\n[[a]]\n  n = 1\n\n[[a]]\n  n = 2\n\n[t]\n  k = 2\n  [t.u]\n    v = 3\n\n[t2]\n"},
      {"[x.y.z]\nq = true\n", "[x]\n  [x.y]\n    [x.y.z]\n      q = true\n"},
      {"[[t.arr]]\na = 1\n[[t.arr]]\n", "[t]\n\n  [[t.arr]]\n    a = 1\n\n  [[t.arr]]\n"},
      {"[[first]]\n", "[[first]]\n"},
      // Other arrays inline, tables inside them inline with direct keys first.
      {"a = [1, [2, 3], {y = {z = 1}, x = 2}]\ne = []\nm = [{a = 1}, 2]\n",
       "a = [1, [2, 3], {x = 2, y = {z = 1}}]\ne = []\nm = [{a = 1}, 2]\n"},
      // Keys bare only when plain; the empty key quoted.
      {"\"a b\" = 1\n\"\" = 2\n\"q.r\".s = 3\nok-key_1 = 4\n\"\u00e9\" = 5\n",
       "\"\" = 2\n\"a b\" = 1\nok-key_1 = 4\n\"\u00e9\" = 5\n\n[\"q.r\"]\n  s = 3\n"},
      // Strings: double quotes, short escapes, \u00xx for the rest of C0 and DEL.
      {"s = 'C:\\a \"q\"'\nt = \"\\t\\u0001\\u007f\\u2028\\r\\n\\b\\f\"\n",
       "s = \"C:\\\\a \\\"q\\\"\"\nt = \"\\t\\u0001\\u007f\u2028\\r\\n\\b\\f\"\n"},
      // Numbers: decimal integers, plain floats.
      {"h = 0x1F\no = 0o17\nb = 0b101\nf = 1e3\ng = 1.5e-7\nn = nan\ni = -inf\nz = -0.0\n",
       "b = 5\nf = 1000.0\ng = 0.00000015\nh = 31\ni = -inf\nn = nan\no = 15\nz = -0.0\n"},
      // Dates and times.
      {"a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27T07:32:00.5\n"
       "d = 1979-05-27\ne = 07:32:00.000000100\nf = 1979-05-27T07:32:00+00:00\ng = 2000-01-01 10:00:00+05:30\n",
       "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27T07:32:00.5\n"
       "d = 1979-05-27\ne = 07:32:00.0000001\nf = 1979-05-27T07:32:00Z\ng = 2000-01-01T10:00:00+05:30\n"},
      {"t = {}\n", "[t]\n"},
      {"a = 1\nt = {}\n", "a = 1\n\n[t]\n"},
  };
  // Comparing with the expected text fails on any stray space or blank line, not only on content
  // differences.
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// Expects the shortest digits that read back as the same double, always with a point or as nan or
// inf, and never in exponent form.
TEST(FormatTomlFloat, ShortestDigitsInPlainNotation) {
  struct Case {
    double d;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {1e3, "1000.0"},
      {1e23, "100000000000000000000000.0"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "-nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTomlFloat(c.d), c.text) << c.text;
  // The smallest subnormal has exponent -324, so it prints as "0." followed by 323 zeros and then
  // the single digit 5.
  EXPECT_EQ(FormatTomlFloat(5e-324), "0." + std::string(323, '0') + "5");
  // 1e300 has one significant digit, so 300 zeros pad it before ".0".
  EXPECT_EQ(FormatTomlFloat(1e300), "1" + std::string(300, '0') + ".0");
}

TEST(EncodeTOML, OutputLimit) {
  TomlTable t;
  // The line `s = "` plus the closing quote and line feed adds 7 bytes, so this string makes the
  // output exactly the limit. The check uses >, so this still passes, and one byte more fails.
  t.emplace("s", TomlValue(std::string(kMaxTomlOutputBytes - 7, 'x')));  // s = "..." + LF = limit
  EXPECT_TRUE(EncodeTOML(t).ok());
  t["s"] = TomlValue(std::string(kMaxTomlOutputBytes - 6, 'x'));
  auto out = EncodeTOML(t);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "TOML output exceeds limit");
}

// The refused inputs are deeply nested headers, dotted keys, arrays and inline tables, plus
// invalid UTF-8, a duplicate key, an unterminated header, a lone surrogate escape and input one
// byte over the size limit.
TEST(DecodeTOML, RefusesBadInputWithoutCrashing) {
  std::string deep_key = "[" ;
  for (int i = 0; i < 199'999; ++i) deep_key += "a.";
  deep_key += "a]\nx = 1\n";
  std::string dotted;
  for (int i = 0; i < 100'000; ++i) dotted += "a.";
  dotted += "a = 1\n";
  std::string arrays = "x = " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "\n";
  std::string inline_tables = "x = ";
  for (int i = 0; i < 100'000; ++i) inline_tables += "{a=";
  const std::vector<std::string> refused = {
      deep_key, dotted, arrays, inline_tables, "a = \"\xff\"\n", "a = 1\na = 2\n", "[", "a = \"\\ud800\"\n",
      std::string(kMaxTomlInputBytes + 1, '\n'),
  };
  for (const std::string& text : refused) EXPECT_FALSE(DecodeTOML(text).has_value()) << text.substr(0, 40);
  // Input of exactly the limit in blank lines is accepted, which pins the input bound as
  // inclusive.
  EXPECT_TRUE(DecodeTOML(std::string(kMaxTomlInputBytes, '\n')).has_value());
  // Text the parser's own character tables handle badly.
  for (const char* text : {"a = 1 \xC3\xA9\n", "# caf\xC3\xA9\n", "a = 1 \xEF\xB9\xB0\n", "\xE3\x80\x81 = 1\n",
                           "a = \"\xC3\xA9\xEF\xB9\xB0\" \xE2\xB5\xB0\n"}) {
    // Of these byte samples only the comment line may decode; every other one must be refused.
    EXPECT_EQ(DecodeTOML(text).has_value(), std::string_view(text).starts_with("#")) << text;
  }
}

// Each case gives a text, a nesting limit and whether the text stays within it. Dotted key parts,
// header parts and open brackets add up, so `[a.b]` with `c.d` needs 4.
TEST(TomlNestingWithin, CountsKeysHeadersAndBrackets) {
  struct Case {
    const char* text;
    std::size_t max;
    bool within;
  };
  const std::vector<Case> cases = {
      {"a.b.c = 1\n", 3, true},
      {"a.b.c = 1\n", 2, false},
      {"[a.b]\nc.d = 1\n", 4, true},
      {"[a.b]\nc.d = 1\n", 3, false},
      {"[[a.b]]\n", 2, false},
      {"[\n", 10, false},
      {"[ ]\n", 10, false},
      {"[ \"a\" ]\n", 10, true},
      {"x = [[1]]\n", 3, true},
      {"x = [[1]]\n", 2, false},
      {"x = {a.b = {c = 1}}\n", 4, true},
      {"x = {a.b = {c = 1}}\n", 3, false},
      {"x = {a = 1, b.c.d = 2}\n", 3, false},
      // Dots and brackets inside strings and comments do not count.
      {"\"a.b.c\" = '[[[' # [[[[.\n", 1, true},
      {"x = \"\"\"a.\"[[\"\"\"\"\ny = 1\n", 1, true},
      {"x = [\n  1, # ]]]]\n  2.5,\n]\n", 2, true},
  };
  for (const Case& c : cases) EXPECT_EQ(TomlNestingWithin(c.text, c.max), c.within) << c.text << " max " << c.max;
}

// The toml-test corpus: every valid file reads, every invalid one is refused.
TEST(DecodeTOML, TomlTestCorpus) {
  namespace fs = std::filesystem;
  // The corpus location is compiled in, and the test skips rather than fails when the directory is
  // absent.
  const fs::path root = KORVEX_TOML_TEST_DIR;
  if (!fs::exists(root)) GTEST_SKIP() << "toml-test corpus not installed (scripts/install-deps.sh)";
  // Files of the suite that test TOML 1.1 additions, which this reader
  // (TOML 1.0) does not take.
  const std::vector<std::string> newer_than_1_0 = {"valid/string/escape-esc.toml"};
  int valid = 0;
  int invalid = 0;
  // Each file's folder decides the expected outcome: paths under valid/ must decode and all others
  // must be refused.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".toml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string rel = fs::relative(entry.path(), root).generic_string();
    bool want = rel.starts_with("valid/");
    // Listed files are skipped before counting, so they count toward neither total.
    if (std::find(newer_than_1_0.begin(), newer_than_1_0.end(), rel) != newer_than_1_0.end()) continue;
    (want ? valid : invalid)++;
    EXPECT_EQ(DecodeTOML(text.str()).has_value(), want) << rel;
  }
  // Minimum counts keep an empty or misplaced corpus from passing with no files checked.
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 100);
}

}  // namespace
}  // namespace korvex::agent
