/*
 * Table-driven tests of agent selection, mode plans, rebuild approvals and display names, plus the
 * deadline and random-identifier helpers. Each refusal case checks the exact message, and the
 * selection cases also check the INVALID_PARAMS code. Cases deliberately include duplicates, wrong
 * capitalization and unknown names, since the normalizers must sort, deduplicate and match text
 * exactly.
 */
#include "agent/core/kinds.h"

#include <gtest/gtest.h>

#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"

namespace korvex::agent {
namespace {

using Strings = std::vector<std::string>;

// Duplicates collapse and any input order comes out claude, opencode, codex. Capitalized or
// unknown names are refused.
TEST(SelectionTest, DistinctKindsInFixedOrderOrCodedRefusal) {
  struct Case {
    Strings in;
    std::vector<Kind> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"claude", "codex", "claude"}, {Kind::kClaude, Kind::kCodex}, ""},
      {{"codex", "opencode", "claude"}, {Kind::kClaude, Kind::kOpenCode, Kind::kCodex}, ""},
      {{}, {}, "at least one Agent must be selected"},
      {{"Claude"}, {}, "unsupported Agent selection"},
      {{"claude", "cursor"}, {}, "unsupported Agent selection"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Kind>> got = NormalizeSelection(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(CodeOf(got.error()), ErrorCode::kInvalidParams);
    }
  }
}

// The mode map must cover exactly the distinct selected kinds. A duplicate in the selection still
// matches a two-entry map, while a missing, extra, unknown or capitalized mode is refused.
TEST(SelectionTest, ModesMustMatchTheSelectionExactly) {
  const std::string mismatch = "Agent modes must exactly match selected Agents";
  struct Case {
    Strings kinds;
    std::map<std::string, std::string> modes;
    std::vector<AgentPlan> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"codex", "claude"}, {}, {{Kind::kClaude, ConfigMode::kMerge}, {Kind::kCodex, ConfigMode::kMerge}}, ""},
      {{"codex", "claude", "codex"},
       {{"claude", "rebuild"}, {"codex", "merge"}},
       {{Kind::kClaude, ConfigMode::kRebuild}, {Kind::kCodex, ConfigMode::kMerge}},
       ""},
      {{"claude", "codex"}, {{"claude", "rebuild"}}, {}, mismatch},
      {{"claude"}, {{"claude", "replace"}}, {}, mismatch},
      {{"claude"}, {{"claude", "Merge"}}, {}, mismatch},
      {{"claude"}, {{"codex", "merge"}}, {}, mismatch},
      {{"Claude"}, {{"claude", "merge"}}, {}, "unsupported Agent selection"},
  };
  for (const Case& c : cases) {
    Result<std::vector<AgentPlan>> got = NormalizeAgentPlans(c.kinds, c.modes);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Only rebuild plans need approval, and approvals must list each of them exactly once. An empty
// list passes only when no plan rebuilds.
TEST(SelectionTest, RebuildApprovalsNameExactlyTheRebuildPlans) {
  const std::vector<AgentPlan> mixed = {{Kind::kClaude, ConfigMode::kRebuild}, {Kind::kCodex, ConfigMode::kMerge}};
  const std::vector<AgentPlan> merge_only = {{Kind::kClaude, ConfigMode::kMerge}};
  const std::vector<AgentPlan> two = {{Kind::kClaude, ConfigMode::kRebuild}, {Kind::kCodex, ConfigMode::kRebuild}};
  struct Case {
    const std::vector<AgentPlan>* plans;
    Strings approvals;
    bool ok;
  };
  const std::vector<Case> cases = {
      {&mixed, {"claude"}, true},          {&mixed, {"claude", "claude"}, false}, {&mixed, {"codex"}, false},
      {&mixed, {}, false},                 {&merge_only, {}, true},               {&merge_only, {"claude"}, false},
      {&two, {"codex", "claude"}, true},   {&two, {"claude"}, false},             {&mixed, {"Claude"}, false},
  };
  for (const Case& c : cases) {
    Error err = ValidateRebuildApproval(*c.plans, c.approvals);
    // An Error converts to true when set, so `!err` means the approval was accepted.
    EXPECT_EQ(!err, c.ok) << ::testing::PrintToString(c.approvals);
    if (err) {
      EXPECT_EQ(err.Message(), "rebuild approval must exactly match rebuild Agents");
    }
  }
}

// Unknown text shows unchanged and codex falls to its own model section.
TEST(SelectionTest, NamesAndSections) {
  EXPECT_EQ(AgentName("claude"), "Claude Code");
  EXPECT_EQ(AgentName("opencode"), "opencode");
  EXPECT_EQ(AgentName("codex"), "Codex");
  EXPECT_EQ(AgentName("other"), "other");
  EXPECT_EQ(ModelAgent(Kind::kOpenCode), "opencode");
  EXPECT_EQ(ModelAgent(Kind::kCodex), "codex");
}

TEST(CheckpointTest, DeadlineAndRandomIdentifiers) {
  // A null context and a background context both yield no error.
  EXPECT_FALSE(ContextError(nullptr));
  EXPECT_FALSE(ContextError(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling makes the context done, which is enough to get the timeout error without any
  // deadline.
  cancel();
  Error err = ContextError(ctx);
  EXPECT_EQ(CodeOf(err), ErrorCode::kOperationTimeout);
  EXPECT_EQ(err.Message(), "Agent operation deadline exceeded");
  Result<std::string> a = RandomID();
  Result<std::string> b = RandomID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two identifiers differing is a spot check of randomness, not a guarantee.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace korvex::agent
