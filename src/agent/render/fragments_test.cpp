/*
 * Tests RenderFragments over absolute targets for all three agents and a document with a section
 * for each. The tests cover output order and fields, the all-or-nothing failures, and the exact
 * boundary of the size limit.
 */
#include "agent/render/fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/fragments/sections_for_tests.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

// An absolute path under a fixed home, in the platform's own form, so the paths pass the safety
// check on either platform.
std::string Abs(const std::string& name) { return (platform::kWindows ? "C:\\h\\" : "/h/") + name; }

std::map<Kind, AgentState> Targets() {
  std::map<Kind, AgentState> t;
  t[Kind::kClaude].path = Abs("settings.json");
  t[Kind::kOpenCode].path = Abs("opencode.jsonc");
  t[Kind::kCodex].path = Abs("config.toml");
  t[Kind::kCodex].auth_path = Abs("auth.json");
  return t;
}

// EXPECT rather than ASSERT, since this helper returns a value; the same model m serves every
// section.
RenderInput Input() {
  auto config = modelconfig::DecodeStructural(
      R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
      R"("opencode":{"default_model":"m","models":{"m":{}}},"codex":{"model":"m"}})");
  EXPECT_TRUE(config.ok());
  RenderInput in;
  in.config = *config;
  in.router_base_url = "http://127.0.0.1:19099";
  in.api_base_url = "http://127.0.0.1:19099/v1";
  return in;
}

TEST(RenderFragments, EveryKindInOrder) {
  auto out = RenderFragments({Kind::kClaude, Kind::kOpenCode, Kind::kCodex}, Targets(), Input(), kRedactedAPIKey);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 4u);
  const std::vector<std::vector<std::string>> want = {
      {"claude", "config", Abs("settings.json"), "json"},
      {"opencode", "config", Abs("opencode.jsonc"), "json"},
      {"codex", "config", Abs("config.toml"), "toml"},
      {"codex", "auth", Abs("auth.json"), "json"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Fragment& f = (*out)[i];
    EXPECT_EQ((std::vector<std::string>{f.agent, f.role, f.path, f.format}), want[i]);
    // Index 2 is the Codex config fragment, which carries no key, so it is checked for the router
    // name instead.
    EXPECT_NE(f.content.find(i == 2 ? "korvex-router" : "<redacted-api-key>"), std::string::npos) << f.content;
  }
  EXPECT_EQ((*out)[3].content, "{\n  \"OPENAI_API_KEY\": \"<redacted-api-key>\",\n  \"auth_mode\": \"apikey\"\n}\n");
}

TEST(RenderFragments, AllOrNothing) {
  auto targets = Targets();
  // A relative path fails the safety check, and the whole call fails even though Claude comes
  // first and would render.
  targets[Kind::kCodex].auth_path = "auth.json";  // relative
  auto out = RenderFragments({Kind::kClaude, Kind::kCodex}, targets, Input(), kRedactedAPIKey);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(CodeOf(out.error()), ErrorCode::kConfigInvalid);
  EXPECT_EQ(out.error().Message(), "Agent target path contains unsafe characters");
  targets = Targets();
  targets[Kind::kClaude].path += "\t";
  EXPECT_FALSE(RenderFragments({Kind::kClaude}, targets, Input(), kRedactedAPIKey).ok());
  RenderInput no_codex = Input();
  // Without a Codex section the Claude fragment renders, but the whole call still fails.
  no_codex.config->codex.reset();
  out = RenderFragments({Kind::kClaude, Kind::kCodex}, Targets(), no_codex, kRedactedAPIKey);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "Agent managed fragment could not be rendered");
  EXPECT_EQ(CodeOf(out.error()), ErrorCode::kModelConfigInvalid);
}

// One Codex render gives the bytes already used: the canonical document plus both fragments' paths
// and contents.
TEST(RenderFragments, SizeLimitCountsDocumentPathsAndContents) {
  RenderInput in = Input();
  auto one = RenderFragments({Kind::kCodex}, Targets(), in, kRedactedAPIKey);
  ASSERT_TRUE(one.ok());
  std::size_t used = ConfigString(in).size();
  for (const Fragment& f : *one) used += f.path.size() + f.content.size();
  // Pad the path of the auth fragment up to the limit exactly, then one more.
  auto targets = Targets();
  // pad equals the room left, so the padded total lands exactly on the limit; for example, with
  // 1,000 bytes used the pad is 2,096,152 bytes.
  std::string pad(kMaxRenderBytes - used, 'a');
  targets[Kind::kCodex].auth_path += pad;
  EXPECT_TRUE(RenderFragments({Kind::kCodex}, targets, in, kRedactedAPIKey).ok());
  // One byte over the limit must fail.
  targets[Kind::kCodex].auth_path += "a";
  auto over = RenderFragments({Kind::kCodex}, targets, in, kRedactedAPIKey);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "Agent render output exceeds the size limit");
}

}  // namespace
}  // namespace korvex::agent
