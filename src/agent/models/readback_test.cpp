/*
 * Tests the read-back of managed agent settings in three layers. The first layer covers the pure
 * helpers that split the one-million-token suffix and parse token counts written as JSON strings.
 * The second writes whole files into a temporary directory and reads them back with each kind's
 * reader. The third covers decoding a stored section and listing or filtering its model
 * identifiers. File cases compare canonical text, so the expected member order and spacing follow
 * the canonical encoder. Each case table feeds one loop that streams the row's name or input into
 * every expectation, so a failing row can be found.
 */
#include "agent/models/readback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/files/temp_dir_for_tests.h"
#include "agent/modelconfig/canonical.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

// The canonical text of a read-back, or "-" when it is unusable.
std::string Text(const std::optional<modelconfig::Config>& c) {
  if (!c) return "-";
  Result<std::string> text = modelconfig::Canonical(*c);
  // An encoding failure gets its own text with the error message, so it can never be mistaken for
  // "-" or for a valid document in a comparison.
  return text.ok() ? *text : "canonical failed: " + text.error().Message();
}

// A row with an empty expected model must be refused. For any other row, the model must match, the
// context must be "1m" exactly when million is set, and the name must stay unset. For example,
// "m-a[1M][1m]" loses one trailing suffix, leaving "m-a[1M]", which still holds a suffix and is
// refused.
TEST(ReadBackTest, ProjectClaudeSelection) {
  struct Case {
    std::string value;
    std::string model;  // "" when unusable
    bool million = false;
  } cases[] = {
      {"m-a", "m-a"},
      {"m-a[1m]", "m-a", true},
      {"m-a[1M]", "m-a", true},
      {"m-[1m]a", "m-[1m]a"},  // in the middle it is part of the identifier
      {"[1m]", ""},
      {"[1M]", ""},
      {"m-a[1m][1m]", ""},
      {"m-a[1M][1m]", ""},
      {"m[1m]x[1M]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::optional<modelconfig::Model> got = ProjectClaudeSelection(c.value);
    // The refusal branch stops here, since the field checks below only make sense for a present
    // result.
    if (c.model.empty()) {
      EXPECT_FALSE(got) << c.value;
      continue;
    }
    // ASSERT ends the test on a missing result, because the following lines dereference got.
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->model, c.model) << c.value;
    EXPECT_EQ(got->context, c.million ? std::optional<std::string>("1m") : std::nullopt) << c.value;
    EXPECT_FALSE(got->name) << c.value;
  }
}

