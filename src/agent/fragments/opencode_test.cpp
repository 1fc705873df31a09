/*
 * Checks the OpenCode fragment builders against exact output text. The fresh render lays typed
 * model fields over extra, and merges are tried into a missing document, a null provider and a
 * populated one. Cleanups are run with owned and unowned root models, along with the
 * kConfigInvalid refusals each entry point gives.
 */
#include "agent/fragments/opencode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/fragments/sections_for_tests.h"

namespace korvex::agent {
namespace {

using testing::OpenCodeSection;

// A loopback API URL passed as api_base_url; it appears verbatim as baseURL in the expected texts.
constexpr const char* kAPI = "http://127.0.0.1:19099/v1";

// Records a test failure for a case text that is not a JSON object, so case tables can be built
// inline.
std::optional<RawObject> OpenCodeDoc(const char* text) {
  auto doc = DecodeObject(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc;
}

TEST(RenderOpenCodeFragment, ProviderWithTypedMembersOverExtra) {
  // "family" comes from extra and lands at the model's top level; "1.50" comes out as written, and
  // members come out sorted by key.
  auto section = OpenCodeSection(
      R"({"default_model":"m","models":{"m":{"name":"M","limit":{"context":100,"output":10},)"
      R"("extra":{"family":"f<"},"options":{"a":1.50}},"n":{"reasoning":true,"modalities":{"input":["text"]}}}})");
  auto out = RenderOpenCodeFragment(section, kAPI, "<redacted-api-key>");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out,
            "{\n"
            "  \"model\": \"korvex-router/m\",\n"
            "  \"provider\": {\n"
            "    \"korvex-router\": {\n"
            "      \"models\": {\n"
            "        \"m\": {\n"
            "          \"family\": \"f<\",\n"
            "          \"limit\": {\n"
            "            \"context\": 100,\n"
            "            \"output\": 10\n"
            "          },\n"
            "          \"name\": \"M\",\n"
            "          \"options\": {\n"
            "            \"a\": 1.50\n"
            "          }\n"
            "        },\n"
            "        \"n\": {\n"
            "          \"modalities\": {\n"
            "            \"input\": [\n"
            "              \"text\"\n"
            "            ]\n"
            "          },\n"
            "          \"name\": \"n\",\n"
            "          \"reasoning\": true\n"
            "        }\n"
            "      },\n"
            "      \"name\": \"VelmorantRouter\",\n"
            "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
            "      \"options\": {\n"
            "        \"apiKey\": \"<redacted-api-key>\",\n"
            "        \"baseURL\": \"http://127.0.0.1:19099/v1\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// The indented managed entry for one model "m" with key "k"; the model has no name, so it is named
// "m".
const std::string kManagedProvider =
    "    \"korvex-router\": {\n"
    "      \"models\": {\n"
    "        \"m\": {\n"
    "          \"name\": \"m\"\n"
    "        }\n"
    "      },\n"
    "      \"name\": \"VelmorantRouter\",\n"
    "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
    "      \"options\": {\n"
    "        \"apiKey\": \"k\",\n"
    "        \"baseURL\": \"http://127.0.0.1:19099/v1\"\n"
    "      }\n"
    "    }";

// Each case gives the document before the merge, whether the root model is owned, and the exact
// text after it.
TEST(MergeOpenCode, BeforeAndAfter) {
  struct Case {
    const char* name;
    std::optional<RawObject> before;
    bool own_root_model;
    std::string after;
  };
  // With own_root_model false and a model present, "other/x" survives; a null provider is replaced
  // by the managed one.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false,
       "{\n  \"model\": \"korvex-router/m\",\n  \"provider\": {\n" + kManagedProvider + "\n  }\n}\n"},
      {"null provider keeps the user's model", OpenCodeDoc(R"({"provider":null,"model":"other/x"})"), false,
       "{\n  \"model\": \"other/x\",\n  \"provider\": {\n" + kManagedProvider + "\n  }\n}\n"},
      // Other providers stay, HTML-safe; the old managed entry goes whole.
      {"owned root model", OpenCodeDoc(R"({"provider":{"z":{"x":"<"},"korvex-router":{"stale":true}},"model":"other/x","$schema":"s"})"),
       true,
       "{\n  \"$schema\": \"s\",\n  \"model\": \"korvex-router/m\",\n  \"provider\": {\n" + kManagedProvider +
           ",\n    \"z\": {\n      \"x\": \"\\u003c\"\n    }\n  }\n}\n"},
  };
  // One model with no fields, so its entry carries only the defaulted name.
  auto section = OpenCodeSection(R"({"default_model":"m","models":{"m":{}}})");
  for (const Case& c : cases) {
    auto out = MergeOpenCode(c.before, section, kAPI, "k", c.own_root_model);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
  // An array provider cannot be merged into and must fail with the shared message and code.
  auto refused = MergeOpenCode(OpenCodeDoc(R"({"provider":[]})"), section, kAPI, "k", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "opencode provider field is not an object");
  EXPECT_EQ(CodeOf(refused.error()), ErrorCode::kConfigInvalid);
}

TEST(CleanupOpenCode, RemovesTheProviderAndAnOwnedRootModel) {
  struct Case {
    const char* before;
    bool owned_root_model;
    CleanupTransform want;
  };
  const std::vector<Case> cases = {
      {R"({"provider":{"korvex-router":{}},"model":"korvex-router/m"})", true,
       {"", true, {"model", "provider.korvex-router"}}},
      {R"({"provider":{"korvex-router":{}},"model":"korvex-router/m"})", false,
       {"{\"model\":\"korvex-router/m\"}\n", false, {"provider.korvex-router"}}},
      {R"({"provider":{"korvex-router":{},"z":{"a":"&"}},"model":"other/x"})", true,
       {"{\"model\":\"other/x\",\"provider\":{\"z\":{\"a\":\"\\u0026\"}}}\n", false, {"provider.korvex-router"}}},
      {R"({"model":""})", true, {"{\"model\":\"\"}\n", false, {}}},
      {R"({"model":5,"theme":"t"})", true, {"{\"model\":5,\"theme\":\"t\"}\n", false, {}}},
      {R"({"model":"korvex-router/"})", true, {"", true, {"model"}}},
  };
  for (const Case& c : cases) {
    auto out = CleanupOpenCode(*OpenCodeDoc(c.before), c.owned_root_model);
    ASSERT_TRUE(out.ok()) << c.before << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.before;
  }
  struct Refusal {
    const char* before;
    const char* message;
  };
  // A null provider is refused here, although MergeOpenCode accepts one.
  const std::vector<Refusal> refusals = {
      {R"({"provider":null})", "opencode provider field is not an object"},
      {R"({"provider":"x"})", "opencode provider field is not an object"},
      {R"({"provider":{"korvex-router":null}})", "opencode managed provider is not an object"},
      {R"({"provider":{"korvex-router":[1]}})", "opencode managed provider is not an object"},
  };
  for (const Refusal& r : refusals) {
    auto out = CleanupOpenCode(*OpenCodeDoc(r.before), true);
    ASSERT_FALSE(out.ok()) << r.before;
    EXPECT_EQ(out.error().Message(), r.message);
    EXPECT_EQ(CodeOf(out.error()), ErrorCode::kConfigInvalid);
  }
}

}  // namespace
}  // namespace korvex::agent
