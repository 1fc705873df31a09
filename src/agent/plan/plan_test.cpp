/*
 * Drives planning end to end over a fixture home. Table tests lay out a file tree and environment,
 * plan some agents, and compare either a per-file summary or the refusal's code and message.
 * Further tests run the planned render steps, probe dangling links and FIFOs, check the carried
 * last-applied record, and tabulate the drift, collisions and Codex approval that InspectOwnership
 * sets. Each table case wipes the home and environment first, and the ownership table also removes
 * the record, so no case sees another's files. IsJsoncPath is checked on its own.
 */
#include "agent/plan/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/plan/build.h"
#include "agent/plan/ownership.h"
#include "agent/plan/paths.h"
#include "agent/plan/plan_fixture_for_tests.h"
#include "platform/target.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace korvex::agent {
namespace {

using testing::TempDir;

// Merge plans of each kind. Planning normalises any order it is given into agent order, as the
// Codex-before-Claude row shows.
constexpr AgentPlan kClaudeMerge{Kind::kClaude, ConfigMode::kMerge};
constexpr AgentPlan kOpenCodeMerge{Kind::kOpenCode, ConfigMode::kMerge};
constexpr AgentPlan kCodexMerge{Kind::kCodex, ConfigMode::kMerge};
const std::vector<AgentPlan> kAllMerge = {kClaudeMerge, kOpenCodeMerge, kCodexMerge};

// One planned file as the test states it; paths relative to the home.
struct Want {
  Kind agent;
  std::string role, format, source, target, operation;
  // The defaults let most expected rows stop after the operation: no backup, no warning, no
  // companion.
  bool backup = false;
  std::string warning{};
  bool companion = false;
  bool operator==(const Want&) const = default;
};

// Lets gtest print a readable row when an expected and an actual summary differ.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << KindText(w.agent) << " " << w.role << " " << w.format << " " << w.source << " -> " << w.target << " "
            << w.operation << " backup=" << w.backup << " companion=" << w.companion << " warning=" << w.warning;
}

class PlanTest : public testing::ServiceFixture {
 protected:
  // Files of the tree: home-relative path to content; env values that
  // begin with "~/" are home-relative too.
  void Tree(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& env = {}) {
    for (const auto& [rel, content] : files) Put(rel, content);
    // Example: "~/oc/my.jsonc" becomes Home("oc/my.jsonc"); other values go in as written.
    for (const auto& [name, value] : env) env_[name] = value.starts_with("~/") ? Home(value.substr(2)) : value;
  }
  std::string Rel(const std::string& p) const {
    std::string home = Home("");
    // Paths under the home come back relative and slash-separated, so one expectation fits every
    // platform; the +1 skips the separator after the home. Paths outside the home are left as they
    // are.
    return p.starts_with(home) ? path::native::ToSlash(p.substr(home.size() + 1)) : p;
  }
  // One Want per planned file in plan order, so each case's expectation also fixes the order and
  // number of files.
  std::vector<Want> Summary(const WritePlan& plan) const {
    std::vector<Want> out;
    for (const PlannedFile& f : plan.files) {
      out.push_back(Want{f.agent, f.role, f.format, Rel(f.source_path), Rel(f.target_path), f.operation,
                         f.backup_required, f.warning, f.companion_exists});
    }
    return out;
  }
};