// Each raw value is the member's JSON text with its quotes, so a bare 100, null or true is refused
// because only a JSON string is accepted. 9007199254740991 is 2^53-1 and is the largest value
// accepted; one more is refused, and so is a twenty-digit value past the int64 range.
TEST(ReadBackTest, RawPositiveIntString) {
  struct Case {
    std::optional<std::string> raw;
    bool usable;
    std::optional<std::int64_t> value;
  } cases[] = {
      {std::nullopt, true, std::nullopt},
      {R"("100")", true, 100},
      {R"("1")", true, 1},
      {R"("9007199254740991")", true, 9'007'199'254'740'991},
      {R"("9007199254740992")", false, std::nullopt},
      {R"("99999999999999999999")", false, std::nullopt},
      {R"("0")", false, std::nullopt},
      {R"("0100")", false, std::nullopt},
      {R"("+1")", false, std::nullopt},
      {R"("-1")", false, std::nullopt},
      {R"(" 1")", false, std::nullopt},
      {R"("1 ")", false, std::nullopt},
      {R"("1e2")", false, std::nullopt},
      {R"("")", false, std::nullopt},
      {"100", false, std::nullopt},
      {"null", false, std::nullopt},
      {"true", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A null pointer stands for an absent member, which is usable and carries no value. A present
    // empty string "" is refused instead.
    PositiveIntRead got = RawPositiveIntString(c.raw ? &*c.raw : nullptr);
    EXPECT_EQ(got.usable, c.usable) << c.raw.value_or("(absent)");
    EXPECT_EQ(got.value, c.value) << c.raw.value_or("(absent)");
  }
}

// Write creates the parent directories before the file, so each reader sees a nested path such as
// claude/settings.json under the fixture's temporary directory.
class FileReadBackTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view name, std::string_view content) {
    std::string p = dir_.P(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    TempDir::Put(p, content);
    return p;
  }
  TempDir dir_;
};

// The Claude reader turns environment members into a section in which a role equal to the primary
// inherits and any other role names its own model.
TEST_F(FileReadBackTest, ClaudeSettings) {
  // Here the primary is "m-a[1m]" and sonnet repeats it, while haiku and opus name "m-b".
  const std::string base =
      R"("ANTHROPIC_MODEL":"m-a[1m]","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-b","ANTHROPIC_DEFAULT_SONNET_MODEL":"m-a[1m]",)"
      R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"m-b")";
  // This is the canonical section that base reads to. The primary splits into model "m-a" with
  // context "1m", sonnet becomes inherit_primary, and haiku and opus keep "m-b".
  const std::string base_doc =
      R"("haiku":{"model":"m-b"},"opus":{"model":"m-b"},"primary":{"context":"1m","model":"m-a"},)"
      R"("sonnet":{"inherit_primary":true})";
  // Wraps a section in a version-1 document whose keys are already in canonical order, claude
  // before version.
  auto claude = [](const std::string& section) { return R"({"claude":{)" + section + R"(},"version":1})"; };
  struct Case {
    std::string name;
    std::string file;
    std::string want;  // "-" when unusable
  } cases[] = {
      {"managed env", R"({"env":{)" + base + R"(,"CLAUDE_CODE_MAX_OUTPUT_TOKENS":"100"},"theme":"dark"})",
       claude(R"("haiku":{"model":"m-b"},"max_output_tokens":100,"opus":{"model":"m-b"},)"
              R"("primary":{"context":"1m","model":"m-a"},"sonnet":{"inherit_primary":true})")},
      {"byte-order mark", "\xEF\xBB\xBF{\"env\":{" + base + "}}", claude(base_doc)},
      {"context window",
       R"({"env":{"ANTHROPIC_MODEL":"m-a","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-a","ANTHROPIC_DEFAULT_SONNET_MODEL":"m-a",)"
       R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"m-a","CLAUDE_CODE_MAX_CONTEXT_TOKENS":"200000"}})",
       claude(R"("context_window":200000,"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},)"
              R"("primary":{"model":"m-a"},"sonnet":{"inherit_primary":true})")},
      // The document refuses a window beside a one-million-token context.
      {"context window and suffix", R"({"env":{)" + base + R"(,"CLAUDE_CODE_MAX_CONTEXT_TOKENS":"200000"}})", "-"},
      {"leading zero", R"({"env":{)" + base + R"(,"CLAUDE_CODE_MAX_OUTPUT_TOKENS":"0100"}})", "-"},
      {"number of tokens", R"({"env":{)" + base + R"(,"CLAUDE_CODE_MAX_OUTPUT_TOKENS":100}})", "-"},
      {"no sonnet",
       R"({"env":{"ANTHROPIC_MODEL":"m-a","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-a","ANTHROPIC_DEFAULT_OPUS_MODEL":"m-a"}})",
       "-"},
      {"null primary",
       R"({"env":{"ANTHROPIC_MODEL":null,"ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-a","ANTHROPIC_DEFAULT_SONNET_MODEL":"m-a","ANTHROPIC_DEFAULT_OPUS_MODEL":"m-a"}})",
       "-"},
      {"suffix only", R"({"env":{)" + base + R"(,"ANTHROPIC_MODEL":"[1m]"}})", "-"},
      {"role name not a text is dropped", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":7}})",
       claude(base_doc)},
      {"role name", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"Bee"}})",
       claude(R"("haiku":{"model":"m-b","name":"Bee"},)" + base_doc.substr(std::string(R"("haiku":{"model":"m-b"},)").size()))},
      {"fable name not a text", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_FABLE_MODEL":"m-b","ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":7}})",
       "-"},
      {"fable name null", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_FABLE_MODEL":"m-b","ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":null}})",
       "-"},
      {"fable empty", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_FABLE_MODEL":""}})", "-"},
      {"fable inherits", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_FABLE_MODEL":"m-a[1M]"}})",
       claude(R"("fable":{"inherit_primary":true},)" + base_doc)},
      {"fable named", R"({"env":{)" + base + R"(,"ANTHROPIC_DEFAULT_FABLE_MODEL":"m-b","ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":"F"}})",
       claude(R"("fable":{"model":"m-b","name":"F"},)" + base_doc)},
      // A role inherits only with the same model, name and context.
      {"names decide inheritance",
       R"({"env":{"ANTHROPIC_MODEL":"m-a","ANTHROPIC_CUSTOM_MODEL_OPTION_NAME":"A","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-a",)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"A","ANTHROPIC_DEFAULT_SONNET_MODEL":"m-a","ANTHROPIC_DEFAULT_OPUS_MODEL":"m-a[1m]",)"
       R"("ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"A"}})",
       claude(R"("haiku":{"inherit_primary":true},"opus":{"context":"1m","model":"m-a","name":"A"},)"
              R"("primary":{"model":"m-a","name":"A"},"sonnet":{"model":"m-a"})")},
      {"mid-value suffix", R"({"env":{)" + base + R"(,"ANTHROPIC_MODEL":"m-[1m]x"}})",
       claude(R"("haiku":{"model":"m-b"},"opus":{"model":"m-b"},"primary":{"model":"m-[1m]x"},)"
              R"("sonnet":{"context":"1m","model":"m-a"})")},
      {"model the document refuses", R"({"env":{)" + base + R"(,"ANTHROPIC_MODEL":" m-a"}})", "-"},
      {"env not an object", R"({"env":"x"})", "-"},
      {"env null", R"({"env":null})", "-"},
      {"no env", R"({"theme":"dark"})", "-"},
      {"not JSON", "{", "-"},
      {"two objects", R"({"env":{}} {})", "-"},
  };
  // Every row overwrites the same path, so each read sees only that row's content.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(CurrentClaude(Write("claude/settings.json", c.file))), c.want) << c.name;
  }
  // A missing file counts as unusable, just like unparsable content, and no reason comes back.
  EXPECT_EQ(Text(CurrentClaude(dir_.P("missing.json"))), "-");
}

