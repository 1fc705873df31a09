/*
 * Tests the strict reader by mapping each document to "path rule" or "ok". The cases cover syntax
 * errors and the pointer each is reported at, trailing data, duplicate names, number range, escape
 * and UTF-8 refusals, and the size, string and array bounds. They also drive nesting up to and
 * past kMaxNestingDepth. Further tests check that the tree keeps literal number text and unescaped
 * strings, the raw escape scan on its own, DeepMerge of objects, and Pointer escaping.
 */
#include "agent/modelconfig/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/merge.h"
#include "agent/modelconfig/validation_error.h"

namespace korvex::modelconfig {
namespace {

// "path rule" of the document entry's refusal, or "ok".
std::string Outcome(std::string_view doc) {
  Result<Object> r = DecodeConfigObject(doc);
  if (r.ok()) return "ok";
  const ValidationError* v = AsValidationError(r.error());
  // Errors that are not ValidationErrors get the prefix "plain ", so they can never match an
  // expected "path rule".
  if (v == nullptr) return "plain " + r.error().Message();
  return v->path + " " + v->rule;
}

// The pointer shows where the walk stood. A bad token where an array element should be points at
// that index, so "[1,2,}" gives /a/2. A bad token where a member name or object close should be
// points at the enclosing object. Escape and UTF-8 refusals always point at the root, because they
// are found before tokenizing.
TEST(ReaderTest, RulesAndPaths) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"{}", "ok"},
      {"{} \t\r\n", "ok"},
      {"{\"a\":[1,2,}]}", "/a/2 json"},
      {"{\"a\":1,}", " json"},
      {"{\"a\":[1,]}", "/a/1 json"},
      {"{\"a\":{\"b\":1 \"c\":2}}", "/a json"},
      {"{\"a\":[1}", "/a json"},
      {"{\"a\" 1}", "/a json"},
      {"{1:2}", " json"},
      {"{} x", " json"},
      {"{} ]", " json"},
      {"{} {}", " trailing_json"},
      {"{} [", " trailing_json"},
      {"{} 1", " trailing_json"},
      {"", " json"},
      {"{", " json"},
      {"\xEF\xBB\xBF{}", " json"},
      {"[]", " object"},
      {"null", " object"},
      {"\"x\"", " object"},
      {"{\"a\":1,\"a\":2}", "/a duplicate_key"},
      {"{\"a\":1,\"\\u0061\":2}", "/a duplicate_key"},
      {"{\"x\":{\"a/b~c\":1,\"a/b~c\":1}}", "/x/a~1b~0c duplicate_key"},
      {"{\"n\":1e400}", "/n number"},
      {"{\"n\":-1e400}", "/n number"},
      {"{\"n\":1e-400}", "ok"},
      // The number ends after "0"; the stray "1" is seen where a member
      // name should come, so the object's own pointer is reported.
      {"{\"n\":01}", " json"},
      {"{\"n\":+1}", "/n json"},
      {"{\"n\":NaN}", "/n json"},
      {"{\"n\":1.}", "/n json"},
      {"{'a':1}", " json"},
      {"{\"a\":1}/**/", " json"},
      {"{\"s\":\"\\ud83d\\ude00\"}", "ok"},
      {"{\"s\":\"\\uD83D\\uDE00\"}", "ok"},
      {"{\"s\":\"\\ud83d\"}", " unicode"},
      {"{\"s\":\"\\ud83dx\"}", " unicode"},
      {"{\"s\":\"\\ud83d\\u0041\"}", " unicode"},
      {"{\"s\":\"\\ude00\"}", " unicode"},
      {"{\"s\":\"\\u12\"}", " unicode"},
      {"{\"s\":\"\\", " unicode"},
      {"{\"s\":\"\\\"\\ud83d\"}", " unicode"},
      // An escaped quote does not end the string, so the escape is seen.
      {"{\"s\":\"\\\\\",\"t\":\"\\ud83d\"}", " unicode"},
      {"{\"s\":\"\\x\"}", "/s json"},
      {"{\"s\":\"\xFF\"}", " utf8"},
      {"{\"s\":\"\xED\xA0\x80\"}", " utf8"},
      {"{\"s\":\"\xC0\xAF\"}", " utf8"},
      {"{\"s\":\"\xF4\x90\x80\x80\"}", " utf8"},
      {"{\"s\":\"a\tb\"}", "/s json"},
  };
  // The document is streamed into the failure message, so a failing case shows its input.
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.doc), c.want) << c.doc;
}

