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

json::Fields RecoveryFileState::JsonFields() {
  return {
      json::Field<&RecoveryFileState::role>("role"),
      json::Field<&RecoveryFileState::path>("path"),
      json::Field<&RecoveryFileState::format>("format"),
      json::Field<&RecoveryFileState::exists>("exists"),
      json::Field<&RecoveryFileState::reasons>("reasons", json::kOmitEmpty),
  };
}

json::Fields RecoveryState::JsonFields() {
  return {
      json::Field<&RecoveryState::eligible>("eligible"),
      json::Field<&RecoveryState::reasons>("reasons", json::kOmitEmpty),
      json::Field<&RecoveryState::files>("files"),
  };
}

json::Fields CleanupState::JsonFields() {
  return {
      json::Field<&CleanupState::managed>("managed"),
      json::Field<&CleanupState::available>("available"),
      json::Field<&CleanupState::reason>("reason", json::kOmitEmpty),
  };
}

json::Fields AgentState::JsonFields() {
  return {
      json::Field<&AgentState::agent>("agent"),
      json::Field<&AgentState::name>("name"),
      json::Field<&AgentState::detected>("detected"),
      json::Field<&AgentState::command>("command"),
      json::Field<&AgentState::path>("path"),
      json::Field<&AgentState::auth_path>("auth_path", json::kOmitEmpty),
      json::Field<&AgentState::format>("format"),
      json::Field<&AgentState::exists>("exists"),
      json::Field<&AgentState::writable>("writable"),
      json::Field<&AgentState::configured>("configured"),
      json::Field<&AgentState::invalid>("invalid"),
      json::Field<&AgentState::migratable>("migratable", json::kOmitEmpty),
      json::Field<&AgentState::recovery>("recovery"),
      json::Field<&AgentState::cleanup>("cleanup"),
  };
}

void FinalizeRecovery(AgentState& state) {
  RecoveryFileState all;
  for (const RecoveryFileState& file : state.recovery.files) {
    for (const std::string& reason : file.reasons) all.AddReason(reason);
  }
  state.recovery.reasons = std::move(all.reasons);
  state.recovery.eligible = state.recovery.reasons.size() == 1 && state.recovery.reasons[0] == kReasonSyntaxInvalid;
}

}  // namespace korvex::agent
