/*
 * Tests the model configuration reader and writer by feeding JSON text to Decode (with an agent
 * selection and the fixed kCatalog) or to DecodeStructural, reducing each result to a short "path
 * rule" string with Describe, and comparing it with the expected string. The case tables list
 * documents with more than one fault, so the expected string also fixes which check runs first.
 * Later tests cover the protected-name test, the shared field rules, the canonical text made by
 * Canonical, and whether that text reads back to the same canonical text.
 */
#include "agent/modelconfig/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/opencode.h"

namespace korvex::modelconfig {
namespace {

// " bad" fails ValidId and "a/b~c" needs escaping in a JSON pointer, so the catalog cases show
// that membership alone is not enough and that paths escape "/" as "~1" and "~" as "~0".
const std::vector<std::string> kCatalog = {"m-a", "m-b", "a/b~c", " bad"};

// Gives "ok", "plain " plus the message for an error that is not a ValidationError, or the pointer
// and rule. A fault at the document root has an empty path, so it reads with a leading space, as
// in " agents".
std::string Describe(const Result<Config>& r) {
  if (r.ok()) return "ok";
  const ValidationError* v = AsValidationError(r.error());
  if (v == nullptr) return "plain " + r.error().Message();
  return v->path + " " + v->rule;
}

// Always decodes against kCatalog, so "m-a", "m-b" and "a/b~c" pass the catalog test and "zz"
// fails it.
std::string DecodeFor(const std::string& doc, std::vector<std::string> agents) {
  return Describe(Decode(doc, agents, kCatalog));
}

// Builds a valid Claude section: primary "m-a" and three roles that inherit it. members is spliced
// in after opus, so it must start with a comma or be empty.
std::string Claude(const std::string& members) {
  return R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
         R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})" +
         members + "}}";
}

// A valid Codex section with model "m-a"; as with Claude, members must start with a comma.
std::string Codex(const std::string& members) { return R"({"version":1,"codex":{"model":"m-a")" + members + "}}"; }

// One OpenCode model "m-a" whose config is entry. Passing another default_model makes the
// selected_model check fail, since that name is then not among the models.
std::string OpenCodeEntry(const std::string& entry, const std::string& default_model = "m-a") {
  return R"({"version":1,"opencode":{"default_model":")" + default_model + R"(","models":{"m-a":)" + entry + "}}}";
}

// Each case has several possible faults, and the expected result names the one checked first.
// Checks on the agent list (empty, repeated, unknown) run before section scope. Unknown top-level
// members run before version. A present but null section for an unselected agent is still out of
// scope.
TEST(ConfigTest, TopLevelOrder) {
  struct Case {
    std::string doc;
    std::vector<std::string> agents;
    std::string want;
  };
  const std::string claude_ok = Claude("");
  const Case cases[] = {
      {claude_ok, {"claude"}, "ok"},
      {R"({"version":1})", {"claude"}, "/claude section_scope"},
      {R"({"version":1})", {"claude", "claude"}, " unique_agents"},
      {R"({"version":1})", {}, " agents"},
      {R"({"version":1})", {"gemini"}, " agent"},
      {R"({"version":"1","x":1})", {"claude"}, "/x unknown_field"},
      {R"({"version":1.0,"claude":{}})", {"claude"}, "/version version"},
      {R"({"version":"1","claude":{}})", {"claude"}, "/version version"},
      {R"({"claude":{}})", {"claude"}, "/version version"},
      {R"({"version":1,"claude":null})", {"claude"}, "/claude object"},
      {R"({"version":1,"claude":null,"codex":{"model":"m-a"}})", {"codex"}, "/claude section_scope"},
      {R"({"version":1,"opencode":[]})", {"opencode"}, "/opencode object"},
      {R"({"version":1,"codex":{"model":"zz"}})", {"codex"}, "/codex/model catalog"},
      // The document reader's rules come before anything else.
      {R"({"version":1,"version":1})", {"claude"}, "/version duplicate_key"},
  };
  // The document is streamed on failure, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(DecodeFor(c.doc, c.agents), c.want) << c.doc;
  // The selection comes from the sections present, and a document with none has an empty
  // selection. It fails like Decode with no agents.
  EXPECT_EQ(Describe(DecodeStructural(R"({"version":1})")), " agents");
  // DecodeStructural skips the catalog test, so "zz" passes here, unlike in Decode.
  EXPECT_EQ(Describe(DecodeStructural(R"({"version":1,"codex":{"model":"zz"}})")), "ok");
}