TEST_F(PlanTest, FilesOfEachTree) {
  // The warning texts as std::string, so they can be placed in Want rows.
  const std::string migrate(kOpenCodeMigrationWarning);
  const std::string in_place(kOpenCodeInPlaceWarning);
  const std::string auth(kCodexAuthWarning);
  const std::string rebuild(kRebuildWarning);
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    std::map<std::string, std::string> env;
    std::vector<AgentPlan> plans;
    std::vector<Want> want;
  };
  // Notable rows: a default JSONC file becomes a create of opencode.json plus a delete of the
  // source, and the delete keeps the jsonc format and carries the backup. A JSONC file, or a
  // commented JSON file named by OPENCODE_CONFIG, is rewritten in place. Harmless neighbours plan
  // normally. A Codex rebuild plans a missing auth.json as a create whose companion flag is set.
  const std::vector<Case> cases = {
      {"nothing there yet",
       {},
       {},
       kAllMerge,
       {{Kind::kClaude, "config", "json", ".claude/settings.json", ".claude/settings.json", "create"},
        {Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "create"},
        {Kind::kCodex, "config", "toml", ".codex/config.toml", ".codex/config.toml", "create"},
        {Kind::kCodex, "auth", "json", ".codex/auth.json", ".codex/auth.json", "create", false, auth}}},
      {"existing files are replaced after a backup",
       {{".claude/settings.json", R"({"theme":"dark"})"},
        {".codex/config.toml", "x = 1\n"},
        {".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})"}},
       {},
       {kCodexMerge, kClaudeMerge},
       {{Kind::kClaude, "config", "json", ".claude/settings.json", ".claude/settings.json", "replace", true},
        {Kind::kCodex, "config", "toml", ".codex/config.toml", ".codex/config.toml", "replace", true, "", true},
        {Kind::kCodex, "auth", "json", ".codex/auth.json", ".codex/auth.json", "replace", true, auth, true}}},
      {"provider switches that are off stay as they are",
       {{".claude/settings.json", R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"0","CLAUDE_CODE_USE_VERTEX":""}})"}},
       {},
       {kClaudeMerge},
       {{Kind::kClaude, "config", "json", ".claude/settings.json", ".claude/settings.json", "replace", true}}},
      {"each Codex file knows whether the other exists",
       {{".codex/auth.json", "{}"}},
       {},
       {kCodexMerge},
       {{Kind::kCodex, "config", "toml", ".codex/config.toml", ".codex/config.toml", "create", false, "", true},
        {Kind::kCodex, "auth", "json", ".codex/auth.json", ".codex/auth.json", "replace", true, auth, false}}},
      // OpenCode would go on reading the JSONC file: it goes, backed up, in
      // the same write.
      {"a default JSONC file migrates to opencode.json and is deleted",
       {{".config/opencode/opencode.jsonc", "{ // c\n \"theme\": \"x\", }"}},
       {},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.jsonc", ".config/opencode/opencode.json",
         "create", false, migrate},
        {Kind::kOpenCode, "config", "jsonc", ".config/opencode/opencode.jsonc", ".config/opencode/opencode.jsonc",
         "delete", true}}},
      {"a JSONC file named by OPENCODE_CONFIG is normalised in place",
       {{"oc/my.jsonc", "{ /* c */ \"theme\": \"x\", }"}},
       {{"OPENCODE_CONFIG", "~/oc/my.jsonc"}},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", "oc/my.jsonc", "oc/my.jsonc", "replace", true, in_place}}},
      // OpenCode reads opencode.json with comments too; a write drops them.
      {"an opencode.json with comments is read as JSONC and warned about",
       {{".config/opencode/opencode.json", "{ // c\n \"theme\": \"x\", }"}},
       {},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "replace", true, std::string(kOpenCodeJsonInPlaceWarning)}}},
      {"a JSON file with comments named by OPENCODE_CONFIG is normalised in place",
       {{"oc/my.json", "{ \"theme\": \"x\", }"}},
       {{"OPENCODE_CONFIG", "~/oc/my.json"}},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", "oc/my.json", "oc/my.json", "replace", true, in_place}}},
      {"a strict opencode.json with a harmless opencode.jsonc beside has no warning",
       {{".config/opencode/opencode.json", R"({"theme":"x // y"})"},
        {".config/opencode/opencode.jsonc", R"({"theme":"z"} // mine)"}},
       {},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "replace", true}}},
      // OpenCode reads the folder's config.json first: its root model loses
      // to the file written, and these filters let the router in.
      {"a harmless config.json beside stays as it is",
       {{".config/opencode/opencode.json", R"({"disabled_providers":["{env}","{env:}","other"]})"},
        {".config/opencode/config.json", R"({"model":"other/x","enabled_providers":["korvex-router",],})"}},
       {},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "replace", true}}},
      // A managed entry of another kind is replaced; a config.json of a
      // byte-order mark alone is skipped as an empty one; a file's text and
      // an environment value go in as more names beside the router's.
      {"a managed entry of another kind, a marked config.json and substitutions beside the router",
       {{".config/opencode/opencode.json", R"({"provider":{"korvex-router":5,"other":{}},)"
                                           R"("enabled_providers":["korvex-router","{file:~/names.txt}","{env:MORE}"]})"},
        {".config/opencode/config.json", "\xEF\xBB\xBF"},
        {"names.txt", "other"}},
       {},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "replace", true}}},
      // One leading byte-order mark is skipped, in the file written and beside.
      {"a file written and a config.json after a byte-order mark each",
       {{".config/opencode/opencode.json", "\xEF\xBB\xBF{\"theme\":\"x\"}"},
        {".config/opencode/config.json", "\xEF\xBB\xBF{\"enabled_providers\":[\"korvex-router\",\"{env:MORE}\"]}"}},
       {},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "replace", true}}},
      {"a missing JSONC file named by OPENCODE_CONFIG has no warning",
       {},
       {{"OPENCODE_CONFIG", "~/oc/my.jsonc"}},
       {kOpenCodeMerge},
       {{Kind::kOpenCode, "config", "json", "oc/my.jsonc", "oc/my.jsonc", "create"}}},
      {"a rebuild replaces a syntax-invalid file",
       {{".claude/settings.json", "{"}},
       {},
       {{Kind::kClaude, ConfigMode::kRebuild}},
       {{Kind::kClaude, "config", "json", ".claude/settings.json", ".claude/settings.json", "replace", true,
         rebuild}}},
      {"a Codex rebuild plans both files, the missing one created",
       {{".codex/config.toml", "x = ["}},
       {},
       {{Kind::kCodex, ConfigMode::kRebuild}},
       {{Kind::kCodex, "config", "toml", ".codex/config.toml", ".codex/config.toml", "replace", true, rebuild},
        {Kind::kCodex, "auth", "json", ".codex/auth.json", ".codex/auth.json", "create", false, rebuild, true}}},
      {"an OpenCode rebuild of a file after two byte-order marks",
       {{".config/opencode/opencode.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}},
       {},
       {{Kind::kOpenCode, ConfigMode::kRebuild}},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json", ".config/opencode/opencode.json",
         "replace", true, rebuild}}},
      {"an OpenCode rebuild of a JSONC file writes JSON in place",
       {{".config/opencode/opencode.jsonc", "{ \"a\": "}},
       {},
       {{Kind::kOpenCode, ConfigMode::kRebuild}},
       {{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.jsonc", ".config/opencode/opencode.jsonc",
         "replace", true, rebuild}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the home is wiped; the state directory keeps the signer and any record between cases.
    std::filesystem::remove_all(Home(""));
    env_.clear();
    Tree(c.tree, c.env);
    auto plan = Plan(c.plans);
    // The first case that fails to plan stops the test and prints its error.
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(Summary(*plan), c.want);
    for (const PlannedFile& f : plan->files) {
      EXPECT_EQ(f.scope, "agent");
      // A moved file's backup is the delete's.
      EXPECT_EQ(f.source_revision.exists && f.source_path == f.target_path, f.backup_required);
      // Every kept file carries the API key except Codex config.toml; a file being deleted never
      // does.
      EXPECT_EQ(f.contains_api_key, !(f.agent == Kind::kCodex && f.role == "config") && f.operation != "delete");
      // A rebuild is only allowed for an invalid file, so an existing rebuilt source is always
      // flagged and nothing else is.
      EXPECT_EQ(f.syntax_invalid, f.mode == ConfigMode::kRebuild && f.source_revision.exists);
      // Restore always points at the source, even for a migration whose target differs.
      EXPECT_EQ(f.restore_from, f.source_path);
      // Planning leaves the backup path for the write transaction to fill.
      EXPECT_TRUE(f.backup_path.empty());
      if (!f.source_revision.exists) {
        // A file not yet there is planned at mode 0600 with no source content.
        EXPECT_EQ(f.target_mode, 0600u);
        EXPECT_TRUE(f.source_content.empty());
      }
    }
  }
}

