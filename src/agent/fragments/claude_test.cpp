/*
 * Tests the Claude Code fragment functions: ClaudeManagedEnv's values and names per role,
 * ClaudeOwnedEnvKeys' owned set, the fresh and merged settings text, and CleanupClaude's removals.
 * Sections are written as JSON text by Section and parsed by the shared ClaudeSection helper, with
 * kInheritRoles as the default roles after the primary. Expected outputs are exact strings. They
 * fix member order (byte order), the two-space indent, the final line feed, and which output
 * escapes '<', '>' and '&'.
 */
#include "agent/fragments/claude.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/fragments/sections_for_tests.h"

namespace korvex::agent {
namespace {

using testing::ClaudeSection;
using testing::kInheritRoles;

// The router base URL, expected verbatim as ANTHROPIC_BASE_URL.
constexpr const char* kBase = "http://127.0.0.1:19099";

// Puts primary first and appends rest after a comma, so rest must be one or more members without
// surrounding braces.
std::string Section(const std::string& primary, const std::string& rest = std::string(kInheritRoles)) {
  return "{\"primary\":" + primary + "," + rest + "}";
}

// A parse failure fails the test but still returns nullopt, so the case runs on.
std::optional<RawObject> Doc(const char* text) {
  auto doc = DecodeObject(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc;
}

TEST(ClaudeManagedEnv, ModelValuesAndNames) {
  using Env = std::map<std::string, std::string>;
  // The entries every case gets whatever its models. Model and name entries vary per case, and a
  // role without a name gets no _NAME entry at all.
  const Env fixed = {{"ANTHROPIC_BASE_URL", kBase}, {"ANTHROPIC_AUTH_TOKEN", "k"},
                     {"ENABLE_TOOL_SEARCH", "true"}, {"DISABLE_AUTOUPDATER", "1"}};
  // Overlays a case's own entries on the fixed ones, replacing any with the same name.
  auto with = [&](Env extra) {
    Env env = fixed;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  struct Case {
    std::string section;
    Env want;
  };
  // In the third case the unnamed fable role gives only ANTHROPIC_DEFAULT_FABLE_MODEL.
  // context_window 200000 becomes the text "200000" under CLAUDE_CODE_MAX_CONTEXT_TOKENS, and an
  // extra entry passes through under its own name.
  const std::vector<Case> cases = {
      // Inheriting roles copy the primary's value and name.
      {Section(R"({"model":"model-x","context":"1m","name":"X"})"),
       with({{"ANTHROPIC_MODEL", "model-x[1m]"},
             {"ANTHROPIC_CUSTOM_MODEL_OPTION", "model-x[1m]"},
             {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "X"},
             {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "model-x[1m]"},
             {"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "X"},
             {"ANTHROPIC_DEFAULT_SONNET_MODEL", "model-x[1m]"},
             {"ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "X"},
             {"ANTHROPIC_DEFAULT_OPUS_MODEL", "model-x[1m]"},
             {"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "X"}})},
      // An own unnamed selection never borrows the primary's name.
      {Section(R"({"model":"m","name":"M"})",
               R"("haiku":{"model":"h"},"sonnet":{"model":"s","name":"S","context":"1m"},"opus":{"inherit_primary":true})"),
       with({{"ANTHROPIC_MODEL", "m"},
             {"ANTHROPIC_CUSTOM_MODEL_OPTION", "m"},
             {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "M"},
             {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "h"},
             {"ANTHROPIC_DEFAULT_SONNET_MODEL", "s[1m]"},
             {"ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "S"},
             {"ANTHROPIC_DEFAULT_OPUS_MODEL", "m"},
             {"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "M"}})},
      // Optional names: limits, an unnamed fable role, extra descriptions.
      {Section(R"({"model":"m"})", std::string(kInheritRoles) +
                                       R"(,"fable":{"model":"f"},"context_window":200000,"max_output_tokens":8192,)"
                                       R"("extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"d"})"),
       with({{"ANTHROPIC_MODEL", "m"},
             {"ANTHROPIC_CUSTOM_MODEL_OPTION", "m"},
             {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "m"},
             {"ANTHROPIC_DEFAULT_SONNET_MODEL", "m"},
             {"ANTHROPIC_DEFAULT_OPUS_MODEL", "m"},
             {"ANTHROPIC_DEFAULT_FABLE_MODEL", "f"},
             {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "200000"},
             {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "8192"},
             {"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "d"}})},
  };
  // The whole map is compared, so an unexpected additional entry fails a case as surely as a
  // missing one.
  for (const Case& c : cases) EXPECT_EQ(ClaudeManagedEnv(ClaudeSection(c.section), kBase, "k"), c.want) << c.section;
}

TEST(ClaudeOwnedEnvKeys, FixedOptionalAndExtraNames) {
  // The fable role has no name, yet both fable names are owned. context_window is set, so
  // CLAUDE_CODE_MAX_CONTEXT_TOKENS is owned, but CLAUDE_CODE_MAX_OUTPUT_TOKENS is not, since
  // max_output_tokens is absent.
  auto owned = ClaudeOwnedEnvKeys(ClaudeSection(
      Section(R"({"model":"m"})", std::string(kInheritRoles) +
                                      R"(,"fable":{"model":"f"},"context_window":1,)"
                                      R"("extra":{"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION":"d"})")));
  std::set<std::string> want(kClaudeFixedEnvNames.begin(), kClaudeFixedEnvNames.end());
  want.insert({"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
               "ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION"});
  EXPECT_EQ(owned, want);
  // With no optional settings the owned set is exactly the fixed names. It includes the _NAME
  // entries that ClaudeManagedEnv leaves out for unnamed roles, so stale names get cleaned.
  EXPECT_EQ(ClaudeOwnedEnvKeys(ClaudeSection(Section(R"({"model":"m"})"))),
            std::set<std::string>(kClaudeFixedEnvNames.begin(), kClaudeFixedEnvNames.end()));
}

// The managed entries that follow ANTHROPIC_AUTH_TOKEN in byte order, for an unnamed primary "m".
// There is no trailing comma or line feed, so each test appends either the closing braces or more
// members.
constexpr const char* kFreshEnvBody =
    "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19099\",\n"
    "    \"ANTHROPIC_CUSTOM_MODEL_OPTION\": \"m\",\n"
    "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"m\",\n"
    "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"m\",\n"
    "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"m\",\n"
    "    \"ANTHROPIC_MODEL\": \"m\",\n"
    "    \"DISABLE_AUTOUPDATER\": \"1\",\n"
    "    \"ENABLE_TOOL_SEARCH\": \"true\"";

TEST(RenderClaudeFragment, IndentedEnvWithoutHTMLEscapes) {
  auto out = RenderClaudeFragment(ClaudeSection(Section(R"({"model":"m"})")), kBase, "<redacted-api-key>");
  ASSERT_TRUE(out.ok());
  // '<' and '>' in the key stay literal in this fresh render, unlike the merged output checked
  // below.
  EXPECT_EQ(*out, std::string("{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"<redacted-api-key>\",\n") +
                      kFreshEnvBody + "\n  }\n}\n");
}

TEST(MergeClaude, BeforeAndAfter) {
  // The whole managed env for the key "k": the token entry, then the fresh body.
  const std::string managed_k = std::string("    \"ANTHROPIC_AUTH_TOKEN\": \"k\",\n") + kFreshEnvBody;
  struct Case {
    const char* name;
    std::optional<RawObject> before;
    std::set<std::string> obsolete;
    std::string after;
  };
  // A null env is merged like a missing file. In "user entries" the top level is sorted while the
  // nested object n keeps "b" before "a" and 2.50 as written. In "stale entries" the name entry
  // goes because the primary is now unnamed. Its expected text splices the kept fable entry
  // between CUSTOM_MODEL_OPTION and the fresh body's tail.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, "{\n  \"env\": {\n" + managed_k + "\n  }\n}\n"},
      {"null env", Doc(R"({"env":null})"), {}, "{\n  \"env\": {\n" + managed_k + "\n  }\n}\n"},
      // User entries stay, sorted among the managed ones and HTML-safe;
      // other members are re-indented.
      {"user entries",
       Doc("\xEF\xBB\xBF{\"theme\":\"x\",\"env\":{\"Z\":\"a<b\",\"A\":\"&\"},\"n\":{\"b\":[1,2.50],\"a\":{}}}"),
       {},
       "{\n  \"env\": {\n    \"A\": \"\\u0026\",\n" + managed_k +
           ",\n    \"Z\": \"a\\u003cb\"\n  },\n  \"n\": {\n    \"b\": [\n      1,\n      2.50\n    ],\n"
           "    \"a\": {}\n  },\n  \"theme\": \"x\"\n}\n"},
      // Stale managed values, obsolete names and fable names of a section
      // without fable: the first two go, a user's own fable entry stays.
      {"stale entries",
       Doc(R"({"env":{"ANTHROPIC_MODEL":"old","ANTHROPIC_CUSTOM_MODEL_OPTION_NAME":"Old",)"
           R"("CLAUDE_CODE_MAX_OUTPUT_TOKENS":"9","ANTHROPIC_DEFAULT_FABLE_MODEL":"f"}})"),
       {"CLAUDE_CODE_MAX_OUTPUT_TOKENS"},
       "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"k\",\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19099\",\n"
       "    \"ANTHROPIC_CUSTOM_MODEL_OPTION\": \"m\",\n    \"ANTHROPIC_DEFAULT_FABLE_MODEL\": \"f\",\n" +
           std::string(kFreshEnvBody).substr(std::string(kFreshEnvBody).find("    \"ANTHROPIC_DEFAULT_HAIKU")) +
           "\n  }\n}\n"},
  };
  auto section = ClaudeSection(Section(R"({"model":"m"})"));
  for (const Case& c : cases) {
    auto out = MergeClaude(c.before, section, kBase, "k", c.obsolete);
    // The streamed message is only evaluated when the assertion fails, so error() is read only
    // from a failed result.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
}

TEST(MergeClaude, KeyIsHTMLSafeInsideTheEnvObject) {
  auto out = MergeClaude(std::nullopt, ClaudeSection(Section(R"({"model":"m"})")), kBase, "<redacted-api-key>", {});
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("\"ANTHROPIC_AUTH_TOKEN\": \"\\u003credacted-api-key\\u003e\""), std::string::npos) << *out;
}

TEST(MergeClaude, EnvThatIsNotAnObjectIsRefused) {
  // A string, an array and a number are all refused as invalid configuration rather than replaced
  // with an object.
  for (const char* doc : {R"({"env":"x"})", R"({"env":[]})", R"({"env":1})"}) {
    auto out = MergeClaude(Doc(doc), ClaudeSection(Section(R"({"model":"m"})")), kBase, "k", {});
    ASSERT_FALSE(out.ok()) << doc;
    EXPECT_EQ(CodeOf(out.error()), ErrorCode::kConfigInvalid);
    EXPECT_EQ(out.error().Message(), "Claude Code env setting is not an object");
  }
}

TEST(CleanupClaude, RemovesExactlyTheOwnedEntries) {
  // Contains a repeat of env.A, the empty name "env.", the non-env path "model", and env.Gone,
  // which no document holds. The expected removed paths list only env members actually present,
  // once each, sorted.
  const std::vector<std::string> owned = {"env.A", "env.B", "env.A", "env.", "model", "env.Gone"};
  struct Case {
    const char* before;
    CleanupTransform want;
  };
  // An env emptied by the cleanup is dropped as a whole. A document left with no members is marked
  // for removal with empty content. Elsewhere "model" stays, and output is compact with one line
  // feed.
  const std::vector<Case> cases = {
      {R"({"env":{"A":"1","B":"2"}})", {"", true, {"env.A", "env.B"}}},
      {R"({"env":{"A":"1","B":"2"},"theme":"x"})", {"{\"theme\":\"x\"}\n", false, {"env.A", "env.B"}}},
      // A user's entry stays HTML-safe, the document is compact.
      {R"({"env":{"A":"1","Z":"a<b"},"theme":"x","model":"m"})",
       {"{\"env\":{\"Z\":\"a\\u003cb\"},\"model\":\"m\",\"theme\":\"x\"}\n", false, {"env.A"}}},
      {R"({"theme":"x"})", {"{\"theme\":\"x\"}\n", false, {}}},
      {R"({})", {"", true, {}}},
  };
  for (const Case& c : cases) {
    auto out = CleanupClaude(*Doc(c.before), owned);
    ASSERT_TRUE(out.ok()) << c.before << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.before;
  }
  // A null env is refused here, though MergeClaude treats a null env like a missing one.
  for (const char* doc : {R"({"env":null})", R"({"env":"x"})"}) {
    auto out = CleanupClaude(*Doc(doc), owned);
    ASSERT_FALSE(out.ok()) << doc;
    EXPECT_EQ(out.error().Message(), "Claude Code env setting is not an object");
    EXPECT_EQ(CodeOf(out.error()), ErrorCode::kConfigInvalid);
  }
}

}  // namespace
}  // namespace korvex::agent