// max_output_tokens must be strictly below context_window: 200000 with 200000 fails, 199999
// passes. Integers run from 1 to 2^53-1, so 9007199254740991 passes and 9007199254740992 fails.
// "-0" counts as 0 and fails, and the literals 5.0 and 1e3 fail although their values are whole.
// An extra name outside the list and a non-string value both fail "allowlist". A C0 or C1 control
// (U+0085) in a description fails "name".
TEST(ConfigTest, ClaudeRules) {
  struct Case {
    std::string members;
    std::string want;
  };
  const Case cases[] = {
      {R"(,"fable":{"model":"m-b","name":"Fable","context":"1m"})", "ok"},
      {R"(,"x":1)", "/claude/x unknown_field"},
      {R"(,"context_window":200000,"max_output_tokens":200000)", "/claude/max_output_tokens integer_relationship"},
      {R"(,"context_window":200000,"max_output_tokens":199999)", "ok"},
      {R"(,"context_window":9007199254740991)", "ok"},
      {R"(,"context_window":9007199254740992)", "/claude/context_window positive_integer"},
      {R"(,"context_window":0)", "/claude/context_window positive_integer"},
      {R"(,"context_window":-0)", "/claude/context_window positive_integer"},
      {R"(,"context_window":5.0)", "/claude/context_window positive_integer"},
      {R"(,"context_window":1e3)", "/claude/context_window positive_integer"},
      {R"(,"context_window":"1")", "/claude/context_window positive_integer"},
      {R"(,"context_window":123456789012345678901234567890)", "/claude/context_window positive_integer"},
      {R"(,"max_output_tokens":true)", "/claude/max_output_tokens positive_integer"},
      {R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"Opus\u00e9"})", "ok"},
      {R"(,"extra":{"OTHER":"x"})", "/claude/extra/OTHER allowlist"},
      {R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":1})",
       "/claude/extra/ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION allowlist"},
      {R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"a\nb"})",
       "/claude/extra/ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION name"},
      {R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"a\u0085b"})",
       "/claude/extra/ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION name"},
      {R"(,"extra":[])", "/claude/extra object"},
  };
  // Each case adds members to the valid base from Claude.
  for (const Case& c : cases) EXPECT_EQ(DecodeFor(Claude(c.members), {"claude"}), c.want) << c.members;

  // Model selections and roles, replacing the base's members.
  auto doc = [](const std::string& primary, const std::string& haiku, const std::string& more = "") {
    return R"({"version":1,"claude":{"primary":)" + primary + R"(,"haiku":)" + haiku +
           R"(,"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})" + more + "}}";
  };
  const std::string inherit = R"({"inherit_primary":true})";
  // "m-a[1m]" fails model_id before any catalog test, though it meets the ValidId limits listed in
  // the header, so the Claude model rule is stricter than ValidId. inherit_primary must be exactly
  // true and alone. Anything else is reported at inherit_primary as unknown_field, and an empty
  // role falls through to a missing model_id.
  const Case models[] = {
      {doc(R"({"model":"m-a[1m]"})", inherit), "/claude/primary/model model_id"},
      {doc(R"({"model":" m-a"})", inherit), "/claude/primary/model model_id"},
      {doc(R"({"model":"zz"})", inherit), "/claude/primary/model catalog"},
      {doc(R"({"model":"m-a","context":"1M"})", inherit), "/claude/primary/context enum"},
      {doc(R"({"model":"m-a","name":"\t"})", inherit), "/claude/primary/name name"},
      {doc(R"({"model":"m-a","name":""})", inherit), "/claude/primary/name name"},
      {doc(R"({"model":"m-a","x":1})", inherit), "/claude/primary/x unknown_field"},
      {doc(R"("m-a")", inherit), "/claude/primary object"},
      {doc(R"({"model":"m-a"})", R"({"inherit_primary":false})"), "/claude/haiku/inherit_primary unknown_field"},
      {doc(R"({"model":"m-a"})", R"({"inherit_primary":true,"model":"m-a"})"),
       "/claude/haiku/inherit_primary unknown_field"},
      {doc(R"({"model":"m-a"})", R"({})"), "/claude/haiku/model model_id"},
      {doc(R"({"model":"m-a"})", R"(null)"), "/claude/haiku object"},
      {doc(R"({"model":"m-a"})", R"({"model":"m-a","context":"1m"})"), "ok"},
      {doc(R"({"model":"m-a"})", R"({"model":"m-a","context":"1m"})", R"(,"context_window":1000)"),
       "/claude/haiku/context context_conflict"},
      {doc(R"({"model":"m-a","context":"1m"})", R"({"model":"m-a","context":"1m"})", R"(,"context_window":1000)"),
       "/claude/primary/context context_conflict"},
      {doc(R"({"model":"m-a"})", inherit, R"(,"fable":{"model":"m-a","context":"1m"},"context_window":1000)"),
       "/claude/fable/context context_conflict"},
      {doc(R"({"model":"m-a"})", inherit, R"(,"context_window":1000,"max_output_tokens":1000,"fable":{"model":"m-a","context":"1m"})"),
       "/claude/max_output_tokens integer_relationship"},
  };
  // Here members is already a whole document, so it goes to DecodeFor unchanged.
  for (const Case& c : models) EXPECT_EQ(DecodeFor(c.members, {"claude"}), c.want) << c.members;
  // Without catalog membership the model may be anything valid.
  EXPECT_EQ(Describe(DecodeStructural(doc(R"({"model":"zz"})", inherit))), "ok");
}