TEST(ReaderTest, SizeBoundsComeFirst) {
  // 6 bytes of prefix, kMaxDocumentBytes - 8 spaces and 2 bytes of suffix give exactly
  // kMaxDocumentBytes, so the size bound is inclusive.
  std::string doc = "{\"s\":\"" + std::string(kMaxDocumentBytes - 8, ' ') + "\"}";
  ASSERT_EQ(doc.size(), kMaxDocumentBytes);
  // The maximal document passes the size check and then fails the string bound instead.
  EXPECT_EQ(Outcome(doc), "/s string_size");
  doc = "{}" + std::string(kMaxDocumentBytes - 2, ' ');
  EXPECT_EQ(Outcome(doc), "ok");
  // One byte over the bound: the invalid 0xFF byte goes unreported because size is checked first.
  doc.push_back('\xFF');
  EXPECT_EQ(Outcome(doc), " size");
}

TEST(ReaderTest, StringAndArrayBounds) {
  // A string of exactly kMaxStringBytes bytes is accepted.
  EXPECT_EQ(Outcome("{\"s\":\"" + std::string(kMaxStringBytes, 'x') + "\"}"), "ok");
  EXPECT_EQ(Outcome("{\"s\":\"" + std::string(kMaxStringBytes + 1, 'x') + "\"}"), "/s string_size");
  // \u0041 counts as one byte, \u00e9 as two.
  EXPECT_EQ(Outcome("{\"s\":\"\\u0041" + std::string(kMaxStringBytes - 1, 'x') + "\"}"), "ok");
  // Builds 16384 / 2 = 8192 escapes of é, each two UTF-8 bytes, so the string is exactly the
  // limit. Its raw text is 6 * 8192 = 49152 bytes, above a third of the bound, so the walk must
  // unescape it to measure it.
  std::string e9;
  for (std::size_t i = 0; i < kMaxStringBytes / 2; ++i) e9 += "\\u00e9";
  EXPECT_EQ(Outcome("{\"s\":\"" + e9 + "\"}"), "ok");
  // One more byte takes the unescaped length to 16385.
  EXPECT_EQ(Outcome("{\"s\":\"" + e9 + "x\"}"), "/s string_size");
  // Member names are not bounded by the string limit.
  EXPECT_EQ(Outcome("{\"" + std::string(kMaxStringBytes + 1, 'k') + "\":1}"), "ok");

  // Builds an array of n zeros, e.g. n = 3 gives "[0,0,0]".
  auto array_of = [](std::size_t n) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) a += i == 0 ? "0" : ",0";
    return a + "]";
  };
  // Nested under /a/b, so the next case also checks the pointer of an array_size refusal.
  EXPECT_EQ(Outcome("{\"a\":{\"b\":" + array_of(kMaxArrayElements) + "}}"), "ok");
  EXPECT_EQ(Outcome("{\"a\":{\"b\":" + array_of(kMaxArrayElements + 1) + "}}"), "/a/b array_size");
}

TEST(ReaderTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Two million "[" fit the 2 MiB bound.
  const std::string brackets = Outcome(std::string(2'000'000, '['));
  // Only the suffix is compared, because the pointer carries one "/0" for each open array.
  EXPECT_EQ(brackets.substr(brackets.size() - 5), " json");
  Result<Value> deep = DecodeValue(std::string(2'000'000, '['));
  ASSERT_FALSE(deep.ok());
  const ValidationError* v = AsValidationError(deep.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rule, "json");
  // Each of the 1000 open arrays adds "/0", two characters, to the pointer.
  EXPECT_EQ(v->path.size(), 2 * kMaxNestingDepth);  // the first refused level

  // The bound itself is accepted, and a deep tree is freed without recursion.
  std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(DecodeValue(ok).ok());
  // Wrapping in an object adds one level, to 1001, which is refused.
  std::string too_deep = "{\"a\":" + ok + "}";
  const std::string refused = Outcome(too_deep);
  EXPECT_EQ(refused.substr(refused.size() - 5), " json");
  // kMaxNestingDepth nested objects, each with member "k", the innermost holding 1.
  std::string objects;
  for (std::size_t i = 0; i < kMaxNestingDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kMaxNestingDepth, '}');
  EXPECT_EQ(Outcome(objects), "ok");
}

