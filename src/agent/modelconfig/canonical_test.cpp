/*
 * Tests for canonical JSON writing, checking its output against shared vector files, fixed tables
 * and long runs of repeatable pseudo-random inputs. The tree writer (CanonicalValue,
 * CanonicalJsonText), the record writer (CanonicalRecord) and the flat text writer
 * (AppendFlatCanonical) are each compared with one another. Number and string checks hold every
 * shortcut to the result of the full conversion through a double or through unescaping. The last
 * group starts the canonjson tool as a child process and checks its output and exit codes.
 */
#include "agent/modelconfig/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "agent/modelconfig/flat_canonical.h"
#include "agent/modelconfig/number_form.h"
#include "agent/modelconfig/reader.h"
#include "agent/modelconfig/validation_error.h"
#include "json/tokenizer.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"

namespace korvex::modelconfig {
namespace {

// The directory comes from a macro fixed at build time, so the tests read vectors from the source
// tree rather than the working directory.
std::string VectorsDir() { return KORVEX_JCS_VECTORS_DIR; }

// Returns the names under input/ that end in ".json" and are longer than that suffix alone. A
// failed listing gives an empty list, which makes the vector tests skip instead of fail.
std::vector<std::string> VectorNames() {
  std::vector<std::string> names;
  auto entries = platform::ListDirectory(VectorsDir() + "/input");
  if (!entries.ok()) return names;
  for (const auto& e : *entries) {
    if (e.name.size() > 5 && e.name.substr(e.name.size() - 5) == ".json") names.push_back(e.name);
  }
  return names;
}

// A repeatable stream of pseudo-random numbers.
struct Xorshift {
  // Must start nonzero: shift-and-xor steps map zero to zero, so a zero seed would yield zeros
  // forever.
  std::uint64_t seed;
  // Three shift-xor steps update the state in place and return it, so a given seed always replays
  // the same sequence and any failing case can be reproduced.
  std::uint64_t operator()() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Folds a failure into "ERROR " plus its message, so EXPECT_EQ prints the reason rather than
// stopping. Canonical JSON output cannot begin with a bare letter E, so this text never matches an
// expected result.
std::string Canon(std::string_view json) {
  Result<std::string> r = CanonicalJsonText(json);
  if (!r.ok()) return "ERROR " + r.error().Message();
  return *r;
}

// Each input file must canonicalise to exactly the bytes of the output file with the same name.
TEST(CanonicalTest, SharedVectorsCanonicaliseByteForByte) {
  std::vector<std::string> names = VectorNames();
  if (names.empty()) GTEST_SKIP() << "no vectors under " << VectorsDir();
  for (const std::string& name : names) {
    auto input = platform::ReadFile(VectorsDir() + "/input/" + name, 1 << 20);
    auto output = platform::ReadFile(VectorsDir() + "/output/" + name, 1 << 20);
    ASSERT_TRUE(input.ok() && output.ok()) << name;
    EXPECT_EQ(Canon(*input), *output) << name;
  }
}

TEST(CanonicalTest, NumbersTakeTheEcmaScriptForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"0.0", "0"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"1.0", "1"},
      {"5.0", "5"},
      {"-0.5", "-0.5"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"100e-8", "0.000001"},
      {"-2.5e300", "-2.5e+300"},
      {"295147905179352825856", "295147905179352830000"},
      {"333333333.33333329", "333333333.3333333"},
      {"1E30", "1e+30"},
      {"4.50", "4.5"},
      {"2e-3", "0.002"},
      {"4.9e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012", "123456789012"},
      {"0.1", "0.1"},
  };
  // Each literal goes inside a one-element array. Worked cases: 9007199254740993 has no double of
  // its own and rounds to 9007199254740992. 1e20 still prints as 21 plain digits, while 1e21
  // switches to exponent form.
  for (const Case& c : cases) EXPECT_EQ(Canon(std::string("[") + c.in + "]"), std::string("[") + c.out + "]") << c.in;
}

TEST(CanonicalTest, RfcAppendixBDoubles) {
  // IEEE 754 bit patterns and their ECMAScript texts.
  struct Case {
    std::uint64_t bits;
    const char* text;
  };
  const Case cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const Case& c : cases) {
    double d;
    static_assert(sizeof d == sizeof c.bits);
    // memcpy copies the bit pattern into the double without breaking aliasing rules, and the
    // static_assert guarantees both are eight bytes.
    std::memcpy(&d, &c.bits, sizeof d);
    Result<std::string> text = FormatNumber(d);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text) << std::hex << c.bits;
  }
}

