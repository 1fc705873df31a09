/*
 * Checks the Agent error table from outside: each code maps to its code text and fixed message
 * with the service's own text discarded, a code is still found beneath a wrapper, validation
 * details survive only where the code allows them and the rule is well formed, and errors without
 * any code fall back to WRITE_FAILED.
 */
#include "app/agent_errors.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/modelconfig/validation_error.h"

namespace korvex::app {
namespace {

using agent::ErrorCode;

TEST(AgentErrorsTest, EveryCodeHasItsFixedMessage) {
  // Each message here must match FixedMessage word for word; every error is built with other text
  // to show that text never reaches the client.
  const std::vector<std::pair<ErrorCode, std::string>> table = {
      {ErrorCode::kInvalidParams, "invalid Agent parameters"},
      {ErrorCode::kAgentNotFound, "selected Agent was not found"},
      {ErrorCode::kConfigInvalid, "Agent configuration is invalid"},
      {ErrorCode::kConfigNotWritable, "Agent configuration is not writable"},
      {ErrorCode::kPreviewStale, "Agent preview is stale"},
      {ErrorCode::kBackupFailed, "Agent configuration backup failed"},
      {ErrorCode::kWriteFailed, "Agent configuration write failed"},
      {ErrorCode::kRollbackFailed, "Agent configuration rollback failed"},
      {ErrorCode::kOperationTimeout, "Agent operation timed out"},
      {ErrorCode::kAgentOperationBusy, "Another Agent operation is in progress"},
      {ErrorCode::kModelStateInvalid, "Agent model state is invalid"},
      {ErrorCode::kModelCatalogStale, "Agent model catalog is stale"},
      {ErrorCode::kModelConfigInvalid, "Agent model configuration is invalid"},
      {ErrorCode::kModelNotAvailable, "A selected model is no longer available"},
      {ErrorCode::kManagedConfigDrift, "Managed Agent configuration drift requires approval"},
      {ErrorCode::kCodexAuthUnsupported, "Codex authentication policy is unsupported"},
      {ErrorCode::kAgentNotManaged, "Agent is not managed by VelmorantRouter"},
  };
  for (const auto& [code, message] : table) {
    protocol::Error got = MapAgentError(agent::OperationError(code, "the service's own text"));
    EXPECT_EQ(got.code, agent::CodeText(code));
    EXPECT_EQ(got.message, message);
    EXPECT_FALSE(got.details.has_value());
  }
  // Wrapping with Error::Wrap must not hide the code further down the chain.
  protocol::Error stale =
      MapAgentError(Error::Wrap("step", agent::OperationError(ErrorCode::kPreviewStale,
                                                              "Agent configuration changed after preview")));
  EXPECT_EQ(stale.code, "PREVIEW_STALE");
  EXPECT_EQ(stale.message, "Agent preview is stale");
}

TEST(AgentErrorsTest, ValidationDetailsAndTheDefault) {
  const Error verr = modelconfig::MakeValidationError("/claude/context_window", "positive_integer");
  // The same details are expected whether the validation error is the cause of a
  // MODEL_CONFIG_INVALID operation error or stands alone, where the code comes from the fallback.
  for (const Error& err : {agent::OperationErrorWithCause(ErrorCode::kModelConfigInvalid, "x", verr), verr}) {
    protocol::Error got = MapAgentError(err);
    EXPECT_EQ(got.code, "MODEL_CONFIG_INVALID");
    EXPECT_EQ(got.message, "Agent model configuration is invalid");
    ASSERT_TRUE(got.details.has_value());
    EXPECT_EQ(got.details->path, "/claude/context_window");
    EXPECT_EQ(got.details->rule, "positive_integer");
  }
  // Details are kept only for the codes that may carry them.
  protocol::Error write = MapAgentError(agent::OperationErrorWithCause(ErrorCode::kWriteFailed, "x", verr));
  EXPECT_EQ(write.code, "WRITE_FAILED");
  EXPECT_FALSE(write.details.has_value());
  // An invalid rule is dropped.
  protocol::Error bounded = MapAgentError(modelconfig::MakeValidationError("/a", "Bad-Rule"));
  EXPECT_FALSE(bounded.details.has_value());
  // An error with no code and a default-constructed Error both take the generic path with no
  // details.
  for (const Error& err : {Error::New("lock agent-operation.lock: I/O error"), Error()}) {
    protocol::Error got = MapAgentError(err);
    EXPECT_EQ(got.code, "WRITE_FAILED");
    EXPECT_EQ(got.message, "Agent operation failed");
    EXPECT_FALSE(got.details.has_value());
  }
}

}  // namespace
}  // namespace korvex::app
