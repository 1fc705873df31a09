/*
 * Checks three things: a code survives wrapping, errors without a code report kNone, and an outer
 * code wins while a wrapped ValidationError stays reachable.
 */
#include "agent/core/operation_error.h"

#include <gtest/gtest.h>

#include "agent/modelconfig/validation_error.h"

namespace korvex::agent {
namespace {

TEST(OperationErrorTest, MessageAloneAndCodeFoundThroughWrapping) {
  Error err = OperationError(ErrorCode::kAgentOperationBusy, "Another Agent operation is in progress");
  EXPECT_EQ(err.Message(), "Another Agent operation is in progress");
  EXPECT_EQ(CodeOf(err), ErrorCode::kAgentOperationBusy);
  // Error::Wrap adds a step message yet keeps the payload findable.
  EXPECT_EQ(CodeOf(Error::Wrap("step", err)), ErrorCode::kAgentOperationBusy);
  EXPECT_EQ(CodeOf(Error::New("plain")), ErrorCode::kNone);
  EXPECT_EQ(CodeOf(Error()), ErrorCode::kNone);
  EXPECT_EQ(CodeText(ErrorCode::kAgentOperationBusy), "AGENT_OPERATION_BUSY");
}

TEST(OperationErrorTest, FirstCodeInChainWinsAndCauseStaysReachable) {
  Error cause = modelconfig::MakeValidationError("/claude/context_window", "positive_integer");
  Error inner = OperationErrorWithCause(ErrorCode::kModelConfigInvalid, "invalid document", cause);
  Error outer = OperationErrorWithCause(ErrorCode::kWriteFailed, "render failed", inner);
  // Two coded errors are chained here; the outer kWriteFailed is found first and hides
  // kModelConfigInvalid.
  EXPECT_EQ(CodeOf(outer), ErrorCode::kWriteFailed);
  // The validation cause sits two links down and is still found through the outer error.
  const auto* verr = modelconfig::AsValidationError(outer);
  ASSERT_NE(verr, nullptr);
  EXPECT_EQ(verr->path, "/claude/context_window");
}

}  // namespace
}  // namespace korvex::agent