TEST(CanonicalTest, NonFiniteNumbersFailWithRuleNumber) {
  Object o;
  o.emplace("a", Value::Double(std::numeric_limits<double>::quiet_NaN()));
  Array a;
  a.push_back(Value::Double(std::numeric_limits<double>::infinity()));
  // Each of these is either non-finite or outside the number grammar, such as a leading "+" or
  // "01". Every one must fail with rule "number" and an empty path, even the NaN nested under
  // member "a".
  for (const Value& v : {Value(o), Value(a), Value::Number("1e400"), Value::Number("inf"), Value::Number("+1"),
                         Value::Number("01")}) {
    Result<std::string> r = CanonicalValue(v);
    ASSERT_FALSE(r.ok());
    const ValidationError* e = AsValidationError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, (ValidationError{"", "number"}));
  }
}

TEST(CanonicalTest, NativeIntegersAreExact) {
  Array a;
  a.push_back(Value::Int(INT64_MIN));
  a.push_back(Value::Int(295147905179352));
  a.push_back(Value::Int(0));
  EXPECT_EQ(CanonicalValue(Value(a)).value(), "[-9223372036854775808,295147905179352,0]");
}

TEST(CanonicalTest, StringEscapes) {
  // Read and written canonically: the solidus is unescaped, controls get a
  // lower-case escape, "<" ">" "&" U+2028 and DEL stay literal.
  EXPECT_EQ(Canon(R"(["\"\u001F\/<>\""])"), R"(["\"\u001f/<>\""])");
  EXPECT_EQ(Canon("[\"\\b\\t\\n\\f\\r\\u0000\\u007f&\xE2\x80\xA8\"]"),
            std::string("[\"\\b\\t\\n\\f\\r\\u0000\x7F&\xE2\x80\xA8\"]"));
  // Invalid UTF-8 in a tree gives one U+FFFD per byte.
  std::string out;
  // The truncated three-byte sequence gives two replacements, one per byte, then "A" is kept and
  // 0xFF gives a third.
  AppendString(out, std::string("\xE2\x82" "A\xFF", 4));
  EXPECT_EQ(out, "\"\xEF\xBF\xBD\xEF\xBF\xBD" "A\xEF\xBF\xBD\"");
  out.clear();
  AppendString(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

TEST(CanonicalTest, MembersSortByUtf16CodeUnits) {
  // In UTF-8 byte order, U+FF61 (lead byte EF) would come before the emoji (lead byte F0). In
  // UTF-16 the emoji starts with surrogate D83D, so it sorts first.
  EXPECT_EQ(Canon("{\"b\":1,\"a\":2,\"A\":3,\"\xC3\xA9\":4,\"\xF0\x9F\x98\x80\":5,\"\xEF\xBD\xA1\":6}"),
            "{\"A\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4,\"\xF0\x9F\x98\x80\":5,\"\xEF\xBD\xA1\":6}");
  EXPECT_TRUE(Utf16Less("\xF0\x9F\x98\x80", "\xEF\xBD\xA1"));  // D83D < FF61
  EXPECT_TRUE(Utf16Less("a", "ab"));
  EXPECT_FALSE(Utf16Less("ab", "a"));
  EXPECT_FALSE(Utf16Less("a", "a"));
  // The NUL counts as a code unit here, and 0 is less than 1.
  EXPECT_TRUE(Utf16Less(std::string("a\0", 2), "a\x01"));
}

TEST(CanonicalTest, DeepTreesAreWrittenWithoutRecursion) {
  Value v = Value::Int(1);
  // Each pass moves the previous value into a new one-element array, so no copy of the growing
  // tree is ever made.
  for (int i = 0; i < 200000; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  Result<std::string> out = CanonicalValue(v);
  ASSERT_TRUE(out.ok());
  // 200000 opening brackets, the digit 1, and 200000 closing brackets make 400001 bytes.
  EXPECT_EQ(out->size(), 400001u);
  // Records read back through the reader, which bounds the depth.
  Result<std::string> record = CanonicalRecord(v);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(AsValidationError(record.error())->rule, "json");
}

// The text reader without a tree must accept exactly what the tree reader
// accepts and write the same bytes.
TEST(CanonicalTest, FlatReaderAgreesWithTheTreeReader) {
  // Exactly at the nesting limit. deep_bad adds one more level, and wide holds kMaxArrayElements +
  // 1 elements, because the loop runs with i up to and including the bound.
  const std::string deep_ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  const std::string deep_bad = "[" + deep_ok + "]";
  std::string wide = "[";
  for (std::size_t i = 0; i <= kMaxArrayElements; ++i) wide += i == 0 ? "0" : ",0";
  wide += "]";
  // Large objects out of order: many members of all sizes, and the same
  // with one member larger than all the others together.
  const auto large = [](std::size_t members, std::size_t huge) {
    Xorshift next{0xa4093822299f31d0ULL};
    std::string o = "{";
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) o += ',';
      // The multiplied index scrambles the order in which names arrive. Every fifth name also
      // carries an escaped é, so escaped names have to be sorted among literal ones.
      o += "\"m" + std::to_string((i * 7919) % members) + (i % 5 == 0 ? "\\u00e9\":" : "\":");
      // The middle member gets size huge. The others get 0 to 699 bytes.
      const std::size_t size = i == members / 2 ? huge : next() % 700;
      // Every third value is a nested object whose members are out of order and whose numbers
      // (1.50, 2e3) are not in canonical form.
      o += i % 3 == 0 ? "{\"z\":\"" + std::string(size, 'v') + "\",\"a\":[1.50,2e3]}" : "\"" + std::string(size, 'w') + "\"";
    }
    return o + "}";
  };
  const std::string texts[] = {
      "{}", "[]", "null", "true", " false ", "\"x\"", "0", "-0", "-0.0e-7", "1E400", "1e-400", "[1,2,]",
      "{\"b\":[1,{\"d\":2,\"c\":[]}],\"a\":{}}",
      "{\"a\":1,\"a\":2}", "{\"a\":1,\"\\u0061\":2}", "{\"x\":{\"k\":1,\"k\":1},\"y\":1e400}",
      "{\"a\":1,\"b\":1e400,\"a\":2}",
      "{\"\xC3\xA9\":1,\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":3,\"e\":4,\"\\ud83d\\ude00x\":5}",
      "[\"\\u00e9\\n\\\"\\/\\u001f\\u007f\", \"\xFF\xC3(\", \"\\ud800\", \"a\xE2\x82\xAC\"]",
      "{\"\xFF\":1,\"\xFE\":2}", "{\"\\ud800\":1,\"\\udc00\":2}",
      "[1.0,100,1e2,0.1e1,123456789012345678,1.5e-7,0.000001,1e21,-1e-7,5e-324,1.7976931348623157e308]",
      "{\"s\":\"" + std::string(kMaxStringBytes, 'x') + "\"}", "{\"s\":\"" + std::string(kMaxStringBytes + 1, 'x') + "\"}",
      deep_ok, deep_bad, wide, "{} {}", "{} x", "{\"a\" 1}", "", "[1}", "{\"a\":[1,2,}]}",
      // Members moved into order around a long one, at several levels.
      "{\"version\":1,\"models\":{\"b\":{\"z\":[1,{\"y\":0,\"x\":0}],\"a\":\"x\"},\"a\":0,\"c\":[]},\"a\":null}",
      "{\"m\":\"\\u0022\\u005c\\u001F\\u007F\\u2028\\/\\u00e9\",\"\\u00e9\":1,\"e\":2,\"\\\\\":3,\"\\\"\":4}",
      "{\"b\":1,\"a\":2,\"b\":3}", "{\"\\u00e9\":1,\"\xC3\xA9\":2}",
      // The string bound, met through invalid bytes and escapes.
      "[\"" + Repeat("\xFF", kMaxStringBytes / 3) + "\"]", "[\"" + Repeat("\xFF", kMaxStringBytes / 3 + 1) + "\"]",
      "[\"" + Repeat("\\u00e9", kMaxStringBytes / 2) + "\"]", "[\"" + Repeat("\\u00e9", kMaxStringBytes / 2) + "x\"]",
      large(600, 300), "[" + large(300, 300) + "," + large(400, 16000) + "]",
      "{\"z\":" + large(300, 200) + ",\"m\":" + large(800, 200) + ",\"a\":" + large(300, 200) + "}",
  };
  for (const std::string& text : texts) {
    std::string flat;
    const bool flat_ok = internal::AppendFlatCanonical(flat, text);
    Result<Value> tree = DecodeValue(text);
    // Both readers must accept or refuse the same texts, including duplicate names that differ
    // only by an escape. Messages are cut to 80 bytes because some texts are very long.
    ASSERT_EQ(flat_ok, tree.ok()) << text.substr(0, 80);
    if (flat_ok) {
      EXPECT_EQ(flat, CanonicalValue(*tree).value()) << text.substr(0, 80);
    }
  }
}

// Literals of up to 15 significant digits take a short road; it must give
// the digits the full conversion through a double gives.
TEST(CanonicalTest, ShortNumberLiteralsMatchTheFullConversion) {
  std::vector<std::string> literals = {"0", "-0", "0.0", "0e5", "7", "-7", "10", "100.0", "0.5", "0.05", "123.45000",
                                       "1e21", "1e20", "1.5e-7", "0.000001", "0.0000001", "999999999999999",
                                       "9999999999999999", "1234567890.12345", "1e289", "1e-289", "1e290",
                                       "0.1e-289", "120e-2", "-0.000120e+3"};
  Xorshift next{0x243f6a8885a308d3ULL};
  for (int i = 0; i < 20000; ++i) {
    std::string lit = next() % 2 ? "-" : "";
    // 1 to 17 digits, with the decimal point placed anywhere from before the first digit to after
    // the last.
    const int digits = 1 + static_cast<int>(next() % 17);
    const int point = static_cast<int>(next() % (digits + 1));
    std::string mantissa;
    for (int d = 0; d < digits; ++d) mantissa.push_back(static_cast<char>('0' + next() % 10));
    if (point == 0) {
      lit += "0." + mantissa;
    } else {
      std::string whole = mantissa.substr(0, static_cast<std::size_t>(point));
      // Strips leading zeros but keeps at least one, so the grammar's rule against leading zeros
      // holds. "007" becomes "7". "000" has no nonzero digit, find_first_not_of returns npos, and
      // the min keeps the last "0".
      whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
      lit += whole;
      if (point < digits) lit += "." + mantissa.substr(static_cast<std::size_t>(point));
    }
    // Half the literals get an exponent between -300 and 299.
    if (next() % 2) lit += "e" + std::to_string(static_cast<int>(next() % 600) - 300);
    literals.push_back(lit);
  }
  int short_ones = 0;
  for (const std::string& lit : literals) {
    ASSERT_TRUE(ValidNumberGrammar(lit)) << lit;
    internal::ShortNumber s;
    if (internal::ReadShortNumber(lit, s)) ++short_ones;
    std::optional<double> d = ParseNumberText(lit);
    std::string got;
    // The literal writer must succeed exactly when the text converts to a double, and must then
    // give FormatNumber's digits.
    ASSERT_EQ(internal::AppendNumberLiteral(got, lit), d.has_value()) << lit;
    if (d) {
      EXPECT_EQ(got, FormatNumber(*d).value()) << lit;
    }
  }
  // Guards against the short road going unused, which would leave the comparison with the full
  // conversion untested.
  EXPECT_GT(short_ones, 5000);
  for (std::string_view bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "1.5.2", "1e5x", "0x1", "1e12345"}) {
    internal::ShortNumber s;
    EXPECT_FALSE(internal::ReadShortNumber(bad, s)) << bad;
  }
}

