#include "agent/plan/distinct_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/plan/plan_fixture_for_tests.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

namespace fs = std::filesystem;

constexpr AgentPlan kClaude{Kind::kClaude, ConfigMode::kMerge};
constexpr AgentPlan kOpenCode{Kind::kOpenCode, ConfigMode::kMerge};
constexpr AgentPlan kCodex{Kind::kCodex, ConfigMode::kMerge};

constexpr const char* kSameFile = "two planned Agent files are one file";
constexpr const char* kStateFile = "a planned Agent file is a manager state file";

class DistinctFilesTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Put(".claude/settings.json", R"({"theme":"dark"})");
    Put(".codex/config.toml", "x = 1\n");
    Put(".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"old"})");
  }

  // Hard links stand for any second name of a file (they are what Windows
  // users make too); false where the file system has none.
  static bool Link(const std::string& existing, const std::string& name) {
    std::error_code ec;
    fs::create_directories(fs::path(name).parent_path(), ec);
    fs::create_hard_link(existing, name, ec);
    return !ec;
  }

  // The plan is made (null message) or refused with CONFIG_INVALID and the message.
  void ExpectPlan(const std::vector<AgentPlan>& plans, const char* message) {
    Result<WritePlan> plan = Plan(plans);
    if (message == nullptr) {
      EXPECT_TRUE(plan.ok()) << plan.error().Message();
      return;
    }
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(CodeOf(plan.error()), ErrorCode::kConfigInvalid);
    EXPECT_EQ(plan.error().Message(), message);
  }

  static PlannedFile File(Kind agent, const std::string& source, const std::string& target) {
    PlannedFile f;
    f.agent = agent;
    f.source_path = source;
    f.target_path = target;
    return f;
  }
};

TEST_F(DistinctFilesTest, TwoAgentsOnOneFileAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string opencode_config;
    std::vector<AgentPlan> plans;
    const char* message;  // null: the plan is made
  };
  std::vector<Case> cases = {
      {"OpenCode on Claude Code's settings", Claude(), {kClaude, kOpenCode}, kSameFile},
      {"the same path spelled otherwise", Home(".codex") + "/../.claude//settings.json", {kClaude, kOpenCode},
       kSameFile},
      {"OpenCode on Codex's auth.json", CodexAuth(), {kOpenCode, kCodex}, kSameFile},
      {"all three with one shared file", CodexAuth(), {kClaude, kOpenCode, kCodex}, kSameFile},
      {"the shared file with one of its agents alone", Claude(), {kOpenCode}, nullptr},
      {"the other agent alone", Claude(), {kClaude}, nullptr},
      {"files of their own", OpenCode(), {kClaude, kOpenCode, kCodex}, nullptr},
  };
  if (platform::kWindows) {
    cases.push_back({"a name that differs in case only", Home(".CLAUDE/Settings.JSON"), {kClaude, kOpenCode},
                     kSameFile});
    cases.push_back({"a name with trailing dots", CodexAuth() + "..", {kOpenCode, kCodex}, kSameFile});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["OPENCODE_CONFIG"] = c.opencode_config;
    const std::string before = testing::TempDir::Get(Claude()) + testing::TempDir::Get(CodexAuth());
    ExpectPlan(c.plans, c.message);
    EXPECT_EQ(testing::TempDir::Get(Claude()) + testing::TempDir::Get(CodexAuth()), before);
  }
}

TEST_F(DistinctFilesTest, OneFileUnderTwoNamesIsOneFile) {
  const std::string second = Home("elsewhere/opencode.json");
  if (!Link(Claude(), second)) GTEST_SKIP() << "no hard links here";
  env_["OPENCODE_CONFIG"] = second;
  Result<WritePlan> plan = Plan({kClaude, kOpenCode});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), kSameFile);
  EXPECT_TRUE(Plan({kOpenCode}).ok());
  if (!platform::kWindows) {
    const std::string link = Home("elsewhere/link.json");
    fs::create_symlink(CodexAuth(), link);
    env_["OPENCODE_CONFIG"] = link;
    plan = Plan({kOpenCode, kCodex});
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Message(), kSameFile);
  }
}