// reasoning_effort is a lowercase token of 1 to 64 bytes: 64 'a' pass, while 65 'a', "" and "High"
// fail. auto_compact_token_limit may equal context_window (1000 and 1000 pass) but not exceed it
// (1001 fails). This bound is inclusive, unlike Claude's strict max_output_tokens bound.
TEST(ConfigTest, CodexRules) {
  struct Case {
    std::string members;
    std::string want;
  };
  const Case cases[] = {
      {R"(,"reasoning_effort":"high","reasoning_summary":"auto","verbosity":"low")", "ok"},
      {R"(,"reasoning_effort":"High")", "/codex/reasoning_effort lowercase_token"},
      {R"(,"reasoning_effort":")" + std::string(65, 'a') + "\"", "/codex/reasoning_effort lowercase_token"},
      {R"(,"reasoning_effort":")" + std::string(64, 'a') + "\"", "ok"},
      {R"(,"reasoning_effort":"")", "/codex/reasoning_effort lowercase_token"},
      {R"(,"reasoning_summary":"brief")", "/codex/reasoning_summary enum"},
      {R"(,"verbosity":"HIGH")", "/codex/verbosity enum"},
      {R"(,"context_window":1000,"auto_compact_token_limit":1000)", "ok"},
      {R"(,"context_window":1000,"auto_compact_token_limit":1001)", "/codex/auto_compact_token_limit maximum_context"},
      {R"(,"auto_compact_token_limit":0)", "/codex/auto_compact_token_limit positive_integer"},
      {R"(,"extra":{"model_auto_compact_token_limit_scope":"total"})", "ok"},
      {R"(,"extra":{"model_auto_compact_token_limit_scope":"TOTAL"})",
       "/codex/extra/model_auto_compact_token_limit_scope enum"},
      {R"(,"extra":{"other":1})", "/codex/extra/other unknown_field"},
      {R"(,"extra":1)", "/codex/extra object"},
      {R"(,"x":1)", "/codex/x unknown_field"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFor(Codex(c.members), {"codex"}), c.want) << c.members;
  // Every model fault is "catalog", in both readers.
  for (const char* doc : {R"({"version":1,"codex":{"model":" m-a"}})", R"({"version":1,"codex":{"model":1}})",
                          R"({"version":1,"codex":{}})"}) {
    EXPECT_EQ(DecodeFor(doc, {"codex"}), "/codex/model catalog") << doc;
    EXPECT_EQ(Describe(DecodeStructural(doc)), "/codex/model catalog") << doc;
  }
}

