/*
 * Tests ClaudeEnvValueOn against a table of raw JSON values and ClaudeEnvLeavesRouter against
 * whole settings documents. The value table covers strings trimmed of JavaScript white space,
 * numbers equal to 1, true, and single-element arrays nested to any depth; everything else must
 * read off. The document tests wrap each env object in a settings object through Settings, then
 * try every switch name and repeated members. Last come env shapes and names that must not count;
 * case-folded names count only where platform::kWindows is true.
 */
#include "agent/fragments/claude_reach.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/target.h"

namespace korvex::agent {
namespace {

// The values as the real Claude Code took them: on sent nothing to the
// router, off did.
TEST(ClaudeEnvValueOn, ReadsValuesAsClaudeCodeDoes) {
  struct Case {
    const char* raw;
    bool on;
  };
  const Case cases[] = {
      {R"("1")", true},          {R"("true")", true},       {R"(" TRUE ")", true},
      {R"("Yes")", true},        {R"("on")", true},         {R"("\t1\n")", true},
      {R"("\u00a01")", true},    {R"("\ufeffon")", true},   {R"("\u30001")", true},
      {R"("\u000b1")", true},    {R"("\u0031")", true},     {"1", true},
      {"1.0", true},             {"1e0", true},             {"10e-1", true},
      {"true", true},            {R"(["1"])", true},        {"[1]", true},
      {"[true]", true},          {R"([[" on "]])", true},   {" \"1\" ", true},
      {R"("0")", false},         {R"("")", false},          {R"("false")", false},
      {R"("no")", false},        {R"("off")", false},       {R"("2")", false},
      {R"("y")", false},         {R"("\u00851")", false},   {R"("1 1")", false},
      {"0", false},              {"2", false},              {"-1", false},
      {"1e400", false},          {"false", false},          {"null", false},
      {R"({"a":1})", false},     {"[]", false},             {"[null]", false},
      {R"(["1","2"])", false},   {"[[]]", false},           {R"(["1"] x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClaudeEnvValueOn(c.raw), c.on) << c.raw;
  }
}

// Puts an unrelated "theme" member before env. A fragment that does not parse fails the test here,
// but value_or still returns an empty object so the loop goes on.
RawObject Settings(const std::string& env) {
  std::optional<RawObject> doc = DecodeObject(R"({"theme":"dark","env":)" + env + "}");
  EXPECT_TRUE(doc) << env;
  return doc.value_or(RawObject{});
}

TEST(ClaudeEnvLeavesRouter, EachSwitchThatIsOn) {
  for (std::string_view name : kClaudeProviderSwitches) {
    SCOPED_TRACE(name);
    const std::string member = "\"" + std::string(name) + "\":";
    // An unrelated member before the switch does not hide it.
    EXPECT_TRUE(ClaudeEnvLeavesRouter(Settings(R"({"AWS_REGION":"eu-west-1",)" + member + R"("1"})")));
    // A switch that is off does not count, even when a non-switch member beside it holds "1".
    EXPECT_FALSE(ClaudeEnvLeavesRouter(Settings("{" + member + R"("0","OTHER":"1"})")));
    // A repeated member keeps its last value, as Claude Code reads it.
    EXPECT_FALSE(ClaudeEnvLeavesRouter(Settings("{" + member + R"("1",)" + member + R"("no"})")));
    // The reverse order: the later true wins over the earlier "no".
    EXPECT_TRUE(ClaudeEnvLeavesRouter(Settings("{" + member + R"("no",)" + member + "true}")));
  }
}

TEST(ClaudeEnvLeavesRouter, OtherSettingsStayOnTheRouter) {
  struct Case {
    const char* doc;
    bool leaves;
  };
  // A null or string env has no object to read, and a switch at the top level is ignored. A name
  // with a suffix or a leading space is not a switch. The escaped name decodes to
  // CLAUDE_CODE_USE_VERTEX, so it matches.
  const Case cases[] = {
      {R"({"theme":"dark"})", false},
      {R"({"env":null})", false},
      {R"({"env":"CLAUDE_CODE_USE_BEDROCK=1"})", false},
      {R"({"CLAUDE_CODE_USE_BEDROCK":"1"})", false},
      {R"({"env":{"CLAUDE_CODE_USE_GATEWAY":"1","ANTHROPIC_API_KEY":"sk"}})", false},
      {R"({"env":{"CLAUDE_CODE_USE_BEDROCK_X":"1"," CLAUDE_CODE_USE_VERTEX":"1"}})", false},
      {R"({"env":{"CLAUDE_CODE_USE_\u0056ERTEX":"1"}})", true},
      // Windows names its variables without regard to case; Linux does not.
      {R"({"env":{"claude_code_use_vertex":"1"}})", platform::kWindows},
      {R"({"env":{"Claude_Code_Use_Mantle":"yes"}})", platform::kWindows},
  };
  for (const Case& c : cases) {
    std::optional<RawObject> doc = DecodeObject(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(ClaudeEnvLeavesRouter(*doc), c.leaves) << c.doc;
  }
}

}  // namespace
}  // namespace korvex::agent