TEST_F(PlanTest, RefusalsOfEachTree) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    std::map<std::string, std::string> env;
    std::vector<AgentPlan> plans;
    ErrorCode code;
    std::string message;
  };
  // Each row must fail with the code, and with the message unless it is empty. Rows cover invalid
  // or ineligible sources, an env that picks another provider, a migration onto a taken name,
  // provider entries that are not objects, and filters or substitutions that shut out the router.
  // A fault in a companion file is reported as the override message even when the written file
  // also filters, as the named-file row shows.
  const std::vector<Case> cases = {
      {"merge of a syntax-invalid file", {{".claude/settings.json", "{"}}, {}, {kClaudeMerge},
       ErrorCode::kConfigInvalid, "Claude Code configuration is invalid"},
      {"rebuild of a valid file", {{".claude/settings.json", "{}"}}, {}, {{Kind::kClaude, ConfigMode::kRebuild}},
       ErrorCode::kConfigInvalid, "Claude Code configuration is not eligible for rebuild"},
      {"rebuild of a missing file", {}, {}, {{Kind::kCodex, ConfigMode::kRebuild}}, ErrorCode::kConfigInvalid,
       "Codex configuration is not eligible for rebuild"},
      {"env that is no object", {{".claude/settings.json", R"({"env":"x"})"}}, {}, {kClaudeMerge},
       ErrorCode::kConfigInvalid, "Claude Code env setting is not an object"},
      // Claude Code would send its requests to that provider after the write.
      {"env that switches to Bedrock",
       {{".claude/settings.json", R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1","AWS_REGION":"us-east-1"}})"}}, {},
       {kClaudeMerge}, ErrorCode::kConfigInvalid, "Claude Code env setting uses another provider"},
      {"env that switches to Vertex before another agent",
       {{".claude/settings.json", R"({"env":{"CLAUDE_CODE_USE_VERTEX":true}})"}}, {}, {kClaudeMerge, kCodexMerge},
       ErrorCode::kConfigInvalid, "Claude Code env setting uses another provider"},
      {"JSONC migration onto a directory",
       {{".config/opencode/opencode.jsonc", "{}"}, {".config/opencode/opencode.json/x", ""}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "opencode JSONC migration target already exists"},
      {"provider that is no object", {{".config/opencode/opencode.json", R"({"provider":"x"})"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode configuration is invalid"},
      // The merge keeps them, and OpenCode stops at them.
      {"a provider entry that is no object", {{".config/opencode/opencode.json", R"({"provider":{"other":null}})"}},
       {}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode configuration is invalid"},
      {"a provider entry that is no object beside a managed one to replace",
       {{".config/opencode/opencode.json", R"({"provider":{"korvex-router":"x","other":[]}})"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode configuration is invalid"},
      {"the folder's config.json has a provider entry that is no object",
       {{".config/opencode/config.json", R"({"provider":{"other":5}})"}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"the file written enables only an environment value",
       {{".config/opencode/opencode.json", R"({"enabled_providers":["{env:MORE}"]})"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode provider filters exclude the router"},
      // OpenCode would not reach the router after such a write.
      {"an opencode.jsonc beside sets the root model",
       {{".config/opencode/opencode.json", "{}"}, {".config/opencode/opencode.jsonc", R"({"model":"other/x",})"}},
       {}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"an opencode.jsonc beside sets the managed provider",
       {{".config/opencode/opencode.json", "{}"},
        {".config/opencode/opencode.jsonc", R"({"provider":{"korvex-router":{"options":{}}}})"}},
       {}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"the file written enables other providers only",
       {{".config/opencode/opencode.json", "// mine\n{\"enabled_providers\": [\"other\",],}"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode provider filters exclude the router"},
      {"a lone opencode.jsonc that disables the router",
       {{".config/opencode/opencode.jsonc", R"({"disabled_providers":["korvex-router"]})"}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "opencode provider filters exclude the router"},
      {"the folder's file filters out the router for a named file",
       {{".config/opencode/opencode.json", R"({"disabled_providers":["korvex-router"]})"}},
       {{"OPENCODE_CONFIG", "~/oc/my.json"}}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid,
       "another opencode configuration file overrides the router"},
      {"the folder's config.json enables other providers only",
       {{".config/opencode/opencode.json", "{}"},
        {".config/opencode/config.json", R"({"enabled_providers":["other"]})"}},
       {}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"the folder's config.json does not decode", {{".config/opencode/config.json", R"({"model":)"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"the folder's config.json has a null provider", {{".config/opencode/config.json", R"({"provider":null})"}},
       {{"OPENCODE_CONFIG", "~/oc/my.json"}}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid,
       "another opencode configuration file overrides the router"},
      {"the folder's config.json filters through a substitution",
       {{".config/opencode/config.json", R"({"disabled_providers":["{env:U_DIS}"]})"}},
       {{"OPENCODE_CONFIG", "~/oc/my.json"}}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid,
       "another opencode configuration file overrides the router"},
      {"the file written filters through a substitution",
       {{".config/opencode/opencode.json", R"({"enabled_providers":["korvex-router","{file:~/more.txt}"]})"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode provider filters exclude the router"},
      // One that does not close runs on into the file, which OpenCode then
      // cannot read.
      {"the file written holds an environment value that does not close",
       {{".config/opencode/opencode.json", R"({"enabled_providers":["korvex-router","{env:MORE"]})"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "opencode provider filters exclude the router"},
      {"the folder's config.json holds an environment value that does not close",
       {{".config/opencode/config.json", R"({"enabled_providers":["korvex-router","{env:MORE"]})"}}, {},
       {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      // A second byte-order mark is text, as Claude Code and OpenCode read it.
      {"the file written after two byte-order marks",
       {{".config/opencode/opencode.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "opencode configuration is invalid"},
      {"Claude Code settings after two byte-order marks",
       {{".claude/settings.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}}, {}, {kClaudeMerge}, ErrorCode::kConfigInvalid,
       "Claude Code configuration is invalid"},
      {"the folder's config.json after two byte-order marks",
       {{".config/opencode/config.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"an opencode.jsonc beside after two byte-order marks",
       {{".config/opencode/opencode.json", "{}"}, {".config/opencode/opencode.jsonc", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}},
       {}, {kOpenCodeMerge}, ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      // OpenCode stops at a file it cannot read as one.
      {"the folder's config.json is a folder", {{".config/opencode/config.json/x", ""}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"an opencode.jsonc beside is a folder",
       {{".config/opencode/opencode.json", "{}"}, {".config/opencode/opencode.jsonc/x", ""}}, {}, {kOpenCodeMerge},
       ErrorCode::kConfigInvalid, "another opencode configuration file overrides the router"},
      {"a policy that forces the ChatGPT login", {{".codex/config.toml", "forced_login_method = \"chatgpt\"\n"}}, {},
       {kCodexMerge}, ErrorCode::kCodexAuthUnsupported, ""},
      {"a later agent's refusal fails the whole plan",
       {{".claude/settings.json", "{}"}, {".codex/config.toml", "x = ["}}, {}, {kClaudeMerge, kCodexMerge},
       ErrorCode::kConfigInvalid, "Codex configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Home(""));
    env_.clear();
    Tree(c.tree, c.env);
    // Plan always uses the full document, so any refusal comes from the tree and the agent plans.
    auto plan = Plan(c.plans);
    ASSERT_FALSE(plan.ok());
    // The message is printed too, so a wrong code shows what was refused.
    EXPECT_EQ(CodeOf(plan.error()), c.code) << plan.error().Message();
    // An empty expected message skips the text check, as in the forced-login row.
    if (!c.message.empty()) {
      EXPECT_EQ(plan.error().Message(), c.message);
    }
  }
}

TEST_F(PlanTest, ProviderNullIsAnEmptyProviderTable) {
  // A null provider must plan like an absent one; the render keeps the theme and adds the managed
  // provider with the key.
  Put(".config/opencode/opencode.json", R"({"provider":null,"theme":"x"})");
  auto plan = Plan({kOpenCodeMerge});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The only file of an OpenCode merge is its config.
  auto content = plan->files[0].render("sk-new");
  ASSERT_TRUE(content.ok()) << content.error().Message();
  EXPECT_NE(content->find("\"theme\": \"x\""), std::string::npos) << *content;
  EXPECT_NE(content->find("sk-new"), std::string::npos);
}

TEST_F(PlanTest, RebuildRendersFromTheSectionAlone) {
  // The source lacks its closing brace, so only a rebuild may replace it.
  Put(".claude/settings.json", "{ \"theme\": \"dark\"");
  auto plan = Plan({{Kind::kClaude, ConfigMode::kRebuild}});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // A rebuild promises to keep nothing from the old file.
  EXPECT_TRUE(plan->files[0].preserves.empty());
  auto content = plan->files[0].render("k");
  ASSERT_TRUE(content.ok());
  // Position 0 shows the rebuilt document starts with env and has no member carried before it.
  EXPECT_EQ(content->find("{\n  \"env\""), 0u) << *content;
  EXPECT_EQ(content->find("theme"), std::string::npos);
}

TEST_F(PlanTest, JsoncNeighbourThatIsALinkToNothingBlocksMigration) {
  if (platform::kWindows) GTEST_SKIP() << "links are POSIX fixtures";
  Put(".config/opencode/opencode.jsonc", "{}");
  // opencode.json is a link to a missing file: reading finds nothing, yet the name the migration
  // would create is taken.
  std::filesystem::create_symlink(Home("nowhere"), OpenCode());
  auto plan = Plan({kOpenCodeMerge});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "opencode JSONC migration target already exists");
}

#ifndef _WIN32
// OpenCode skips a config.json that links to nothing, and stops at one that
// is a FIFO, which is never opened.
TEST_F(PlanTest, ConfigJsonThatLinksToNothingOrIsAFifo) {
  const std::string legacy = Home(".config/opencode/config.json");
  std::filesystem::create_directories(Home(".config/opencode"));
  // A dangling config.json link is skipped, so planning goes on and creates opencode.json.
  std::filesystem::create_symlink(Home("nowhere"), legacy);
  auto plan = Plan({kOpenCodeMerge});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(Summary(*plan), (std::vector<Want>{{Kind::kOpenCode, "config", "json", ".config/opencode/opencode.json",
                                                ".config/opencode/opencode.json", "create"}}));
  std::filesystem::remove(legacy);
  // The same name as a FIFO now refuses the plan as an overriding companion.
  ASSERT_EQ(mkfifo(legacy.c_str(), 0600), 0);
  plan = Plan({kOpenCodeMerge});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "another opencode configuration file overrides the router");
}
#endif

// A dangling link reads as no file, but the write's move never takes the
// place of a name: the plan is refused rather than made stale every time.
TEST_F(PlanTest, FileToBeMadeWhereALinkToNothingIsIsRefused) {
  if (platform::kWindows) GTEST_SKIP() << "links are POSIX fixtures";
  std::filesystem::create_directories(std::filesystem::path(Claude()).parent_path());
  // settings.json is a dangling link in the place of the file to be created.
  std::filesystem::create_symlink(Home("nowhere"), Claude());
  auto plan = Plan({kClaudeMerge});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "Claude Code file to be made is taken by a link or cannot be inspected");
  // Planning does not create the link's target.
  EXPECT_FALSE(std::filesystem::exists(Home("nowhere")));
}

TEST_F(PlanTest, RenderStepsMergeIntoWhatWasPlanned) {
  // KEEP is the user's env name and ANTHROPIC_MODEL a managed one with an old value, which the
  // render must replace.
  Put(".claude/settings.json", R"({"env":{"KEEP":"1","ANTHROPIC_MODEL":"old"},"theme":"dark"})");
  Put(".codex/config.toml", "approval_policy = \"never\"\n");
  // A login with tokens; the auth render drops the tokens but keeps the unrelated member.
  Put(".codex/auth.json", R"({"auth_mode":"chatgpt","tokens":{"a":"b"},"other":1})");
  auto plan = Plan(kAllMerge);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The files change after planning: the steps keep what was planned.
  Put(".claude/settings.json", R"({"theme":"light"})");
  // With kAllMerge the files are Claude config, OpenCode config, Codex config and Codex auth, so
  // index 0 is Claude.
  auto claude = plan->files[0].render("sk-1");
  ASSERT_TRUE(claude.ok()) << claude.error().Message();
  EXPECT_NE(claude->find("\"KEEP\": \"1\""), std::string::npos) << *claude;
  EXPECT_NE(claude->find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_NE(claude->find("\"ANTHROPIC_AUTH_TOKEN\": \"sk-1\""), std::string::npos);
  // The old model value is replaced, not kept beside the new one.
  EXPECT_EQ(claude->find("old"), std::string::npos);

  auto config = plan->files[2].render("sk-1");
  ASSERT_TRUE(config.ok());
  EXPECT_NE(config->find("approval_policy = \"never\""), std::string::npos) << *config;
  // The key never goes into config.toml, which matches contains_api_key being false for it.
  EXPECT_EQ(config->find("sk-1"), std::string::npos);
  auto auth = plan->files[3].render("sk-1");
  ASSERT_TRUE(auth.ok());
  EXPECT_NE(auth->find("\"OPENAI_API_KEY\": \"sk-1\""), std::string::npos) << *auth;
  EXPECT_EQ(auth->find("tokens"), std::string::npos);
  // Members unrelated to login survive the switch to an API-key login.
  EXPECT_NE(auth->find("\"other\": 1"), std::string::npos);

  // The model choice comes from the operation's render input when the step runs.
  service_->currentInput() = RenderInput{
      Document(R"({"version":1,"claude":{"primary":{"model":"m-z"},"haiku":{"inherit_primary":true},)"
               R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})"),
      std::string(testing::kRouterBaseURL), std::string(testing::kApiBaseURL), true};
  claude = plan->files[0].render("sk-1");
  ASSERT_TRUE(claude.ok());
  // The same planned step now writes m-z: the model comes from the input current at render time,
  // while the existing object is still the planned one.
  EXPECT_NE(claude->find("\"ANTHROPIC_MODEL\": \"m-z\""), std::string::npos) << *claude;
  service_->currentInput() = RenderInput{};
  // With an empty input the step has no configuration and fails.
  EXPECT_FALSE(plan->files[0].render("sk-1").ok());
}

// --- Ownership ---

struct Outcome {
  std::vector<Kind> drifted;
  std::vector<std::string> collisions;  // agent:path
  bool codex_approval = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "drifted [";
  for (Kind k : o.drifted) os << KindText(k) << " ";
  os << "] collisions [";
  for (const std::string& c : o.collisions) os << c << " ";
  return os << "] codex_approval=" << o.codex_approval;
}

TEST_F(PlanTest, DriftCollisionsAndApprovalOfEachTree) {
  // The full document's Claude section manages ANTHROPIC_MODEL but not the output limit, because
  // it sets no max_output_tokens; so unowned, only the model name collides.
  const std::string settings = R"({"env":{"ANTHROPIC_MODEL":"mine","CLAUDE_CODE_MAX_OUTPUT_TOKENS":"5"}})";
  // An API-key login holding only these members; with file_store it needs no approval.
  const std::string approved_auth = R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})";
  const std::string file_store = "cli_auth_credentials_store = \"file\"\n";
  // The user's own provider choice, model and provider table, which a merge would replace.
  const std::string own_codex = "model_provider = \"other\"\nmodel = \"x\"\n[model_providers.other]\nname = \"o\"\n";
  // Which last-applied record to write before planning: none, Claude's current file, a Claude file
  // at another path, OpenCode and Claude current, or both Codex files current.
  enum class Record { kNone, kClaudeCurrent, kClaudeElsewhere, kAllCurrent, kCodexCurrent };
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    Record record;
    // Applied to the tree after the record is made.
    std::map<std::string, std::string> edits;
    std::vector<AgentPlan> plans;
    Outcome want;
  };
  // Notable rows: fresh files still need the Codex approval. Collisions follow the fixed key
  // order, not the file's. A record that lists another path leaves the file unowned. A recorded,
  // unchanged OpenCode file with a root model raises nothing. Rebuilds never drift, yet still ask
  // for the approval.
  const std::vector<Case> cases = {
      {"fresh files, nothing managed", {}, Record::kNone, {}, kAllMerge, {{}, {}, true}},
      {"an unowned managed env key collides",
       {{".claude/settings.json", settings}}, Record::kNone, {}, {kClaudeMerge},
       {{Kind::kClaude}, {"claude:/env/ANTHROPIC_MODEL"}, false}},
      {"collisions in the fixed order of the managed keys",
       {{".claude/settings.json", R"({"env":{"DISABLE_AUTOUPDATER":"1","ENABLE_TOOL_SEARCH":"1"}})"}},
       Record::kNone, {}, {kClaudeMerge},
       {{Kind::kClaude}, {"claude:/env/ENABLE_TOOL_SEARCH", "claude:/env/DISABLE_AUTOUPDATER"}, false}},
      {"keys the last write owns are no collision",
       {{".claude/settings.json", settings}}, Record::kClaudeCurrent, {}, {kClaudeMerge}, {{}, {}, false}},
      {"a recorded file edited by hand drifts",
       {{".claude/settings.json", settings}}, Record::kClaudeCurrent,
       {{".claude/settings.json", settings + " "}}, {kClaudeMerge}, {{Kind::kClaude}, {}, false}},
      {"a recorded file removed drifts",
       {{".claude/settings.json", settings}}, Record::kClaudeCurrent, {{".claude/settings.json", ""}},
       {kClaudeMerge}, {{Kind::kClaude}, {}, false}},
      {"a file the record does not list is judged as unowned",
       {{".claude/settings.json", settings}}, Record::kClaudeElsewhere, {}, {kClaudeMerge},
       {{Kind::kClaude}, {"claude:/env/ANTHROPIC_MODEL"}, false}},
      {"an OpenCode root model collides through comments",
       {{".config/opencode/opencode.jsonc", "{ // c\n \"model\": \"x/y\", }"}}, Record::kNone, {},
       {kOpenCodeMerge}, {{Kind::kOpenCode}, {"opencode:/provider/korvex-router"}, false}},
      {"an OpenCode provider of that name collides",
       {{".config/opencode/opencode.json", R"({"provider":{"korvex-router":1}})"}}, Record::kNone, {},
       {kOpenCodeMerge}, {{Kind::kOpenCode}, {"opencode:/provider/korvex-router"}, false}},
      {"a foreign Codex provider of that name collides",
       {{".codex/config.toml", "[model_providers.korvex-router]\nname = \"other\"\n"}}, Record::kNone, {},
       {kCodexMerge}, {{Kind::kCodex}, {"codex:model_providers.korvex-router"}, true}},
      {"the user's own Codex provider and model collide after the provider",
       {{".codex/config.toml", own_codex + "[model_providers.korvex-router]\nname = \"other\"\n"}}, Record::kNone,
       {}, {kCodexMerge},
       {{Kind::kCodex}, {"codex:model_providers.korvex-router", "codex:model_provider", "codex:model"}, true}},
      {"the router chosen without a record: only the model collides",
       {{".codex/config.toml", "model_provider = \"korvex-router\"\nmodel = \"x\"\n" + file_store},
        {".codex/auth.json", approved_auth}},
       Record::kNone, {}, {kCodexMerge}, {{Kind::kCodex}, {"codex:model"}, false}},
      {"Codex keys the last write owns are no collision",
       {{".codex/config.toml", own_codex}, {".codex/auth.json", approved_auth}}, Record::kCodexCurrent, {},
       {kCodexMerge}, {{}, {}, false}},
      {"a file-backed key login needs no approval",
       {{".codex/config.toml", file_store}, {".codex/auth.json", approved_auth}}, Record::kNone, {}, {kCodexMerge},
       {{}, {}, false}},
      {"any other login member needs approval",
       {{".codex/config.toml", file_store},
        {".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"k","tokens":{}})"}},
       Record::kNone, {}, {kCodexMerge}, {{}, {}, true}},
      {"drifted agents in agent order, each once",
       {{".claude/settings.json", settings}, {".config/opencode/opencode.json", R"({"model":"a/b"})"}},
       Record::kAllCurrent,
       {{".config/opencode/opencode.json", R"({"model":"c/d"})"}, {".claude/settings.json", "{}"}},
       {kOpenCodeMerge, kClaudeMerge}, {{Kind::kClaude, Kind::kOpenCode}, {}, false}},
      {"a recorded OpenCode file unchanged is judged by its MAC alone",
       {{".config/opencode/opencode.json", R"({"model":"a/b"})"}}, Record::kAllCurrent, {}, {kOpenCodeMerge},
       {{}, {}, false}},
      {"a rebuild never drifts but still asks for the Codex approval",
       {{".claude/settings.json", "{"}, {".codex/config.toml", "x = ["}}, Record::kNone, {},
       {{Kind::kClaude, ConfigMode::kRebuild}, {Kind::kCodex, ConfigMode::kRebuild}}, {{}, {}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Home(""));
    // The record is removed too, so a kNone case plans with no last-applied state.
    std::filesystem::remove(service_->StatePath(kLastAppliedName));
    env_.clear();
    // No environment is set, so OPENCODE_CONFIG stays unset in every row.
    Tree(c.tree);
    modelconfig::Config config = Document();
    switch (c.record) {
      case Record::kNone:
        break;
      case Record::kClaudeCurrent: {
        // The section then owned the output limit as well.
        modelconfig::Config owned = config;
        owned.claude->max_output_tokens = 5;
        RecordWrite(owned, {{Kind::kClaude, {Current("config", Claude())}}});
        break;
      }
      case Record::kClaudeElsewhere:
        // The entry's only file lies elsewhere, so the real settings.json is not among its files.
        RecordWrite(config, {{Kind::kClaude, {RenderedAgentFile{"config", Home("other/settings.json"), "{}"}}}});
        break;
      case Record::kCodexCurrent:
        RecordWrite(config, {{Kind::kCodex, {Current("config", CodexConfig()), Current("auth", CodexAuth())}}});
        break;
      case Record::kAllCurrent:
        RecordWrite(config, {{Kind::kOpenCode, {Current("config", OpenCode())}},
                             {Kind::kClaude, {Current("config", Claude())}}});
        break;
    }
    // Edits after the record change the files' MACs; empty content removes the file instead.
    for (const auto& [rel, content] : c.edits) {
      if (content.empty()) {
        std::filesystem::remove(Home(rel));
      } else {
        Put(rel, content);
      }
    }
    auto plan = Plan(c.plans);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    // Collisions are flattened to agent:path once their fixed type and action are checked.
    Outcome got{plan->drifted_agents, {}, plan->requires_codex_auth_approval};
    for (const ManagedCollision& m : plan->managed_collisions) {
      EXPECT_EQ(m.type, "fixed_managed_path");
      EXPECT_EQ(m.action, "replace");
      got.collisions.push_back(m.agent + ":" + m.path);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PlanTest, ObsoleteKeysOfTheLastWriteAreRemoved) {
  // The last write set an output limit and a verbosity; the new section
  // sets neither, so both go, while keys the user added stay.
  Put(".claude/settings.json", R"({"env":{"CLAUDE_CODE_MAX_OUTPUT_TOKENS":"5","MINE":"1"}})");
  Put(".codex/config.toml", "model_verbosity = \"low\"\nmodel_mine = 1\n");
  modelconfig::Config before = Document();
  before.claude->max_output_tokens = 5;
  before.codex->verbosity = "low";
  // The record takes the MACs of the files as they are now, so neither agent drifts.
  RecordWrite(before, {{Kind::kClaude, {Current("config", Claude())}},
                       {Kind::kCodex, {Current("config", CodexConfig()), Current("auth", CodexAuth())}}});
  auto plan = Plan({kClaudeMerge, kCodexMerge});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // Keys the record owns are no collisions.
  EXPECT_TRUE(plan->managed_collisions.empty());
  auto claude = plan->files[0].render("k");
  ASSERT_TRUE(claude.ok());
  // The obsolete limit is dropped; MINE stays because the record never owned it.
  EXPECT_EQ(claude->find("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), std::string::npos) << *claude;
  EXPECT_NE(claude->find("MINE"), std::string::npos);
  auto codex = plan->files[1].render("k");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->find("model_verbosity"), std::string::npos) << *codex;
  // model_mine begins with model_ but was never owned, so it stays.
  EXPECT_NE(codex->find("model_mine = 1"), std::string::npos);

  const LastAppliedAgent* entry = EntryOwningFile(plan->last_applied_state, Kind::kClaude, Claude());
  ASSERT_NE(entry, nullptr);
  // Against the full document the only obsolete env name is the output limit.
  EXPECT_EQ(ObsoleteClaudeEnv(entry, *Document().claude), std::set<std::string>{"CLAUDE_CODE_MAX_OUTPUT_TOKENS"});
  // The same keys in a file the last write did not write are the user's.
  EXPECT_EQ(EntryOwningFile(plan->last_applied_state, Kind::kClaude, Home("elsewhere.json")), nullptr);
}

TEST_F(PlanTest, LastAppliedRecordIsCarried) {
  auto plan = Plan({kClaudeMerge});
  ASSERT_TRUE(plan.ok());
  // Without a record the plan carries a nonexistent revision, no bytes and the default mode.
  EXPECT_FALSE(plan->last_applied_revision.exists);
  EXPECT_TRUE(plan->last_applied_bytes.empty());
  EXPECT_EQ(plan->last_applied_mode, 0600u);
  // revision_guards stay empty in a write plan.
  EXPECT_TRUE(plan->revision_guards.empty());

  RecordWrite(Document(), {{Kind::kClaude, {RenderedAgentFile{"config", Claude(), "{}"}}}});
  plan = Plan({kClaudeMerge});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->last_applied_revision.exists);
  // The record's bytes are carried exactly as they are on disk.
  EXPECT_EQ(plan->last_applied_bytes, TempDir::Get(service_->StatePath(kLastAppliedName)));
  ASSERT_TRUE(plan->last_applied_state.agents);
  EXPECT_EQ(plan->last_applied_state.agents->count("claude"), 1u);

  // A record that cannot be read fails planning with its own error.
  TempDir::Put(service_->StatePath(kLastAppliedName), "{}");
  plan = Plan({kClaudeMerge});
  ASSERT_FALSE(plan.ok());
  // An unreadable record fails with the model-state code, not a configuration one.
  EXPECT_EQ(CodeOf(plan.error()), ErrorCode::kModelStateInvalid);
}

TEST_F(PlanTest, RequiresADocument) {
  RenderInput input;
  // An empty RenderInput has no model configuration, which planning refuses as invalid params.
  auto plan = BuildPlan(*service_, {kClaudeMerge}, "{}", input, {});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(CodeOf(plan.error()), ErrorCode::kInvalidParams);
  EXPECT_EQ(plan.error().Message(), "canonical model configuration is required");
}

TEST(IsJsoncPath, ExtensionOfTheLastElement) {
  struct Case {
    const char* path;
    bool jsonc;
  };
  // Only a lower-case .jsonc at the very end of the last element counts. A .jsonc directory and a
  // backup suffix do not, while a bare .jsonc name does.
  for (const Case& c : std::vector<Case>{{"/a/opencode.jsonc", true},
                                         {"C:\\a\\b.jsonc", true},
                                         {"/a.jsonc/opencode.json", false},
                                         {"/a/b.JSONC", false},
                                         {"/a/b.jsonc.bak", false},
                                         {".jsonc", true},
                                         {"/a/b", false}}) {
    EXPECT_EQ(IsJsoncPath(c.path), c.jsonc) << c.path;
  }
}

}  // namespace
}  // namespace korvex::agent