// The fault order inside one model is fixed. A per-model fault such as an empty name is reported
// before selected_model, even when default_model is also wrong. Protected names are reported in
// name order, not document order: with "max_tokens" and "baseURL", "baseURL" sorts first and is
// the one reported.
TEST(ConfigTest, OpenCodeRules) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Path prefix of the single model built by OpenCodeEntry.
  const std::string m = "/opencode/models/m-a";
  // Builds levels nested objects: nested(1) is "{}", and nested(3) is {"a":{"a":{}}}.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += "{\"a\":";
    s += "{}";
    for (int i = 1; i < levels; ++i) s += "}";
    return s;
  };
  // options accepts 16 nested levels, and 17 fail with depth at the innermost object, 16 "/a"
  // steps below options. An empty key is allowed in options but not as a variant name. A variant
  // may be called "token", yet "token" inside a variant's settings is protected. "variants" may
  // appear in extra, but not together with a top-level variants member.
  const Case cases[] = {
      {OpenCodeEntry("{}"), "ok"},
      {R"({"version":1,"opencode":{"default_model":"m-a","models":{}}})", "/opencode/models min_properties"},
      {R"({"version":1,"opencode":{"default_model":"m-a","models":[]}})", "/opencode/models min_properties"},
      {R"({"version":1,"opencode":{"models":{"m-a":{}}}})", "/opencode/default_model string"},
      {R"({"version":1,"opencode":{"default_model":"m-a","models":{"m-a ":{}}}})", "/opencode/models/m-a  catalog"},
      {R"({"version":1,"opencode":{"default_model":"m-a","models":{"x/y~z":{}}}})", "/opencode/models/x~1y~0z catalog"},
      {R"({"version":1,"opencode":{"default_model":"a/b~c","models":{"a/b~c":{}}}})", "ok"},
      {R"({"version":1,"opencode":{"default_model":" bad","models":{" bad":{}}}})", "/opencode/models/ bad catalog"},
      {R"({"version":1,"opencode":{"default_model":"m-a","models":{"zz":{}}}})", "/opencode/models/zz catalog"},
      {R"({"version":1,"opencode":{"default_model":"nope","models":{"m-a":{"name":""}}}})", m + "/name name"},
      {OpenCodeEntry("{}", "nope"), "/opencode/default_model selected_model"},
      {OpenCodeEntry(R"({"options":{"headers":{}}})"), m + "/options/headers protected_path"},
      {OpenCodeEntry(R"({"options":{"a":{"API-Key":1}}})"), m + "/options/a/API-Key protected_path"},
      {OpenCodeEntry(R"({"options":{"to\u212Aen":1}})"), m + "/options/to\xE2\x84\xAA" "en protected_path"},
      {OpenCodeEntry(R"({"options":{"max_tokens":1,"baseURL":2}})"), m + "/options/baseURL protected_path"},
      {OpenCodeEntry(R"({"options":{"timeout":1,"cost":2,"":3}})"), "ok"},
      {OpenCodeEntry(R"({"options":{"a":null}})"), m + "/options/a null"},
      {OpenCodeEntry(R"({"options":{"a":[1,[null]]}})"), m + "/options/a/1/0 null"},
      {OpenCodeEntry(R"({"options":{"a\u0001":1}})"), m + "/options/a\x01 key"},
      {OpenCodeEntry(R"({"options":{")" + std::string(129, 'k') + R"(":1}})"),
       m + "/options/" + std::string(129, 'k') + " key"},
      {OpenCodeEntry(R"({"options":)" + nested(16) + "}"), "ok"},
      {OpenCodeEntry(R"({"options":)" + nested(17) + "}"), m + "/options" + [] {
         // Builds the 16 "/a" steps down to the seventeenth object.
         std::string p;
         for (int i = 1; i < 17; ++i) p += "/a";
         return p;
       }() + " depth"},
      {OpenCodeEntry(R"({"options":[]})"), m + "/options object"},
      {OpenCodeEntry(R"({"interleaved":true})"), "ok"},
      {OpenCodeEntry(R"({"interleaved":false})"), m + "/interleaved enum"},
      {OpenCodeEntry(R"({"interleaved":"yes"})"), m + "/interleaved shape"},
      {OpenCodeEntry(R"({"interleaved":null})"), m + "/interleaved shape"},
      {OpenCodeEntry(R"({"interleaved":{}})"), m + "/interleaved/field enum"},
      {OpenCodeEntry(R"({"interleaved":{"field":"x"}})"), m + "/interleaved/field enum"},
      {OpenCodeEntry(R"({"interleaved":{"field":"reasoning","x":1}})"), m + "/interleaved/x unknown_field"},
      {OpenCodeEntry(R"({"limit":{"context":8192,"input":8193,"output":1}})"), m + "/limit/input maximum_context"},
      {OpenCodeEntry(R"({"limit":{"context":8192,"output":16384}})"), "ok"},
      {OpenCodeEntry(R"({"limit":{"context":8192}})"), m + "/limit/output positive_integer"},
      {OpenCodeEntry(R"({"limit":{"output":1}})"), m + "/limit/context positive_integer"},
      {OpenCodeEntry(R"({"limit":{"context":1,"output":1,"x":1}})"), m + "/limit/x unknown_field"},
      {OpenCodeEntry(R"({"modalities":{"input":["text","text"]}})"), m + "/modalities/input unique"},
      {OpenCodeEntry(R"({"modalities":{"input":["TEXT"]}})"), m + "/modalities/input/0 enum"},
      {OpenCodeEntry(R"({"modalities":{"output":"text"}})"), m + "/modalities/output array"},
      {OpenCodeEntry(R"({"modalities":{"input":[]}})"), "ok"},
      {OpenCodeEntry(R"({"reasoning":1})"), m + "/reasoning boolean"},
      {OpenCodeEntry(R"({"extra":{"foo":1}})"), m + "/extra/foo allowlist"},
      {OpenCodeEntry(R"({"extra":{"cost":{"input":1}}})"), "ok"},
      {OpenCodeEntry(R"({"extra":{"variants":{}}})"), "ok"},
      {OpenCodeEntry(R"({"variants":{"v":{}},"extra":{"variants":{}}})"), m + "/variants field_conflict"},
      {OpenCodeEntry(R"({"variants":{"":{}}})"), m + "/variants/ key"},
      {OpenCodeEntry(R"({"variants":{"token":{}}})"), "ok"},
      {OpenCodeEntry(R"({"variants":{"v":{"token":1}}})"), m + "/variants/v/token protected_path"},
      {OpenCodeEntry(R"({"variants":{"v":1}})"), m + "/variants/v object"},
      {OpenCodeEntry(R"({"x":1})"), m + "/x unknown_field"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFor(c.doc, {"opencode"}), c.want) << c.doc;

  // 1001 models exceed the member limit. DecodeStructural is used because names like "m0" are not
  // in kCatalog.
  std::string many = R"({"version":1,"opencode":{"default_model":"m0","models":{)";
  for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + std::string("\"m") + std::to_string(i) + "\":{}";
  many += "}}}";
  EXPECT_EQ(Describe(DecodeStructural(many)), "/opencode/models max_properties");
}