// The reader takes only the managed provider's models and a root model that points into that
// provider. Unknown members, the other provider and the provider-level apiKey never reach the
// section.
TEST_F(FileReadBackTest, OpenCodeConfiguration) {
  // Builds a file with an unrelated empty provider beside the managed one. The root model and the
  // models object are spliced in raw, so rows can also pass non-strings or malformed members.
  auto file = [](const std::string& root_model, const std::string& models) {
    return R"({"theme":"x","model":)" + root_model +
           R"(,"provider":{"other":{},"korvex-router":{"npm":"@ai-sdk/openai-compatible","options":{"apiKey":"k"},"models":)" +
           models + "}}}";
  };
  // Builds the expected canonical document, whose default_model is the root model with its
  // provider prefix removed.
  auto doc = [](const std::string& def, const std::string& models) {
    return R"({"opencode":{"default_model":")" + def + R"(","models":)" + models + R"(},"version":1})";
  };
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"copied members only",
       file(R"("korvex-router/m-a")",
            R"({"m-a":{"name":"A","limit":{"context":1000,"output":100},"custom":1},"m-b":{}})"),
       doc("m-a", R"({"m-a":{"limit":{"context":1000,"output":100},"name":"A"},"m-b":{}})")},
      {"variants", file(R"("korvex-router/m-a")", R"({"m-a":{"variants":{"fast":{"x":1}}}})"),
       doc("m-a", R"({"m-a":{"variants":{"fast":{"x":1}}}})")},
      {"variants that are not objects move to extra",
       file(R"("korvex-router/m-a")", R"({"m-a":{"variants":{"fast":1}}})"),
       doc("m-a", R"({"m-a":{"extra":{"variants":{"fast":1}}}})")},
      // OpenCode reads opencode.json with comments and trailing commas too.
      {"with comments",
       "// mine\n" + file(R"("korvex-router/m-a")", R"({"m-a":{/* c */"name":"A",},})"),
       doc("m-a", R"({"m-a":{"name":"A"}})")},
      {"unterminated comment", "/* mine\n" + file(R"("korvex-router/m-a")", R"({"m-a":{}})"), "-"},
      {"empty default", file(R"("korvex-router/")", R"({"m-a":{}})"), "-"},
      {"default not listed", file(R"("korvex-router/m-z")", R"({"m-a":{}})"), "-"},
      {"another provider", file(R"("other/m-a")", R"({"m-a":{}})"), "-"},
      {"root model not a text", file("1", R"({"m-a":{}})"), "-"},
      {"no models", file(R"("korvex-router/m-a")", "{}"), "-"},
      {"model entry not an object", file(R"("korvex-router/m-a")", R"({"m-a":{},"m-b":1})"), "-"},
      // The lenient file reader keeps the last; the copy is read strictly.
      {"repeated name inside a copied member",
       file(R"("korvex-router/m-a")", R"({"m-a":{"options":{"t":1,"t":2}}})"), "-"},
      {"credential in the options",
       file(R"("korvex-router/m-a")", R"({"m-a":{"options":{"apiKey":"k"}}})"), "-"},
  };
  // The path ends in opencode.json, yet comment rows still parse, matching the header's rule that
  // comments are read whatever the file is named.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(CurrentOpenCode(Write("oc/opencode.json", c.file))), c.want) << c.name;
  }
}

