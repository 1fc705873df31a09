// The protocol records of the agent.* methods, the checks of their
// parameters, and the copying of the Agent service's results into them.
// Pure: no file, network or lock. Failed checks are INVALID_PARAMS with
// the fixed message of the check.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/write_result.h"
#include "base/result.h"
#include "json/schema.h"
#include "protocol/records.h"

namespace korvex::app {

// --- Parameter records ---

struct AgentConfigParams {  // agent.render, agent.preview
  // Raw names in request order; ValidateAgentConfig turns them into kinds through AgentKinds.
  std::vector<std::string> agents;
  // DecodeAgentConfigParams accepts any strings here, so AgentModes must be called separately; it
  // treats nullopt and an empty object alike.
  std::optional<std::map<std::string, std::string>> modes;
  // Refused when empty or only whitespace, but kept untrimmed.
  std::string catalog_token;
  // Raw member text. ValidateAgentConfig trims it and needs a leading '{', at most
  // kMaxModelConfigBytes bytes and a passing json::Validate, so [], null, a string or a missing
  // member are all refused with one message.
  json::RawValue model_config;
  // Wire names of the members. The strict decoder refuses unknown and repeated members with
  // "invalid method parameters" before any check in this header runs.
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentConfigParams::agents>("agents"),
        json::Field<&AgentConfigParams::modes>("modes"),
        json::Field<&AgentConfigParams::catalog_token>("catalog_token"),
        json::Field<&AgentConfigParams::model_config>("model_config"),
    };
  }
};

// protocol::DecodeParams alone does not require catalog_token, model_config or revision_token, so
// the checks in this header must be applied to its members separately.
struct AgentWriteParams {  // agent.write
  std::vector<std::string> agents;
  std::optional<std::map<std::string, std::string>> modes;
  // Absent stays nullopt; ApprovedAgents gives no kinds for both absent and [].
  std::optional<std::vector<std::string>> approve_rebuild;
  std::string catalog_token;
  json::RawValue model_config;
  // Decoded as a plain string; nothing in this header checks it.
  std::string revision_token;
  // Missing or null is absent; the handler refuses absence.
  std::optional<bool> approve_managed_overwrite;
  // Follows the same rule as approve_managed_overwrite, and an explicit false is kept as a present
  // false, distinct from absent.
  std::optional<bool> approve_codex_auth_change;
  std::string api_key;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentWriteParams::agents>("agents"),
        json::Field<&AgentWriteParams::modes>("modes"),
        json::Field<&AgentWriteParams::approve_rebuild>("approve_rebuild"),
        json::Field<&AgentWriteParams::catalog_token>("catalog_token"),
        json::Field<&AgentWriteParams::model_config>("model_config"),
        json::Field<&AgentWriteParams::revision_token>("revision_token"),
        json::Field<&AgentWriteParams::approve_managed_overwrite>("approve_managed_overwrite"),
        json::Field<&AgentWriteParams::approve_codex_auth_change>("approve_codex_auth_change"),
        json::Field<&AgentWriteParams::api_key>("api_key"),
    };
  }
};

// CleanupAgentKind reads agent with the exact, case-sensitive spelling, so "Claude" is refused.
struct AgentCleanupParams {  // agent.cleanup.preview
  std::string agent;
  static json::Fields JsonFields() { return {json::Field<&AgentCleanupParams::agent>("agent")}; }
};

struct AgentCleanupWriteParams {  // agent.cleanup.write
  std::string agent;
  std::string revision_token;
  // As in AgentWriteParams, a missing or null member leaves this nullopt.
  std::optional<bool> approve_managed_overwrite;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentCleanupWriteParams::agent>("agent"),
        json::Field<&AgentCleanupWriteParams::revision_token>("revision_token"),
        json::Field<&AgentCleanupWriteParams::approve_managed_overwrite>("approve_managed_overwrite"),
    };
  }
};

struct AgentModelsParams {  // agent.models
  // CheckOwner accepts only the exact spellings "cli" and "desktop", so "Desktop" is refused.
  protocol::RouterOwner owner;
  std::vector<std::string> agents;
  std::string api_key;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentModelsParams::owner>("owner"),
        json::Field<&AgentModelsParams::agents>("agents"),
        json::Field<&AgentModelsParams::api_key>("api_key"),
    };
  }
};