TEST(ReaderTest, TreeKeepsLiteralNumbersAndUnescapedStrings) {
  Result<Value> v = DecodeValue(R"({"n":[1.0,1e2,100,-0],"s":"a\u0000b\/","t":true,"f":false,"z":null})");
  ASSERT_TRUE(v.ok());
  const Object& o = v->as_object();
  const Array& n = o.at("n").as_array();
  ASSERT_EQ(n.size(), 4u);
  // number_text keeps the literal as written, not a reformatted number.
  EXPECT_EQ(n[0].number_text(), "1.0");
  EXPECT_EQ(n[1].number_text(), "1e2");
  EXPECT_EQ(n[2].number_text(), "100");
  EXPECT_EQ(n[3].number_text(), "-0");
  EXPECT_EQ(o.at("s").as_string(), std::string("a\0b/", 4));
  EXPECT_TRUE(o.at("t").as_bool());
  EXPECT_FALSE(o.at("f").as_bool());
  EXPECT_TRUE(o.at("z").is_null());
  // The canonical form sorts member names and rewrites numbers: 1.0 becomes 1, 1e2 becomes 100,
  // and -0 becomes 0.
  EXPECT_EQ(CanonicalValue(*v).value(), R"({"f":false,"n":[1,100,100,0],"s":"a\u0000b/","t":true,"z":null})");
}

TEST(ReaderTest, EscapeScan) {
  EXPECT_TRUE(ValidUnicodeEscapes(R"("\ud83d\ude00" \ud83d)"));  // outside strings nothing counts
  // An escaped backslash and an escaped quote leave the string state intact, so all four quotes
  // pair up.
  EXPECT_TRUE(ValidUnicodeEscapes(R"("\\" "\"")"));
  EXPECT_FALSE(ValidUnicodeEscapes(R"("\ude00")"));
  EXPECT_FALSE(ValidUnicodeEscapes(R"("\ud83d\ud83d")"));
  EXPECT_FALSE(ValidUnicodeEscapes(R"("\u00g0")"));
  // A string that ends in a lone backslash is refused.
  EXPECT_FALSE(ValidUnicodeEscapes("\"\\"));
}

// Objects merge member by member at every depth, while arrays and non-object values from the
// overlay replace those of the base. An overlay null replaces a whole object.
TEST(MergeTest, DeepMerge) {
  auto obj = [](std::string_view json) { return DecodeValue(json).value().as_object(); };
  auto canon = [](const Object& o) { return CanonicalValue(Value(o)).value(); };
  struct Case {
    const char* base;
    const char* overlay;
    const char* want;
  };
  const Case cases[] = {
      {R"({"x":{"a":1,"b":2},"y":[1]})", R"({"x":{"b":3},"y":[2,3]})", R"({"x":{"a":1,"b":3},"y":[2,3]})"},
      {R"({"x":1})", R"({"x":{"a":1}})", R"({"x":{"a":1}})"},
      {R"({"x":{"a":1}})", R"({"x":null})", R"({"x":null})"},
      {R"({})", R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":1}}})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":3}}})", R"({"a":{"b":{"c":3,"d":2}}})"},
  };
  for (const Case& c : cases) {
    Object base = obj(c.base);
    Object overlay = obj(c.overlay);
    Object merged = DeepMerge(base, overlay);
    EXPECT_EQ(canon(merged), c.want) << c.base << " + " << c.overlay;
    // Inputs unchanged; the result shares nothing with them.
    EXPECT_EQ(canon(base), CanonicalJsonText(c.base).value());
    EXPECT_EQ(canon(overlay), CanonicalJsonText(c.overlay).value());
  }
  // Pushing into the merged result's nested array must leave base unchanged, so the result cannot
  // share that array with its input.
  Object base = obj(R"({"x":{"a":[1]}})");
  Object merged = DeepMerge(base, obj(R"({"y":1})"));
  merged.at("x").as_object().at("a").as_array().push_back(Value::Int(2));
  EXPECT_EQ(canon(base), R"({"x":{"a":[1]}})");
}

TEST(PointerTest, EscapesTildeThenSlash) {
  // "~" is escaped to "~0" before "/" becomes "~1", so "~1" turns into "~01" and cannot be read
  // back as "/".
  EXPECT_EQ(Pointer("", "a/b~c"), "/a~1b~0c");
  EXPECT_EQ(Pointer("/x", "~1"), "/x/~01");
  EXPECT_EQ(Pointer("/x", std::size_t{12}), "/x/12");
  // The rendered message has the fixed form "invalid model config at <path>: <rule>".
  EXPECT_EQ(MakeValidationError("/codex/model", "catalog").Message(), "invalid model config at /codex/model: catalog");
}

}  // namespace
}  // namespace korvex::modelconfig
