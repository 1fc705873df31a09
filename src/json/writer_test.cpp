/*
 * Tests the writer against Go's output rules: string escaping with and without html_safe, float
 * and integer forms, compact and indented layout, and Raw and Compact handling of embedded values.
 * Misuse must end in a failed Finish. The Marshal tests use structs whose JsonFields lists members
 * by pointer and name. They check member order, kOmitEmpty, RawValue members, sorted map keys and
 * a decode round trip through DecodeLenient.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"

namespace korvex::json {
namespace {

// Starts from an empty string, so the result is exactly the quoted form.
std::string Quoted(std::string_view s, bool html_safe) {
  std::string out;
  AppendQuoted(out, s, html_safe);
  return out;
}

// Each case gives its input, the expected output with html_safe, and the expected output without
// it. Only '<' '>' '&' differ between the two.
TEST(WriterStrings, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string html_safe;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},      // cut 4-byte form
      {"\xC0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                          // overlong NUL
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},                      // a real U+FFFD stays
      {"\x0b\x1b", R"("\u000b\u001b")", R"("\u000b\u001b")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
  };
  for (const Case& c : cases) {
    // PrintToString shows the failing input with its bytes made visible.
    EXPECT_EQ(Quoted(c.in, true), c.html_safe) << testing::PrintToString(c.in);
    EXPECT_EQ(Quoted(c.in, false), c.plain) << testing::PrintToString(c.in);
  }
}

TEST(WriterNumbers, GoFloatAndIntegerForms) {
  struct Case {
    double v;
    const char* text;
  };
  // The cases cover the two thresholds, 1e21 and 1e-6, both signs of zero, and large integers
  // padded with zeros rather than printed with their exact binary digits.
  const std::vector<Case> cases = {
      {0, "0"},           {-0.0, "-0"},         {1, "1"},
      {100, "100"},       {1.5, "1.5"},         {-0.5, "-0.5"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1.5e-7, "1.5e-7"},
      {-2.5e300, "-2.5e+300"},                  {0.1, "0.1"},
      {123456789, "123456789"},                 {5e-324, "5e-324"},
      // Shortest digits padded with zeros, not the exact binary value.
      {1152921504606846976.0, "1152921504606847000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {-123.456, "-123.456"},                   {0.000123, "0.000123"},
      {1e-6 * 1.5, "0.0000015"},                {999999999999999900000.0, "999999999999999900000"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.Double(c.v);
    // value_or("error") makes a failed Finish show up as a mismatch.
    EXPECT_EQ(w.Finish().value_or("error"), c.text) << c.text;
  }
  // The array is closed after the bad double, yet Finish still fails: the error is sticky.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    w.Double(bad);
    w.EndArray();
    EXPECT_FALSE(w.Finish().ok());
  }
  Writer w;
  w.BeginArray();
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.Bool(true);
  w.Null();
  w.EndArray();
  // Both integer extremes must print in full.
  EXPECT_EQ(w.Finish().value_or("error"), "[-9223372036854775808,18446744073709551615,true,null]");
}

TEST(WriterLayout, CompactAndGoIndent) {
  // The same call sequence is used for both layouts, so only the options differ.
  const auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("b");
    w.BeginArray();
    w.Int(1);
    w.String("x");
    w.EndArray();
    w.Key("c");
    w.BeginObject();
    w.EndObject();
    w.Key("d");
    w.BeginArray();
    w.EndArray();
    w.Key("e");
    w.BeginObject();
    w.Key("f");
    w.Null();
    w.EndObject();
    w.EndObject();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.Finish().value_or("error"), R"({"a":1,"b":[1,"x"],"c":{},"d":[],"e":{"f":null}})");

  // Indented(true) uses a two-space indent and no prefix. Empty containers stay "{}" and "[]", and
  // there is no final newline.
  Writer indented(WriteOptions::Indented(true));
  build(indented);
  EXPECT_EQ(indented.Finish().value_or("error"),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": {\n    \"f\": "
            "null\n  }\n}");

  // The prefix starts every line after the first, including the closing bracket.
  Writer prefixed(WriteOptions::Indented(true, "\t", "> "));
  prefixed.BeginArray();
  prefixed.Int(1);
  prefixed.EndArray();
  EXPECT_EQ(prefixed.Finish().value_or("error"), "[\n> \t1\n> ]");
}

TEST(WriterRaw, CompactedCheckedAndHtmlEscaped) {
  const std::string raw = "{ \"a<\" : [ 1 , \"x&\\/\\u0041\xE2\x80\xA8\" ], \"b\":{ } }";
  // Escapes that were already written stay as they are. Only '<', '&' and the U+2028 bytes change.
  EXPECT_EQ(Compact(raw, true).value_or("error"), R"({"a\u003c":[1,"x\u0026\/\u0041\u2028"],"b":{}})");
  EXPECT_EQ(Compact(raw, false).value_or("error"), "{\"a<\":[1,\"x&\\/\\u0041\xE2\x80\xA8\"],\"b\":{}}");

  // The raw value is re-indented at the depth where it is placed.
  Writer indented(WriteOptions::Indented(false));
  indented.BeginObject();
  indented.Key("r");
  indented.Raw(R"({"k": [1, {}]})");
  indented.EndObject();
  EXPECT_EQ(indented.Finish().value_or("error"), "{\n  \"r\": {\n    \"k\": [\n      1,\n      {}\n    ]\n  }\n}");

  // Empty input, an unclosed object, two values, a trailing comma and a cut literal are each
  // refused.
  for (const char* bad : {"", "{", "{} {}", "[1,]", "nul"}) {
    Writer w;
    w.Raw(bad);
    EXPECT_FALSE(w.Finish().ok()) << bad;
  }
}

// Raw strings keep bytes that AppendQuoted would replace.
TEST(WriterRaw, KeepsBytesAndEscapesOnlyForHtml) {
  // Go's compact of an embedded value: string bytes kept (no \ufffd for bad
  // UTF-8, escapes as written); HTML-safe adds the five escapes in keys too.
  const std::string raw = "{\"<k>\":\"a\xFF&\xE2\x80\xA9\\n\\u0026\"}";
  EXPECT_EQ(Compact(raw, true).value_or("error"), "{\"\\u003ck\\u003e\":\"a\xFF\\u0026\\u2029\\n\\u0026\"}");
  // Without html_safe, an already compact input comes back byte for byte.
  EXPECT_EQ(Compact(raw, false).value_or("error"), raw);

  Writer w(WriteOptions::Compact(true));
  w.BeginObject();
  w.Key("<&>");
  // A key written by Key is escaped, and a raw value then nests inside the object.
  w.Raw(raw);
  w.EndObject();
  EXPECT_EQ(w.Finish().value_or("error"),
            "{\"\\u003c\\u0026\\u003e\":{\"\\u003ck\\u003e\":\"a\xFF\\u0026\\u2029\\n\\u0026\"}}");
}

// Each misuse leaves Finish failing, even when later calls are balanced.
TEST(WriterMisuse, IsAStickyError) {
  Writer key_in_array;
  key_in_array.BeginArray();
  key_in_array.Key("x");
  key_in_array.EndArray();
  EXPECT_FALSE(key_in_array.Finish().ok());

  Writer unclosed;
  unclosed.BeginObject();
  EXPECT_FALSE(unclosed.Finish().ok());

  Writer value_without_key;
  value_without_key.BeginObject();
  value_without_key.Int(1);
  value_without_key.EndObject();
  EXPECT_FALSE(value_without_key.Finish().ok());

  Writer two;
  two.Int(1);
  two.Int(2);
  EXPECT_FALSE(two.Finish().ok());
}

// Member order in JsonFields is the order of the marshalled output.
struct Supervisor {
  std::string kind;
  std::vector<std::string> identifiers;
  static Fields JsonFields() {
    return {Field<&Supervisor::kind>("kind"), Field<&Supervisor::identifiers>("identifiers")};
  }
};

// Mixes omit-empty members with members that are always written, including RawValue and optional
// ones.
struct Result1 {
  std::string state;
  std::string owner;
  std::int64_t pid = 0;
  bool flag = false;
  double cost = 0;
  std::vector<std::string> recent_logs;
  std::optional<Supervisor> supervisor;
  RawValue model_config;
  std::optional<double> limit;
  std::map<std::string, int> counts;
  RawValue result;
  static Fields JsonFields() {
    return {
        Field<&Result1::state>("state"),
        Field<&Result1::owner>("owner", kOmitEmpty),
        Field<&Result1::pid>("pid", kOmitEmpty),
        Field<&Result1::flag>("flag", kOmitEmpty),
        Field<&Result1::cost>("cost", kOmitEmpty),
        Field<&Result1::recent_logs>("recent_logs", kOmitEmpty),
        Field<&Result1::supervisor>("supervisor", kOmitEmpty),
        Field<&Result1::model_config>("model_config"),
        Field<&Result1::limit>("limit"),
        Field<&Result1::counts>("counts", kOmitEmpty),
        Field<&Result1::result>("result", kOmitEmpty),
    };
  }
};

TEST(Marshal, DeclaredOrderAndOmitEmpty) {
  Result1 empty;
  // The empty struct keeps only the members without kOmitEmpty. An empty RawValue and an empty
  // optional are written as null.
  EXPECT_EQ(Marshal(empty).value_or("error"), R"({"state":"","model_config":null,"limit":null})");

  Result1 full;
  full.state = "running<&>";
  full.owner = "cli";
  full.pid = 42;
  full.flag = true;
  full.cost = 0.25;
  full.recent_logs = {"a", "b"};
  full.supervisor = Supervisor{"service", {}};
  full.model_config.text = R"({ "x" : "<" })";
  full.limit = 10;
  // Keys come out in byte order: "B" < "a" < "b" < "\xC3\xA9".
  full.counts = {{"b", 2}, {"a", 1}, {"\xC3\xA9", 3}, {"B", 0}};
  full.result.text = "[]";
  EXPECT_EQ(Marshal(full).value_or("error"),
            R"({"state":"running\u003c\u0026\u003e","owner":"cli","pid":42,"flag":true,"cost":0.25,)"
            R"("recent_logs":["a","b"],"supervisor":{"kind":"service","identifiers":[]},)"
            R"("model_config":{"x":"\u003c"},"limit":10,"counts":{"B":0,"a":1,"b":2,)"
            "\"\xC3\xA9\":3},\"result\":[]}");
  // Compact(false) leaves '<' '&' '>' unescaped. Only the first 24 characters are compared.
  EXPECT_EQ(Marshal(full, WriteOptions::Compact(false)).value_or("error").substr(0, 24),
            R"({"state":"running<&>","o)");

  Result1 bad;
  bad.cost = std::nan("");
  // A NaN member, or an invalid raw member, fails the whole Marshal.
  EXPECT_FALSE(Marshal(bad).ok());
  Result1 bad_raw;
  bad_raw.model_config.text = "{";
  EXPECT_FALSE(Marshal(bad_raw).ok());
}

struct StateRecord {
  std::int64_t pid = 0;
  std::string listen_addr;
  std::string binary_path;
  std::int64_t process_started_at = 0;
  static Fields JsonFields() {
    return {Field<&StateRecord::pid>("pid"), Field<&StateRecord::listen_addr>("listen_addr", kOmitEmpty),
            Field<&StateRecord::binary_path>("binary_path", kOmitEmpty),
            Field<&StateRecord::process_started_at>("process_started_at", kOmitEmpty)};
  }
  // The defaulted equality lets the round trip compare every member.
  friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

TEST(Marshal, IndentedStateFileRoundTrips) {
  StateRecord s{77, "http://127.0.0.1:1", "C:\\Program Files\\r.exe", 1700000000};
  Result<std::string> text = Marshal(s, WriteOptions::Indented(true));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"pid\": 77,\n  \"listen_addr\": \"http://127.0.0.1:1\",\n  \"binary_path\": "
            "\"C:\\\\Program Files\\\\r.exe\",\n  \"process_started_at\": 1700000000\n}");
  StateRecord back;
  // A false result from DecodeLenient is the success case here. The trailing newline must be
  // accepted.
  ASSERT_FALSE(DecodeLenient(*text + "\n", &back));
  EXPECT_EQ(back, s);
  // A zero-valued record keeps only pid, the one member without kOmitEmpty.
  EXPECT_EQ(Marshal(StateRecord{}).value_or("error"), R"({"pid":0})");
}

TEST(Marshal, PlainValuesAndDeepLists) {
  EXPECT_EQ(Marshal(std::vector<std::optional<int>>{1, std::nullopt}).value_or("error"), "[1,null]");
  EXPECT_EQ(Marshal(std::string("a/b")).value_or("error"), R"("a/b")");
  // An empty vector marshals as [] rather than being left out.
  std::map<std::string, std::vector<std::string>> m{{"claude", {"m1"}}, {"codex", {}}};
  EXPECT_EQ(Marshal(m).value_or("error"), R"({"claude":["m1"],"codex":[]})");
}

}  // namespace
}  // namespace korvex::json
