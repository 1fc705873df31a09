/*
 * Tests the lenient object reader and the helpers and writers of json_document. DecodeObject must
 * accept exactly one object, allowing a leading UTF-8 byte-order mark and trailing white space. A
 * repeated name keeps its last value as raw text with its original spacing. The writer test shows
 * sorting, indentation, and that only the inner form escapes '<'.
 */
#include "agent/fragments/json_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::agent {
namespace {

TEST(DecodeObject, ExactlyOneObject) {
  struct Case {
    std::string text;
    bool object;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"\xEF\xBB\xBF{\"a\":1}", true},
      {"{\"a\":1} \r\n\t", true},
      {"null", false},
      {"[1]", false},
      {"\"x\"", false},
      {"5", false},
      {"", false},
      {"{}{}", false},
      {"{} x", false},
      {"{\"a\":}", false},
  };
  // Null, arrays, strings, numbers, empty input, two objects, trailing text and a missing value
  // all yield no object.
  for (const Case& c : cases) EXPECT_EQ(DecodeObject(c.text).has_value(), c.object) << c.text;
  auto last = DecodeObject(R"({"a":1,"a":{"x" : [ 2 ]}})");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->at("a"), R"({"x" : [ 2 ]})");  // the last one, as written
}

TEST(ReadsAsString, GoUnmarshalIntoAText) {
  EXPECT_EQ(ReadsAsString(R"("a\u003cb")"), "a<b");
  EXPECT_EQ(ReadsAsString("null"), "");
  EXPECT_FALSE(ReadsAsString("1").has_value());
  EXPECT_FALSE(ReadsAsString("{}").has_value());
  EXPECT_TRUE(IsNullText(" null "));
  EXPECT_FALSE(IsObjectText("null"));
  EXPECT_TRUE(IsObjectText("{}"));
}

TEST(MarshalForms, IndentedCompactAndInner) {
  // The members are unsorted and '<' sits in a nested string, so each form shows both its ordering
  // and whether it escapes inside raw members.
  RawObject doc = {{"b", "[1, {\"z\":\"<\"}]"}, {"a", "{}"}};
  EXPECT_EQ(MarshalIndentedObject(doc).value(),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"z\": \"<\"\n    }\n  ]\n}\n");
  // The cleanup form keeps '<' literal and adds a line feed. The inner form below escapes it and
  // adds none.
  EXPECT_EQ(MarshalCleanupObject(doc).value(), "{\"a\":{},\"b\":[1,{\"z\":\"<\"}]}\n");
  EXPECT_EQ(MarshalInnerObject(doc).value(), "{\"a\":{},\"b\":[1,{\"z\":\"\\u003c\"}]}");
  // Escaped once, the text stays escaped in the plain outer forms.
  RawObject outer = {{"env", MarshalInnerObject(doc).value()}};
  EXPECT_EQ(MarshalCleanupObject(outer).value(), "{\"env\":{\"a\":{},\"b\":[1,{\"z\":\"\\u003c\"}]}}\n");
}

}  // namespace
}  // namespace korvex::agent