// managed is the smallest file that is accepted: the managed provider name plus a model. In the
// first row, other and the provider table are dropped, while the scope key survives under extra.
TEST_F(FileReadBackTest, CodexConfiguration) {
  const std::string managed = "model_provider = \"korvex-router\"\nmodel = \"m-b\"\n";
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"root keys", managed + "model_reasoning_effort = \"high\"\nmodel_verbosity = \"low\"\n"
                              "model_context_window = 2000\nmodel_auto_compact_token_limit = 1000\n"
                              "model_auto_compact_token_limit_scope = \"total\"\nother = 1\n"
                              "[model_providers.korvex-router]\nbase_url = \"http://example.com\"\n",
       R"({"codex":{"auto_compact_token_limit":1000,"context_window":2000,"extra":{"model_auto_compact_token_limit_scope":"total"},)"
       R"("model":"m-b","reasoning_effort":"high","verbosity":"low"},"version":1})"},
      {"plain", managed, R"({"codex":{"model":"m-b"},"version":1})"},
      {"window as text", managed + "model_context_window = \"2000\"\n", "-"},
      {"effort not a text", managed + "model_reasoning_effort = 1\n", "-"},
      {"scope not a text", managed + "model_auto_compact_token_limit_scope = 1\n", "-"},
      {"limit above window", managed + "model_context_window = 10\nmodel_auto_compact_token_limit = 11\n", "-"},
      {"another provider", "model_provider = \"openai\"\nmodel = \"m-b\"\n", "-"},
      {"empty model", "model_provider = \"korvex-router\"\nmodel = \"\"\n", "-"},
      {"model not a text", "model_provider = \"korvex-router\"\nmodel = 1\n", "-"},
      {"not TOML", "model = ", "-"},
  };
  // The limit row fails because 11 exceeds the window of 10, which shows the reader refuses what
  // the document would reject.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(CurrentCodex(Write("codex/config.toml", c.file))), c.want) << c.name;
  }
}

// In the claude section opus inherits, so it adds no model. Sorting and removing duplicates turns
// sonnet's "m-a", primary and haiku's "m-b" and fable's "m-c" into {"m-a","m-b","m-c"}. Asking for
// the codex kind on a document holding only claude gives an empty list.
TEST(ReadBackTest, AppliedSectionsAndModelIDs) {
  std::optional<modelconfig::Config> claude = DecodeAppliedSection(
      Kind::kClaude,
      R"({"fable":{"model":"m-c"},"haiku":{"model":"m-b"},"opus":{"inherit_primary":true},"primary":{"model":"m-b"},"sonnet":{"model":"m-a"}})");
  ASSERT_TRUE(claude);
  EXPECT_EQ(SectionModelIDs(Kind::kClaude, *claude), (std::vector<std::string>{"m-a", "m-b", "m-c"}));
  EXPECT_TRUE(SectionModelIDs(Kind::kCodex, *claude).empty());
  std::optional<modelconfig::Config> opencode =
      DecodeAppliedSection(Kind::kOpenCode, R"({"default_model":"z","models":{"z":{},"a":{}}})");
  ASSERT_TRUE(opencode);
  EXPECT_EQ(SectionModelIDs(Kind::kOpenCode, *opencode), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(Text(DecodeAppliedSection(Kind::kCodex, R"({"model":"m"})")), R"({"codex":{"model":"m"},"version":1})");
  // Decoding is strict, so it refuses an unknown member, a repeated member, a non-object,
  // truncated text and empty text.
  for (std::string_view bad : {R"({"model":"m","x":1})", R"({"model":"m","model":"n"})", "[]", "{", ""}) {
    EXPECT_FALSE(DecodeAppliedSection(Kind::kCodex, bad)) << bad;
  }
  // Catalog members are dropped, the duplicate "b" is kept once and the rest is sorted, so
  // {"b","a","b","c"} against {"c"} gives {"a","b"}.
  EXPECT_EQ(Unavailable({"b", "a", "b", "c"}, {"c"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Unavailable({"c"}, {"c"}).empty());
}

}  // namespace
}  // namespace korvex::agent