// Every road a literal can take (as written, its own digits, through a
// double) gives what the conversion through a double gives.
TEST(CanonicalTest, NumberRoadsAgreeWithTheConversionThroughADouble) {
  const char* literals[] = {
      "0", "-0", "-0.0", "0e99999", "0.1", "-0.5", "12.50", "10.000", "1E+2", "1e15", "1e20", "1e21", "1e00021",
      "1e-6", "1e-7", "0.000001", "0.0000001", "0.0000010", "1e-00007", "999999999999999", "999999999999999.9",
      "1234567890123456", "12345678901234567", "9007199254740990", "9007199254740991", "-9007199254740991",
      "9007199254740992", "9007199254740993", "900719925474099.1e1", "90071992547409.93e2", "100000000000000000000",
      "1000000000000000000000", "123456789012345678901", "123456789012345680000", "0.30000000000000004",
      "1.0000000000000002", "5e-324", "4.9e-324", "2e-324", "1e-400", "-1e-400", "1e400", "1.5e300",
      "1.7976931348623157e308", "1.7976931348623159e308", "1e289", "1e290", "1e-289", "1e-290",
  };
  for (const char* lit : literals) {
    const std::optional<double> d = ParseNumberText(lit);
    const std::string want = d ? "[" + FormatNumber(*d).value() + "]" : "refused";
    std::string got;
    // Refusal on either side becomes the same word, so a refused literal matches only a refused
    // conversion.
    if (!internal::AppendFlatCanonical(got, std::string("[") + lit + "]")) got = "refused";
    EXPECT_EQ(got, want) << lit;
  }
}

