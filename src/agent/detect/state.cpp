/*
 * Sorts file reasons into those that block a write and those that make a file unusable, and folds
 * the reasons of an agent's files into its recovery summary. syntax_invalid makes a file unusable
 * without blocking; oversized, unreadable and non_regular do both.
 */
#include "agent/detect/state.h"

#include <algorithm>

namespace korvex::agent {

bool BlockingReason(std::string_view reason) {
  return reason == kReasonUnreadable || reason == kReasonLinked || reason == kReasonNonRegular ||
         reason == kReasonNotWritable || reason == kReasonParentUnavailable || reason == kReasonOversized ||
         reason == kReasonUnsupportedStructure;
}

bool InvalidMakingReason(std::string_view reason) {
  return reason == kReasonOversized || reason == kReasonUnreadable || reason == kReasonNonRegular ||
         reason == kReasonSyntaxInvalid;
}

void RecoveryFileState::AddReason(std::string_view reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.emplace_back(reason);
}

bool RecoveryFileState::HasBlockingReason() const {
  return std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) { return BlockingReason(r); });
}

bool RecoveryFileState::HasInvalidMakingReason() const {
  return std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) { return InvalidMakingReason(r); });
}

void FinalizeRecovery(AgentState& state) {
  RecoveryFileState all;
  for (const RecoveryFileState& file : state.recovery.files) {
    for (const std::string& reason : file.reasons) all.AddReason(reason);
  }
  state.recovery.reasons = std::move(all.reasons);
  // Eligible only when syntax_invalid is the single reason: two files each reporting
  // syntax_invalid merge into one reason and qualify, while one more reason such as linked, or no
  // files at all, does not.
  state.recovery.eligible = state.recovery.reasons.size() == 1 && state.recovery.reasons[0] == kReasonSyntaxInvalid;
}

}  // namespace korvex::agent