// The reader's bounds seen through a whole document: paths point into the
// free-form options, and the bounds themselves are accepted.
TEST(ConfigTest, ReaderRulesInsideDocuments) {
  // Strings pass at 16384 bytes and fail at 16385; arrays pass at 1024 items and fail at 1025.
  // 1e400 overflows and fails, while 1e-400 underflows and is accepted (it becomes 0 in the
  // canonical form). A lone surrogate and invalid UTF-8 are reported with an empty path, unlike
  // the other reader faults.
  const std::string m = "/opencode/models/m-a";
  // An array of n ones: array_of(3) is "[1,1,1]".
  auto array_of = [](std::size_t n) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) a += i == 0 ? "1" : ",1";
    return a + "]";
  };
  struct Case {
    std::string options;
    std::string want;
  };
  const Case cases[] = {
      {R"({"s":")" + std::string(16'384, 'x') + "\"}", "ok"},
      {R"({"s":")" + std::string(16'385, 'x') + "\"}", m + "/options/s string_size"},
      {R"({"a":)" + array_of(1'024) + "}", "ok"},
      {R"({"a":)" + array_of(1'025) + "}", m + "/options/a array_size"},
      {R"({"n":1e400})", m + "/options/n number"},
      {R"({"n":1e-400})", "ok"},
      {R"({"s":"\ud83d"})", " unicode"},
      {"{\"s\":\"\xFF\"}", " utf8"},
      {R"({"a":1,"a":2})", m + "/options/a duplicate_key"},
  };
  for (const Case& c : cases) {
    // Only 40 characters are printed, because the size cases hold strings of 16 KB.
    EXPECT_EQ(DecodeFor(OpenCodeEntry(R"({"options":)" + c.options + "}"), {"opencode"}), c.want)
        << c.options.substr(0, 40);
  }
}

TEST(ConfigTest, ProtectedNames) {
  // Matching goes past exact spelling: capitals, non-ASCII letters given as UTF-8 bytes, and the
  // punctuation in "x.pro-xy" still match. A zero-width space inside "token" prevents the match.
  for (const char* name : {"api_key", "baseURL", "Headers", "max_tokens", "budgetTokens", "to\xE2\x84\xAA" "en",
                           "\xC4\xB0" "nfo_auth", "x.pro-xy", "FETCH"}) {
    EXPECT_TRUE(ProtectedKey(name)) << name;
  }
  for (const char* name : {"timeout", "cost", "", "temperature", "to\xE2\x80\x8B" "ken"}) {
    EXPECT_FALSE(ProtectedKey(name)) << name;
  }
}

// The length limit is in bytes: 256 pass and 257 fail. DEL and U+009F are controls anywhere.
// U+00A0 and U+3000 fail only as White_Space at an end, and U+200B is not White_Space, so it may
// lead.
TEST(ConfigTest, FieldRules) {
  EXPECT_TRUE(ValidId("a b/c~d"));
  EXPECT_TRUE(ValidId(std::string(256, 'x')));
  EXPECT_FALSE(ValidId(std::string(257, 'x')));
  EXPECT_FALSE(ValidId(""));
  EXPECT_FALSE(ValidId("a\x7F"));
  EXPECT_FALSE(ValidId("a\xC2\x9F"));  // U+009F
  EXPECT_FALSE(ValidId("\xC2\xA0" "a"));  // U+00A0
  EXPECT_FALSE(ValidId("a\xE3\x80\x80"));  // U+3000
  EXPECT_TRUE(ValidId("\xE2\x80\x8B" "a"));  // U+200B is no White_Space
}

// Decodes without the catalog, then writes canonical text, returning "ERROR" plus the message from
// whichever step failed.
std::string CanonicalOf(const std::string& doc) {
  Result<Config> c = DecodeStructural(doc);
  if (!c.ok()) return "ERROR " + c.error().Message();
  Result<std::string> text = Canonical(*c);
  if (!text.ok()) return "ERROR " + text.error().Message();
  return *text;
}

// Empty extra, options and modality lists are dropped, but the modalities object stays as {}.
// Numbers are rewritten: 1.50 to 1.5, 1E30 to 1e+30, 2e-3 to 0.002, 100e-8 to 0.000001, -0 to 0,
// with 1e-7 left as written. Keys sort by UTF-16 units, so "😀" (surrogate 0xD83D) comes before "｡"
// (0xFF61) even though its code point is larger. "</script>" is not escaped.
TEST(ConfigTest, CanonicalForms) {
  EXPECT_EQ(CanonicalOf(R"({"version":1,"codex":{"model":"m","extra":{}}})"), R"({"codex":{"model":"m"},"version":1})");
  EXPECT_EQ(CanonicalOf(OpenCodeEntry(R"({"options":{},"modalities":{"input":[]}})")),
            R"({"opencode":{"default_model":"m-a","models":{"m-a":{"modalities":{}}}},"version":1})");
  EXPECT_EQ(
      CanonicalOf(OpenCodeEntry(
          R"({"options":{"b":1.50,"a":[1E30,4.50,2e-3,0.000001,1e-7,100e-8,-0],"é":"</script>","\u20ac":1,"😀":2,"｡":3}})")),
      R"({"opencode":{"default_model":"m-a","models":{"m-a":{"options":{"a":[1e+30,4.5,0.002,0.000001,1e-7,0.000001,0],"b":1.5,"é":"</script>","€":1,"😀":2,"｡":3}}}},"version":1})");
  EXPECT_EQ(CanonicalOf(OpenCodeEntry(R"({"options":{"n":1e-400}})")),
            R"({"opencode":{"default_model":"m-a","models":{"m-a":{"options":{"n":0}}}},"version":1})");
  EXPECT_EQ(CanonicalOf(OpenCodeEntry(
                R"({"interleaved":{"field":"reasoning"},"limit":{"output":2,"context":1},"variants":{"v":{}},"extra":{}})")),
            R"({"opencode":{"default_model":"m-a","models":{"m-a":{"interleaved":{"field":"reasoning"},"limit":{"context":1,"output":2},"variants":{"v":{}}}}},"version":1})");
  EXPECT_EQ(CanonicalOf(Claude(R"(,"max_output_tokens":1000,"extra":{},"fable":{"model":"m-b","context":"1m"})")),
            R"({"claude":{"fable":{"context":"1m","model":"m-b"},"haiku":{"inherit_primary":true},)"
            R"("max_output_tokens":1000,"opus":{"inherit_primary":true},"primary":{"model":"m-a"},"sonnet":{"inherit_primary":true}},"version":1})");

  // Built in code, so no decoding checks run. opus sets neither inherit_primary nor a selection,
  // which Canonical must reject with a plain error rather than a ValidationError.
  Config bad;
  bad.claude = ClaudeConfig{};
  bad.claude->primary.model = "m";
  bad.claude->haiku.inherit_primary = true;
  bad.claude->sonnet.inherit_primary = true;  // opus has neither
  Result<std::string> r = Canonical(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsValidationError(r.error()), nullptr);
  EXPECT_EQ(r.error().Message(), "invalid Claude role");
}

// Canonical text must be a fixed point: decoding it and writing it again gives the same bytes.
TEST(ConfigTest, CanonicalFormReadsBackToTheSameConfig) {
  const std::string docs[] = {
      Claude(R"(,"context_window":1000,"max_output_tokens":10,"extra":{"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION":"d"})"),
      Codex(R"(,"reasoning_effort":"x-1","context_window":5,"auto_compact_token_limit":5,"extra":{"model_auto_compact_token_limit_scope":"total"})"),
      OpenCodeEntry(R"({"name":"A","reasoning":true,"tool_call":false,"limit":{"context":9,"input":9,"output":99},"modalities":{"input":["pdf","text"]},"interleaved":true,"options":{"x":[1.5,"s",{"y":false}]}})"),
  };
  for (const std::string& doc : docs) {
    Result<Config> first = DecodeStructural(doc);
    ASSERT_TRUE(first.ok()) << doc << ": " << first.error().Message();
    // value() is safe here only because a document that decoded should always write.
    std::string canonical = Canonical(*first).value();
    Result<Config> second = DecodeStructural(canonical);
    ASSERT_TRUE(second.ok()) << canonical;
    EXPECT_EQ(Canonical(*second).value(), canonical);
  }
}

}  // namespace
}  // namespace korvex::modelconfig