// Strings written straight from their escaped text match the unescaped
// value written canonically.
TEST(CanonicalTest, StringLiteralsMatchTheirUnescapedValue) {
  const char* pieces[] = {
      "a", " ", "~", "\x7F", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xFF", "\xC3", "\xED\xA0\x80",
      "\\n", "\\b", "\\t", "\\f", "\\r", "\\\"", "\\\\", "\\/", "\\u0000", "\\u001f", "\\u001F", "\\u0022",
      "\\u005C", "\\u002f", "\\u007f", "\\u00e9", "\\u2028", "\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\uDBFF\\uDFFF",
  };
  Xorshift next{0x13198a2e03707344ULL};
  for (int i = 0; i < 3000; ++i) {
    std::string quoted = "\"";
    // Zero to nine pieces, mixing raw invalid bytes, lone surrogate escapes and escapes of either
    // letter case.
    for (std::uint64_t n = next() % 10; n > 0; --n) quoted += pieces[next() % std::size(pieces)];
    quoted += "\"";
    json::Tokenizer tz(quoted);
    Result<json::Token> t = tz.Next();
    ASSERT_TRUE(t.ok()) << quoted;
    std::string want, got;
    // The tokenizer's unescaped value, written canonically, is the reference for writing straight
    // from the quoted text.
    AppendString(want, t->value);
    AppendStringLiteral(got, quoted);
    EXPECT_EQ(got, want) << quoted;
  }
}