// --- Checks ---

// An INVALID_PARAMS error with message.
protocol::Error InvalidParams(std::string message);

// 2'097'152 bytes is 2 × 1024 × 1024. It is measured on the trimmed text, so a document of exactly
// this size passes and one byte more fails.
inline constexpr std::size_t kMaxModelConfigBytes = 2'097'152;

// At least one entry, each exactly a known agent (tested first), none twice;
// the request's order is kept.
std::optional<protocol::Error> AgentKinds(const std::vector<std::string>& agents, std::vector<agent::Kind>& out);
// Absent or {} gives no table; each key a known agent and each value
// exactly "merge" or "rebuild" ("unsupported Agent mode").
std::optional<protocol::Error> AgentModes(const std::optional<std::map<std::string, std::string>>& modes,
                                          std::map<agent::Kind, agent::ConfigMode>& out);
// AgentKinds, then "catalog_token is required" and "model_config must be a
// bounded JSON object"; out gets the kinds.
std::optional<protocol::Error> ValidateAgentConfig(const std::vector<std::string>& agents,
                                                   std::string_view catalog_token, std::string_view model_config,
                                                   std::vector<agent::Kind>& out);
// DecodeParams into AgentConfigParams, then ValidateAgentConfig.
std::optional<protocol::Error> DecodeAgentConfigParams(std::string_view raw, AgentConfigParams& params,
                                                       std::vector<agent::Kind>& kinds);
// Absent or empty gives none; each a known agent, none twice ("invalid
// rebuild approval").
std::optional<protocol::Error> ApprovedAgents(const std::optional<std::vector<std::string>>& approvals,
                                              std::vector<agent::Kind>& out);
// Exactly one known agent ("unsupported Agent cleanup selection").
std::optional<protocol::Error> CleanupAgentKind(std::string_view agent, agent::Kind& out);
// "cli" or "desktop" ("owner must be cli or desktop").
std::optional<protocol::Error> CheckOwner(std::string_view owner);

// The router base URL with the path "/v1" and one trailing "/" removed;
// query and fragment kept. A parse failure is returned as it comes.
Result<std::string> AgentAPIURL(std::string_view router_base_url);

// --- Result records ---

struct AgentFileEffect {
  // MapWrite fills only path, role, format and operation, so in its state effects every member
  // marked as omitted here drops out.
  std::string agent;  // omitted when empty
  std::string mode;   // omitted when empty
  std::string path;
  std::string role;
  std::string format;
  std::string operation;
  std::string backup_path;             // omitted when empty
  bool backup_required = false;        // omitted when false
  std::string backup_pattern;          // omitted when empty
  bool backup_sensitive = false;       // omitted when false
  std::vector<std::string> preserves;  // omitted when empty
  std::string warning;                 // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentFileEffect::agent>("agent", json::kOmitEmpty),
        json::Field<&AgentFileEffect::mode>("mode", json::kOmitEmpty),
        json::Field<&AgentFileEffect::path>("path"),
        json::Field<&AgentFileEffect::role>("role"),
        json::Field<&AgentFileEffect::format>("format"),
        json::Field<&AgentFileEffect::operation>("operation"),
        json::Field<&AgentFileEffect::backup_path>("backup_path", json::kOmitEmpty),
        json::Field<&AgentFileEffect::backup_required>("backup_required", json::kOmitEmpty),
        json::Field<&AgentFileEffect::backup_pattern>("backup_pattern", json::kOmitEmpty),
        json::Field<&AgentFileEffect::backup_sensitive>("backup_sensitive", json::kOmitEmpty),
        json::Field<&AgentFileEffect::preserves>("preserves", json::kOmitEmpty),
        json::Field<&AgentFileEffect::warning>("warning", json::kOmitEmpty),
    };
  }
};

struct AgentRecoveryFileState {
  std::string role;
  std::string path;
  std::string format;
  // Always written, even when false; only reasons may be dropped.
  bool exists = false;
  std::vector<std::string> reasons;  // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentRecoveryFileState::role>("role"),
        json::Field<&AgentRecoveryFileState::path>("path"),
        json::Field<&AgentRecoveryFileState::format>("format"),
        json::Field<&AgentRecoveryFileState::exists>("exists"),
        json::Field<&AgentRecoveryFileState::reasons>("reasons", json::kOmitEmpty),
    };
  }
};

