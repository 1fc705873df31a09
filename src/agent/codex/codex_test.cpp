/*
 * Table-driven tests that pin the Codex settings functions to exact outputs. Each test builds its
 * inputs from TOML or JSON text through the Toml and Json helpers, calls one function, and
 * compares the whole rendered text, the assessment flags or the cleanup transform. The expected
 * texts fix the writer's layout: sorted keys, two-space indentation per level and an empty line
 * before top-level headers. A change to the encoder or to the managed keys therefore shows up here
 * as a text difference. kAPI and kFresh are shared by most tests, and kFresh serves both as the
 * fresh render and as the already configured state.
 */
#include "agent/codex/codex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/codex/toml.h"
#include "agent/core/operation_error.h"
#include "agent/fragments/sections_for_tests.h"

namespace korvex::agent {
namespace {

using testing::CodexSection;

// The loopback base URL passed to every call; it appears verbatim as base_url in kFresh and in the
// legacy configs, so changing it means changing those texts too.
constexpr const char* kAPI = "http://127.0.0.1:19099/v1";

// The exact text rendered for a section that names only the model: the three fixed root keys in
// byte order, then the provider table under its own header. Later tests reuse its tail from
// "\n[model_providers]" onwards.
constexpr const char* kFresh =
    "cli_auth_credentials_store = \"file\"\n"
    "model = \"m\"\n"
    "model_provider = \"korvex-router\"\n"
    "\n"
    "[model_providers]\n"
    "  [model_providers.korvex-router]\n"
    "    base_url = \"http://127.0.0.1:19099/v1\"\n"
    "    name = \"VelmorantRouter\"\n"
    "    requires_openai_auth = true\n"
    "    wire_api = \"responses\"\n";

// A parse failure is recorded but an empty table is returned, so the case runs on and fails at its
// own comparison instead of stopping the whole test.
TomlTable Toml(std::string_view text) {
  auto t = DecodeTOML(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(TomlTable{});
}

// The same for JSON objects: a failure is recorded and an empty object stands in.
RawObject Json(const char* text) {
  auto doc = DecodeObject(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(RawObject{});
}

TEST(RenderCodexFragment, FreshConfiguration) {
  EXPECT_EQ(RenderCodexFragment(CodexSection(R"({"model":"m"})"), kAPI).value(), kFresh);
  // Every optional field plus one extra member. Each optional field lands under its model_ key,
  // and the extra name becomes a root key of its own, sorted among the fixed keys ahead of the
  // unchanged provider tail; 200000 and 150000 stay integers.
  auto full = RenderCodexFragment(
      CodexSection(R"({"model":"m","reasoning_effort":"high","reasoning_summary":"auto","verbosity":"low",)"
                   R"("context_window":200000,"auto_compact_token_limit":150000,)"
                   R"("extra":{"model_auto_compact_token_limit_scope":"total"}})"),
      kAPI);
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(*full,
            "cli_auth_credentials_store = \"file\"\nmodel = \"m\"\nmodel_auto_compact_token_limit = 150000\n"
            "model_auto_compact_token_limit_scope = \"total\"\nmodel_context_window = 200000\n"
            "model_provider = \"korvex-router\"\nmodel_reasoning_effort = \"high\"\n"
            "model_reasoning_summary = \"auto\"\nmodel_verbosity = \"low\"\n" +
                std::string(kFresh).substr(std::string(kFresh).find("\n[model_providers]")));
}

TEST(TomlFromJson, NumbersByTheirText) {
  using modelconfig::Value;
  struct Case {
    Value in;
    TomlValue out;
  };
  // The conversion goes by the number's text. "-0" is the integer 0, and 9223372036854775807 (the
  // int64 maximum) stays an integer. One more than that overflows and becomes a float, and any
  // point or exponent gives a float even for whole values, so "1e2" gives 100.0.
  const std::vector<Case> cases = {
      {Value::Number("42"), TomlValue(std::int64_t{42})},
      {Value::Number("-0"), TomlValue(std::int64_t{0})},
      {Value::Number("9223372036854775807"), TomlValue(std::int64_t{9223372036854775807})},
      {Value::Number("9223372036854775808"), TomlValue(9223372036854775808.0)},
      {Value::Number("1.0"), TomlValue(1.0)},
      {Value::Number("1e2"), TomlValue(100.0)},
      {Value::String("s"), TomlValue("s")},
      {Value(modelconfig::Array{Value::Bool(true)}), TomlValue(TomlArray{TomlValue(true)})},
  };
  for (const Case& c : cases) {
    auto got = TomlFromJson(c.in);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, c.out);
  }
  // A null inside a list is an error, whereas a null object member is simply left out.
  EXPECT_FALSE(TomlFromJson(Value(modelconfig::Array{Value()})).ok());
}

TEST(MergeCodex, BeforeAndAfter) {
  struct Case {
    const char* name;
    std::string before;
    std::set<std::string> obsolete;
    bool legacy;
    std::string after;
  };
  const std::string providers_tail = std::string(kFresh).substr(std::string(kFresh).find("\n[model_providers]"));
  // Traced cases. An empty current text behaves as no file. In "providers", model_verbosity goes
  // because it is obsolete, while model_reasoning_effort "low" stays because the model-only
  // section neither sets nor obsoletes it. The managed provider loses its extra member. With the
  // legacy flag, disable_response_storage and the custom provider go. A non-table model_providers
  // is overwritten.
  const std::vector<Case> cases = {
      {"no file", "", {}, false, kFresh},
      // Comments go, keys sort, inline tables get headers, numbers are re-spelt.
      {"user settings",
       "# c\napproval_policy = \"never\"\nhex = 0x1F\nratio = 1e3\n[profiles.fast]\nopts = { a = 1 }\n[[mcp]]\nname = \"x\"\n",
       {}, false,
       "approval_policy = \"never\"\ncli_auth_credentials_store = \"file\"\nhex = 31\nmodel = \"m\"\n"
       "model_provider = \"korvex-router\"\nratio = 1000.0\n\n[[mcp]]\n  name = \"x\"\n\n[model_providers]\n"
       "  [model_providers.korvex-router]\n    base_url = \"http://127.0.0.1:19099/v1\"\n    name = \"VelmorantRouter\"\n"
       "    requires_openai_auth = true\n    wire_api = \"responses\"\n\n[profiles]\n  [profiles.fast]\n"
       "    [profiles.fast.opts]\n      a = 1\n"},
      // Other providers stay; the managed one is replaced whole; obsolete
      // keys go; without the legacy flag the legacy setup stays.
      {"providers",
       "model = \"old\"\nmodel_verbosity = \"high\"\nmodel_reasoning_effort = \"low\"\ndisable_response_storage = true\n"
       "[model_providers.korvex-router]\nextra = 1\n[model_providers.custom]\nname = \"c\"\n",
       {"model_verbosity"}, false,
       "cli_auth_credentials_store = \"file\"\ndisable_response_storage = true\nmodel = \"m\"\n"
       "model_provider = \"korvex-router\"\nmodel_reasoning_effort = \"low\"\n\n[model_providers]\n"
       "  [model_providers.custom]\n    name = \"c\"\n  [model_providers.korvex-router]\n"
       "    base_url = \"http://127.0.0.1:19099/v1\"\n    name = \"VelmorantRouter\"\n    requires_openai_auth = true\n"
       "    wire_api = \"responses\"\n"},
      {"legacy", "disable_response_storage = true\n[model_providers.custom]\nname = \"c\"\n", {}, true, kFresh},
      {"providers not a table", "model_providers = 5\n", {}, false, kFresh},
  };
  // One model-only section for every case, so each expected text differs from kFresh only by what
  // the current file keeps.
  auto section = CodexSection(R"({"model":"m"})");
  for (const Case& c : cases) {
    auto out = MergeCodex(c.before, section, kAPI, c.obsolete, c.legacy);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
  // Invalid TOML yields a kConfigInvalid error instead of being merged as if the file were empty.
  auto bad = MergeCodex("a = ", section, kAPI, {}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Codex configuration is invalid TOML");
  EXPECT_EQ(CodeOf(bad.error()), ErrorCode::kConfigInvalid);
}

TEST(RenderCodexAuthFragment, APIKeyLoginReplacesOtherLogins) {
  // With no current auth.json the output holds just the key and auth_mode "apikey", members in
  // byte order, two-space indentation and a trailing newline.
  EXPECT_EQ(RenderCodexAuthFragment("<redacted-api-key>", std::nullopt).value(),
            "{\n  \"OPENAI_API_KEY\": \"<redacted-api-key>\",\n  \"auth_mode\": \"apikey\"\n}\n");
  // All five other-login members go and auth_mode "chatgpt" is overwritten, while an unrelated
  // member such as "keep" survives with its value.
  EXPECT_EQ(RenderCodexAuthFragment("k", Json(R"({"tokens":{"a":1},"last_refresh":"t","agent_identity":1,)"
                                               R"("personal_access_token":"p","bedrock_api_key":"b","auth_mode":"chatgpt","keep":[1]})"))
                .value(),
            "{\n  \"OPENAI_API_KEY\": \"k\",\n  \"auth_mode\": \"apikey\",\n  \"keep\": [\n    1\n  ]\n}\n");
}

TEST(AssessCodexMerge, CollisionAuthChangeAndLegacy) {
  // The historical setup: a provider named custom pointing at the loopback router, and a fixed
  // model.
  const std::string legacy_config =
      "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\ndisable_response_storage = true\n[model_providers.custom]\n"
      "name = \"5ombrel\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n";
  const char* api_login = R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})";
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> auth;
    CodexMergeAssessment want;
  };
  // Flags in field order: provider_collision, auth_change, approval_required, legacy. Any
  // other-login member, even a null one, an empty key or a keyring store means an auth change. A
  // non-text store does not count as one. A managed display name on a numeric loopback URL such as
  // [::1] is no collision, but a host name like localhost is. The legacy setup still needs
  // approval even when its login already matches.
  const std::vector<Case> cases = {
      {"nothing yet", std::nullopt, std::nullopt, {false, true, true, false}},
      {"configured", std::string(kFresh), std::string(api_login), {false, false, false, false}},
      {"other login member", std::string(kFresh), std::string(R"({"auth_mode":"apikey","OPENAI_API_KEY":"k","tokens":null})"),
       {false, true, true, false}},
      {"empty key", std::string(kFresh), std::string(R"({"auth_mode":"apikey","OPENAI_API_KEY":""})"), {false, true, true, false}},
      {"keyring store", "cli_auth_credentials_store = \"keyring\"\n", std::string(api_login), {false, true, true, false}},
      {"store not a text", "cli_auth_credentials_store = 1\n", std::string(api_login), {false, false, false, false}},
      {"foreign provider", "[model_providers.korvex-router]\nname = \"x\"\n", std::string(api_login), {true, false, false, false}},
      {"provider not a table", "model_providers.korvex-router = 1\n", std::string(api_login), {true, false, false, false}},
      {"older managed name",
       "[model_providers.korvex-router]\nname = \"korvex-router\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n"
       "base_url = \"http://[::1]:1/v1\"\n",
       std::string(api_login), {false, false, false, false}},
      {"base url with a host name",
       "[model_providers.korvex-router]\nname = \"korvex-router\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n"
       "base_url = \"http://localhost:1/v1\"\n",
       std::string(api_login), {true, false, false, false}},
      {"legacy", legacy_config, std::string(R"({"OPENAI_API_KEY":"k"})"), {false, true, true, true}},
      {"legacy with api login", legacy_config, std::string(api_login), {false, false, true, true}},
      {"forced api login", "forced_login_method = \"api\"\n", std::string(api_login), {false, false, false, false}},
  };
  for (const Case& c : cases) {
    std::optional<TomlTable> config;
    if (c.config) config = Toml(*c.config);
    std::optional<RawObject> auth;
    if (c.auth) auth = Json(c.auth->c_str());
    // A null pointer stands for a file that does not exist.
    auto got = AssessCodexMerge(config ? &*config : nullptr, auth ? &*auth : nullptr);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A forced ChatGPT login is refused with kCodexAuthUnsupported even when no auth.json exists.
  TomlTable forced = Toml("forced_login_method = \"chatgpt\"\n");
  auto refused = AssessCodexMerge(&forced, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), ErrorCode::kCodexAuthUnsupported);
  EXPECT_EQ(refused.error().Message(), "Codex policy requires ChatGPT authentication");
}

TEST(ExactHistoricalCodex, OnlyTheExactShape) {
  // base already holds one root key, other, beyond the three legacy keys; adding fifth pushes it
  // out of the exact shape.
  const std::string base =
      "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\ndisable_response_storage = true\nother = 1\n"
      "[model_providers.custom]\nname = \"5ombrel\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n"
      "base_url = \"http://127.0.0.1:19099/v1\"\n";
  struct Case {
    std::string config;
    const char* auth;
    bool legacy;
  };
  // Replaces only the first occurrence, and the from text must occur in base, since a find that
  // fails returns npos and replace then throws out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The auth_mode member may be absent, "apikey", empty or even a number; only "chatgpt" rules the
  // setup out. A missing or empty key also rules it out, as does changing the model, the host or
  // the value of disable_response_storage.
  const std::vector<Case> cases = {
      {base, R"({"OPENAI_API_KEY":"k"})", true},
      {base, R"({"OPENAI_API_KEY":"k","auth_mode":"apikey"})", true},
      {base, R"({"OPENAI_API_KEY":"k","auth_mode":""})", true},
      {base, R"({"OPENAI_API_KEY":"k","auth_mode":7})", true},
      {base, R"({"OPENAI_API_KEY":"k","auth_mode":"chatgpt"})", false},
      {base, R"({"OPENAI_API_KEY":""})", false},
      {base, R"({})", false},
      {base + "fifth = 1\n", R"({"OPENAI_API_KEY":"k"})", false},
      {replace("gpt-5.5", "gpt-5"), R"({"OPENAI_API_KEY":"k"})", false},
      {replace("127.0.0.1", "localhost"), R"({"OPENAI_API_KEY":"k"})", false},
      {replace("disable_response_storage = true", "disable_response_storage = false"), R"({"OPENAI_API_KEY":"k"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ExactHistoricalCodex(Toml(c.config), Json(c.auth)), c.legacy) << c.config << c.auth;
}

TEST(CodexUserChoiceKeys, ProviderChoiceOtherThanTheRouterAndAnyModel) {
  const std::string legacy =
      "model_provider = \"custom\"\nmodel = \"gpt-5.5\"\ndisable_response_storage = true\n[model_providers.custom]\n"
      "name = \"5ombrel\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n";
  const char* legacy_login = R"({"OPENAI_API_KEY":"k"})";
  struct Case {
    const char* name;
    std::string config;
    const char* auth;  // null: no auth.json
    std::vector<std::string> want;
  };
  // Keys come in the order model_provider, then model. Choosing the router drops model_provider
  // but keeps model, and the manager's own kFresh still reports model. A non-text provider counts
  // as a choice, and so does a model of any type. The legacy shape is exempt only together with
  // its login, because the legacy check needs both files.
  const std::vector<Case> cases = {
      {"own provider and model", "model_provider = \"other\"\nmodel = \"x\"\n[model_providers.other]\nname = \"o\"\n",
       nullptr, {"model_provider", "model"}},
      {"the router chosen, a model of its own", "model_provider = \"korvex-router\"\nmodel = \"x\"\n", nullptr,
       {"model"}},
      {"the managed setup still has its model", kFresh, nullptr, {"model"}},
      {"a provider choice that is no text", "model_provider = 1\n", nullptr, {"model_provider"}},
      {"a model of any kind", "model = [1]\n", nullptr, {"model"}},
      {"neither", "approval_policy = \"never\"\n", nullptr, {}},
      {"the legacy setup migrates", legacy, legacy_login, {}},
      {"the legacy shape without its login is the user's", legacy, nullptr, {"model_provider", "model"}},
  };
  for (const Case& c : cases) {
    std::optional<RawObject> auth;
    if (c.auth != nullptr) auth = Json(c.auth);
    EXPECT_EQ(CodexUserChoiceKeys(Toml(c.config), auth ? &*auth : nullptr), c.want) << c.name;
  }
}

TEST(CleanupCodexConfig, RemovesTheSavedSectionsKeys) {
  // With model and reasoning_effort set, the owned keys are the three fixed keys,
  // model_reasoning_effort and the managed provider.
  auto saved = CodexSection(R"({"model":"m","reasoning_effort":"high"})");
  struct Case {
    std::string before;
    CleanupTransform want;
  };
  // kFresh holds only owned keys, so the text comes back empty with the flag set, and the removed
  // list names them in byte order with the provider as a dotted path. In the second case the
  // removed list holds only the owned keys actually present, and model_verbosity stays because the
  // saved section never set it. The empty managed table is still listed, and the model_providers
  // header survives around the remaining provider.
  const std::vector<Case> cases = {
      {kFresh, {"", true, {"cli_auth_credentials_store", "model", "model_provider", "model_providers.korvex-router"}}},
      // Changed values go all the same; other keys stay in layout.
      {"model = \"changed\"\nmodel_reasoning_effort = \"low\"\nmodel_verbosity = \"x\"\napproval_policy = \"never\"\n"
       "[model_providers.korvex-router]\n[model_providers.other]\nname = \"o\"\n",
       {"approval_policy = \"never\"\nmodel_verbosity = \"x\"\n\n[model_providers]\n  [model_providers.other]\n"
        "    name = \"o\"\n",
        false,
        {"model", "model_providers.korvex-router", "model_reasoning_effort"}}},
      {"a = 1\n", {"a = 1\n", false, {}}},
  };
  for (const Case& c : cases) {
    auto out = CleanupCodexConfig(c.before, &saved);
    ASSERT_TRUE(out.ok()) << c.before << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.before;
  }
  struct Refusal {
    std::string before;
    bool with_section;
    const char* message;
  };
  // Without a saved section, even kFresh is refused. A non-table model_providers or managed
  // provider is also refused rather than dropped, and every refusal carries kConfigInvalid.
  const std::vector<Refusal> refusals = {
      {kFresh, false, "saved Codex configuration is invalid"},
      {"a =", true, "Codex configuration is invalid TOML"},
      {"model_providers = 1\n", true, "Codex model providers setting is not a table"},
      {"model_providers.korvex-router = [1]\n", true, "Codex managed provider is not a table"},
  };
  for (const Refusal& r : refusals) {
    auto out = CleanupCodexConfig(r.before, r.with_section ? &saved : nullptr);
    ASSERT_FALSE(out.ok()) << r.before;
    EXPECT_EQ(out.error().Message(), r.message);
    EXPECT_EQ(CodeOf(out.error()), ErrorCode::kConfigInvalid);
  }
}

TEST(CleanupCodexAuth, RemovesTheTwoManagedMembers) {
  // Removed members are named by their auth. paths.
  EXPECT_EQ(CleanupCodexAuth(Json(R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})")).value(),
            (CleanupTransform{"", true, {"auth.OPENAI_API_KEY", "auth.auth_mode"}}));
  // What remains is written compactly on one line, unlike the indented rendered login, and "<" is
  // kept as it is.
  EXPECT_EQ(CleanupCodexAuth(Json(R"({"OPENAI_API_KEY":"k","note":"<"})")).value(),
            (CleanupTransform{"{\"note\":\"<\"}\n", false, {"auth.OPENAI_API_KEY"}}));
}

}  // namespace
}  // namespace korvex::agent