TEST(CanonicalTest, InvalidBytesCountAsTheReplacementsTheyBecome) {
  // Each 0xFF reads as the three bytes of U+FFFD.
  const std::string fits = "[\"" + Repeat("\xFF", kMaxStringBytes / 3) + "\"]";
  EXPECT_EQ(Canon(fits), "[\"" + Repeat("\xEF\xBF\xBD", kMaxStringBytes / 3) + "\"]");
  Result<std::string> over = CanonicalJsonText("[\"" + Repeat("\xFF", kMaxStringBytes / 3 + 1) + "\"]");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(*AsValidationError(over.error()), (ValidationError{"/0", "string_size"}));
}

TEST(CanonicalTest, RecordsAreBoundByTheReaderLimits) {
  Object o;
  o.emplace("s", Value::String(std::string(kMaxStringBytes + 1, 'x')));
  Result<std::string> r = CanonicalRecord(Value(o));
  ASSERT_FALSE(r.ok());
  // Records are checked against the reader's limits, and the error points at the offending member
  // "/s".
  EXPECT_EQ(*AsValidationError(r.error()), (ValidationError{"/s", "string_size"}));
  // Native integers in a record pass through double, as any read number.
  EXPECT_EQ(CanonicalRecord(Value::Int(9007199254740993)).value(), "9007199254740992");
}