struct AgentRecoveryState {
  bool eligible = false;
  std::vector<std::string> reasons;  // omitted when empty
  // null when the state has no recovery file.
  std::optional<std::vector<AgentRecoveryFileState>> files;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentRecoveryState::eligible>("eligible"),
        json::Field<&AgentRecoveryState::reasons>("reasons", json::kOmitEmpty),
        json::Field<&AgentRecoveryState::files>("files"),
    };
  }
};

struct AgentCleanupState {
  // Both flags are always written; only reason may be dropped.
  bool managed = false;
  bool available = false;
  std::string reason;  // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentCleanupState::managed>("managed"),
        json::Field<&AgentCleanupState::available>("available"),
        json::Field<&AgentCleanupState::reason>("reason", json::kOmitEmpty),
    };
  }
};

struct AgentState {
  std::string agent;
  std::string name;
  bool detected = false;
  std::string command;
  std::string path;
  std::string auth_path;  // omitted when empty
  std::string format;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;  // omitted when false
  // Nested records are always written, even at their defaults.
  AgentRecoveryState recovery;
  AgentCleanupState cleanup;
  static json::Fields JsonFields() {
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
};

struct AgentDetectResult {
  // Written as [] when empty, since only kOmitEmpty members are dropped.
  std::vector<AgentState> agents;
  static json::Fields JsonFields() { return {json::Field<&AgentDetectResult::agents>("agents")}; }
};

struct AgentModelsExisting {
  // A default RawValue marshals as null, as the models test shows.
  json::RawValue model_config;  // null when absent
  // Without kOmitEmpty, nullopt is written as null and never dropped.
  std::optional<std::map<std::string, std::vector<std::string>>> unavailable_models;  // null when absent
  std::optional<std::vector<std::string>> drifted_agents;                             // null when absent
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentModelsExisting::model_config>("model_config"),
        json::Field<&AgentModelsExisting::unavailable_models>("unavailable_models"),
        json::Field<&AgentModelsExisting::drifted_agents>("drifted_agents"),
    };
  }
};

struct AgentPresetUnavailable {
  // Holds a code such as "MODEL_NOT_AVAILABLE"; models is written as [] when empty.
  protocol::ErrorCode code;
  std::vector<std::string> models;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentPresetUnavailable::code>("code"),
        json::Field<&AgentPresetUnavailable::models>("models"),
    };
  }
};

struct AgentModelsPreset {
  json::RawValue model_config;  // "{}" when the build has no preset
  // std::map writes agents in sorted key order, so "claude" comes before "opencode" whatever the
  // insertion order.
  std::map<std::string, AgentPresetUnavailable> unavailable_agents;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentModelsPreset::model_config>("model_config"),
        json::Field<&AgentModelsPreset::unavailable_agents>("unavailable_agents"),
    };
  }
};

struct AgentModelsResult {
  std::vector<std::string> models;
  std::string catalog_token;
  std::string router_base_url;
  std::string api_base_url;
  AgentModelsExisting existing;
  AgentModelsPreset preset;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentModelsResult::models>("models"),
        json::Field<&AgentModelsResult::catalog_token>("catalog_token"),
        json::Field<&AgentModelsResult::router_base_url>("router_base_url"),
        json::Field<&AgentModelsResult::api_base_url>("api_base_url"),
        json::Field<&AgentModelsResult::existing>("existing"),
        json::Field<&AgentModelsResult::preset>("preset"),
    };
  }
};

struct AgentFragment {
  std::string agent;
  std::string role;
  std::string path;
  std::string format;
  std::string content;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentFragment::agent>("agent"),
        json::Field<&AgentFragment::role>("role"),
        json::Field<&AgentFragment::path>("path"),
        json::Field<&AgentFragment::format>("format"),
        json::Field<&AgentFragment::content>("content"),
    };
  }
};

struct AgentRenderResult {
  // Marshalling fails when this text is not valid JSON, such as "{", and then the whole result
  // fails to encode.
  json::RawValue model_config;
  std::vector<AgentFragment> fragments;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentRenderResult::model_config>("model_config"),
        json::Field<&AgentRenderResult::fragments>("fragments"),
    };
  }
};

