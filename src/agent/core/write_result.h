// The outcome of an Agent write or cleanup write: per agent whether it
// succeeded, what changed, which backups were made and, after a failure,
// what the rollback copied and restored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"

namespace korvex::agent {

// The warning is copied into every WriteResult by its default member initializer.
inline constexpr const char* kWriteWarning =
    "Backups are sensitive recovery artifacts and may contain a previous API key";

// One file touched by a write, a rollback or a state backup.
struct FileWriteStatus {
  std::string path;
  std::string operation;  // "create", "replace", "delete"; "backup" in a state backup
  // The field is marked kOmitEmpty, as are rollback_backup_path and restored, unlike path,
  // operation and replaced.
  std::string backup_path;
  std::string rollback_backup_path;
  // replaced and restored both start false.
  bool replaced = false;
  bool restored = false;
  static json::Fields JsonFields() {
    return {
        json::Field<&FileWriteStatus::path>("path"),
        json::Field<&FileWriteStatus::operation>("operation"),
        json::Field<&FileWriteStatus::backup_path>("backup_path", json::kOmitEmpty),
        json::Field<&FileWriteStatus::rollback_backup_path>("rollback_backup_path", json::kOmitEmpty),
        json::Field<&FileWriteStatus::replaced>("replaced"),
        json::Field<&FileWriteStatus::restored>("restored", json::kOmitEmpty),
    };
  }
};

// The per-agent outcome. success starts false, and error_code is marked kOmitEmpty.
struct AgentWriteStatus {
  std::string agent;
  bool success = false;
  std::vector<FileWriteStatus> files;
  std::vector<std::string> changed;
  std::vector<std::string> backups;
  std::vector<std::string> rollback_backups;
  bool rolled_back = false;
  std::string error_code;
  static json::Fields JsonFields() {
    return {
        json::Field<&AgentWriteStatus::agent>("agent"),
        json::Field<&AgentWriteStatus::success>("success"),
        json::Field<&AgentWriteStatus::files>("files"),
        json::Field<&AgentWriteStatus::changed>("changed", json::kOmitEmpty),
        json::Field<&AgentWriteStatus::backups>("backups", json::kOmitEmpty),
        json::Field<&AgentWriteStatus::rollback_backups>("rollback_backups", json::kOmitEmpty),
        json::Field<&AgentWriteStatus::rolled_back>("rolled_back", json::kOmitEmpty),
        json::Field<&AgentWriteStatus::error_code>("error_code", json::kOmitEmpty),
    };
  }
};

// The top-level result of one transaction, in which agents holds one entry per agent written.
struct WriteResult {
  std::string transaction_id;
  std::vector<AgentWriteStatus> agents;
  // sensitive_files defaults to true and warning to kWriteWarning, so both are set unless a caller
  // changes them.
  bool sensitive_files = true;
  std::string warning = kWriteWarning;
  // state_change and state_backup stay unset unless the operation records them, and are marked
  // kOmitEmpty.
  std::optional<FileWriteStatus> state_change;
  std::optional<FileWriteStatus> state_backup;
  static json::Fields JsonFields() {
    return {
        json::Field<&WriteResult::transaction_id>("transaction_id"),
        json::Field<&WriteResult::agents>("agents"),
        json::Field<&WriteResult::sensitive_files>("sensitive_files"),
        json::Field<&WriteResult::warning>("warning"),
        json::Field<&WriteResult::state_change>("state_change", json::kOmitEmpty),
        json::Field<&WriteResult::state_backup>("state_backup", json::kOmitEmpty),
    };
  }
};

}  // namespace korvex::agent