// A file still to be made is one file with another when both lead below
// one existing folder under one name, however the path was spelled.
TEST_F(DistinctFilesTest, AFileStillToBeMadeIsComparedWhereItLeads) {
  fs::remove(fs::u8path(Claude()));
  struct Case {
    const char* name;
    std::string opencode_config;
    std::vector<AgentPlan> plans;
    const char* message;  // null: the plan is made
  };
  std::vector<Case> cases;
  if (platform::kWindows) {
    for (const char* prefix : {R"(\\?\)", R"(\\.\)"}) {
      cases.push_back({prefix, prefix + Claude(), {kClaude, kOpenCode}, kSameFile});
      cases.push_back({"a state file", prefix + service_->StatePath(kJournalName), {kOpenCode}, kStateFile});
    }
    // Folders still to be made, spelled with the dots and spaces that
    // Windows drops from the end of every element.
    fs::remove_all(fs::u8path(Home(".claude")));
    fs::remove_all(fs::u8path(Home(".codex")));
    cases.push_back({"a missing folder with a dot", Home(".claude./settings.json"), {kClaude, kOpenCode}, kSameFile});
    cases.push_back(
        {"a missing folder with dots and spaces", Home(".codex . ./auth.json"), {kOpenCode, kCodex}, kSameFile});
    cases.push_back({"the state folder with a dot and a space",
                     service_->StatePath("") + ". \\" + kLastAppliedName, {kOpenCode}, kStateFile});
    cases.push_back({"a dot inside a folder's name", Home(".claude.x/settings.json"), {kClaude, kOpenCode}, nullptr});
  } else {
    // Claude Code's folder is a link into a dotfiles folder.
    fs::remove_all(fs::u8path(Home(".claude")));
    fs::create_directories(fs::u8path(Home("dot/claude")));
    fs::create_symlink("dot/claude", fs::u8path(Home(".claude")));
    fs::create_symlink("l2", fs::u8path(Home("l1")));
    fs::create_symlink(Claude(), fs::u8path(Home("l2")));
    fs::create_symlink(service_->StatePath(""), fs::u8path(Home("state-link")));
    cases = {
        {"the link's target folder", Home("dot/claude/settings.json"), {kClaude, kOpenCode}, kSameFile},
        {"a dangling chain of links", Home("l1"), {kClaude, kOpenCode}, kSameFile},
        {"another name in Claude Code's folder", Home("dot/claude/opencode.json"), {kClaude, kOpenCode}, nullptr},
        {"the record through a linked folder", Home(std::string("state-link/") + kLastAppliedName), {kOpenCode}, kStateFile},
        {"the journal through a linked folder", Home(std::string("state-link/") + kJournalName), {kOpenCode}, kStateFile},
    };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["OPENCODE_CONFIG"] = c.opencode_config;
    ExpectPlan(c.plans, c.message);
  }
  // Claude Code and Codex in one folder write files of their own.
  env_.erase("OPENCODE_CONFIG");
  env_["CLAUDE_CONFIG_DIR"] = Home(".codex");
  env_["CODEX_HOME"] = Home(".codex");
  ExpectPlan({kClaude, kOpenCode, kCodex}, nullptr);
}

TEST_F(DistinctFilesTest, AnAgentFileIsNeverAManagerStateFile) {
  // The record and the journal do not exist yet (planned by their path);
  // the key file exists and reads as a JSON object (planned by its file).
  for (const char* name : {kLastAppliedName, kJournalName, kSigningKeyName}) {
    SCOPED_TRACE(name);
    env_["OPENCODE_CONFIG"] = service_->StatePath(name);
    Result<WritePlan> plan = Plan({kOpenCode});
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(CodeOf(plan.error()), ErrorCode::kConfigInvalid);
    EXPECT_EQ(plan.error().Message(), kStateFile);
  }
}

// The rule on hand-made plans: files of one agent need distinct targets
// only, so that a file may be read for one step and removed by another;
// files of two agents share nothing.
TEST_F(DistinctFilesTest, WhichPairsMayShareAFile) {
  const std::string a = Home("a.json");
  const std::string b = Home("b.json");
  const std::string c = Home("c.json");
  struct Case {
    const char* name;
    std::vector<PlannedFile> files;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"distinct files", {File(Kind::kClaude, a, a), File(Kind::kOpenCode, b, c)}, false},
      {"one agent reads what it also removes",
       {File(Kind::kOpenCode, a, b), File(Kind::kOpenCode, a, a)}, false},
      {"one agent writes one target twice", {File(Kind::kCodex, a, a), File(Kind::kCodex, b, a)}, true},
      {"another agent writes a migration's source", {File(Kind::kOpenCode, a, b), File(Kind::kClaude, a, a)}, true},
      {"another agent writes a migration's target", {File(Kind::kOpenCode, a, b), File(Kind::kClaude, b, b)}, true},
      {"two migrations from one source", {File(Kind::kOpenCode, a, b), File(Kind::kClaude, a, c)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckDistinctFiles(*service_, c.files);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Message();
    if (err) {
      EXPECT_EQ(CodeOf(err), ErrorCode::kConfigInvalid);
    }
  }
}

}  // namespace
}  // namespace korvex::agent