struct ManagedCollision {
  std::string agent;
  std::string path;
  std::string type;
  std::string action;
  static json::Fields JsonFields() {
    return {
        json::Field<&ManagedCollision::agent>("agent"),
        json::Field<&ManagedCollision::path>("path"),
        json::Field<&ManagedCollision::type>("type"),
        json::Field<&ManagedCollision::action>("action"),
    };
  }
};

struct AgentPreviewResult {
  std::string revision_token;
  json::RawValue model_config;
  std::vector<AgentFragment> fragments;
  std::vector<AgentFileEffect> files;
  // These members carry no kOmitEmpty and are always written, with the lists as [].
  bool managed_config_drift = false;
  std::vector<std::string> drifted_agents;
  std::vector<ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
  std::optional<AgentFileEffect> state_change;  // omitted when absent
  std::optional<AgentFileEffect> state_backup;  // omitted when absent
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentPreviewResult::revision_token>("revision_token"),
        json::Field<&AgentPreviewResult::model_config>("model_config"),
        json::Field<&AgentPreviewResult::fragments>("fragments"),
        json::Field<&AgentPreviewResult::files>("files"),
        json::Field<&AgentPreviewResult::managed_config_drift>("managed_config_drift"),
        json::Field<&AgentPreviewResult::drifted_agents>("drifted_agents"),
        json::Field<&AgentPreviewResult::managed_collisions>("managed_collisions"),
        json::Field<&AgentPreviewResult::requires_codex_auth_approval>("requires_codex_auth_approval"),
        json::Field<&AgentPreviewResult::state_change>("state_change", json::kOmitEmpty),
        json::Field<&AgentPreviewResult::state_backup>("state_backup", json::kOmitEmpty),
    };
  }
};

struct AgentCleanupPreviewResult {
  std::string revision_token;
  std::string agent;
  std::vector<AgentFileEffect> files;
  // Written as [] when empty.
  std::vector<std::string> removed_paths;
  bool managed_config_drift = false;
  // kOmitEmpty drops both state effects when they are nullopt.
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentCleanupPreviewResult::revision_token>("revision_token"),
        json::Field<&AgentCleanupPreviewResult::agent>("agent"),
        json::Field<&AgentCleanupPreviewResult::files>("files"),
        json::Field<&AgentCleanupPreviewResult::removed_paths>("removed_paths"),
        json::Field<&AgentCleanupPreviewResult::managed_config_drift>("managed_config_drift"),
        json::Field<&AgentCleanupPreviewResult::state_change>("state_change", json::kOmitEmpty),
        json::Field<&AgentCleanupPreviewResult::state_backup>("state_backup", json::kOmitEmpty),
    };
  }
};

struct AgentWriteStatusResult {
  // MapWrite fills these five members by aggregate initialization in declaration order, so
  // reordering them would misplace the copied values.
  std::string agent;
  // Always written, even as false, as the failed entry in the test shows.
  bool success = false;
  std::vector<std::string> changed;  // omitted when empty
  std::vector<std::string> backups;  // omitted when empty
  std::string error_code;            // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentWriteStatusResult::agent>("agent"),
        json::Field<&AgentWriteStatusResult::success>("success"),
        json::Field<&AgentWriteStatusResult::changed>("changed", json::kOmitEmpty),
        json::Field<&AgentWriteStatusResult::backups>("backups", json::kOmitEmpty),
        json::Field<&AgentWriteStatusResult::error_code>("error_code", json::kOmitEmpty),
    };
  }
};

struct AgentWriteResult {
  std::string transaction_id;
  std::vector<AgentWriteStatusResult> agents;
  // MapWrite sets this only when the service result has one; it is omitted otherwise.
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentWriteResult::transaction_id>("transaction_id"),
        json::Field<&AgentWriteResult::agents>("agents"),
        json::Field<&AgentWriteResult::state_change>("state_change", json::kOmitEmpty),
        json::Field<&AgentWriteResult::state_backup>("state_backup", json::kOmitEmpty),
    };
  }
};

// --- Result mapping ---

// Per agent its agent, success, changed, backups and error code; the state
// change and backup as effects with role "state" and format "json".
AgentWriteResult MapWrite(const agent::WriteResult& result);

}  // namespace korvex::app