// ---- The canonjson test tool ----

struct ToolRun {
  // Stays -1 when waiting fails or the child reports no exit code.
  int code = -1;
  std::string out;
};

// Returns nullopt when the binary directory is unset or the child cannot be started, and the
// callers skip in that case.
std::optional<ToolRun> RunCanonjson(const std::string& input) {
  std::optional<std::string> dir = platform::GetEnv("KORVEX_TEST_BIN_DIR");
  if (!dir || dir->empty()) return std::nullopt;
  platform::SpawnOptions options;
  options.program = *dir + (platform::kWindows ? "/canonjson.exe" : "/canonjson");
  options.args = {options.program};
  options.stdin_spec = platform::StdioSpec::Pipe();
  options.stdout_spec = platform::StdioSpec::Pipe();
  auto child = platform::StartForTests(options);
  if (!child.ok()) return std::nullopt;
  EXPECT_FALSE((*child)->stdin_pipe()->Write(input));
  (*child)->stdin_pipe()->Close();
  ToolRun run;
  char buf[4096];
  for (;;) {
    auto n = (*child)->stdout_pipe()->Read(buf, sizeof buf);
    // Reads until end of stream or a read error, then waits for the exit status.
    if (!n.ok() || *n == 0) break;
    run.out.append(buf, *n);
  }
  auto status = (*child)->Wait();
  if (status.ok() && status->has_value()) run.code = (*status)->code;
  return run;
}

TEST(CanonjsonToolTest, ReproducesTheSharedVectorsAndReportsRules) {
  std::vector<std::string> names = VectorNames();
  if (names.empty()) GTEST_SKIP() << "no vectors under " << VectorsDir();
  // A trial run on "1" tells whether the tool exists before any vector is tried.
  if (!RunCanonjson("1")) GTEST_SKIP() << "canonjson not found through KORVEX_TEST_BIN_DIR";
  for (const std::string& name : names) {
    auto input = platform::ReadFile(VectorsDir() + "/input/" + name, 1 << 20);
    auto output = platform::ReadFile(VectorsDir() + "/output/" + name, 1 << 20);
    ASSERT_TRUE(input.ok() && output.ok()) << name;
    std::optional<ToolRun> run = RunCanonjson(*input);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->code, 0) << name;
    EXPECT_EQ(run->out, *output) << name;
  }
  std::optional<ToolRun> bad = RunCanonjson(R"({"a":[1,2,}]})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->code, 1);
  // On invalid input the tool exits with code 1 and prints one line: a JSON object with the
  // pointer and rule of the failure.
  EXPECT_EQ(bad->out, "{\"path\":\"/a/2\",\"rule\":\"json\"}\n");
  bad = RunCanonjson("{\"s\":\"\xFF\"}");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->out, "{\"path\":\"\",\"rule\":\"utf8\"}\n");
}

}  // namespace
}  // namespace korvex::modelconfig
