// The plan of one Agent write: for every agent file the write would touch,
// what it is now, what will be done to it, how its new content is made,
// whether it is backed up, and what the user must approve. The same
// planning runs for a preview, for the check of a write against its
// preview and for the write itself; the revision token is made from the
// plan, so a write goes ahead only when planning it again gives the same
// token. Planning reads and never writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/revision.h"
#include "agent/core/service.h"
#include "agent/lastapplied/record.h"
#include "agent/modelconfig/token.h"
#include "base/result.h"
#include "json/schema.h"

namespace korvex::agent {

// Operations, roles, formats and scopes of planned files.
inline constexpr std::string_view kPlanCreate = "create";
inline constexpr std::string_view kPlanReplace = "replace";
// Only the source of an OpenCode JSONC migration, and cleanup files.
inline constexpr std::string_view kPlanDelete = "delete";
inline constexpr std::string_view kRoleConfig = "config";
inline constexpr std::string_view kRoleAuth = "auth";
inline constexpr std::string_view kRoleState = "state";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatTOML = "toml";
inline constexpr std::string_view kPlanScopeAgent = "agent";
inline constexpr std::string_view kPlanScopeManagerState = "manager_state";

// The texts shown with planned files.
inline constexpr std::string_view kClaudePreserves = "all non-env top-level fields";
inline constexpr std::string_view kOpenCodePreserveRoot = "all root fields other than provider.korvex-router";
inline constexpr std::string_view kOpenCodePreserveProviders = "all other providers";
inline constexpr std::string_view kCodexPreserves = "unrelated root keys and sections";
inline constexpr std::string_view kOpenCodeInPlaceWarning =
    "OPENCODE_CONFIG JSONC will be normalized to strict JSON in place; comments and formatting will not be "
    "preserved";
inline constexpr std::string_view kOpenCodeJsonInPlaceWarning =
    "opencode.json will be normalized to strict JSON in place; comments and formatting will not be preserved";
inline constexpr std::string_view kOpenCodeMigrationWarning =
    "opencode.jsonc will be migrated to opencode.json; comments and formatting will not be preserved";
inline constexpr std::string_view kCodexAuthWarning =
    "Codex authentication changes to file-backed API-key login and requires separate approval";
inline constexpr std::string_view kRebuildWarning =
    "Rebuild replaces the complete Agent configuration; unrelated settings, comments, and formatting will not be "
    "preserved";

// A managed entry present in an agent file that the last write does not own.
inline constexpr std::string_view kCollisionType = "fixed_managed_path";
inline constexpr std::string_view kCollisionAction = "replace";
struct ManagedCollision {
  std::string agent;
  std::string path;
  std::string type = std::string(kCollisionType);
  std::string action = std::string(kCollisionAction);
  bool operator==(const ManagedCollision&) const = default;
  static json::Fields JsonFields() {
    return {
        json::Field<&ManagedCollision::agent>("agent"),
        json::Field<&ManagedCollision::path>("path"),
        json::Field<&ManagedCollision::type>("type"),
        json::Field<&ManagedCollision::action>("action"),
    };
  }
};

// Makes a planned file's complete new content from the API key bytes. It
// reads the model configuration and router addresses from the service's
// current render input when it runs (the operation keeps that input set
// until it ends); what planning captured (the existing object or bytes,
// the obsolete keys) is bound into it. The result may hold the key: the
// caller zeroes it when done.
using PlannedRender = std::function<Result<std::string>(std::string_view key)>;

// One agent file of a plan, members in the order of the plan's model.
struct PlannedFile {
  Kind agent = Kind::kClaude;  // not meaningful for scope manager_state
  ConfigMode mode = ConfigMode::kMerge;
  std::string format;       // of the content written: "json" or "toml"; a deleted file's own
  std::string source_path;  // the file read now
  std::string target_path;  // the file written; differs only for an OpenCode JSONC migration
  std::string operation;    // "replace" when the target exists, else "create"; "delete" for one that goes
  bool contains_api_key = false;
  std::vector<std::string> preserves;
  std::string warning;
  FileRevision source_revision;  // keyed, agent-file purpose
  FileRevision target_revision;
  std::string source_content;  // empty when missing
  uint32_t source_mode = 0600;
  uint32_t target_mode = 0600;  // the target's own mode, 0600 when it does not exist
  bool backup_required = false;
  std::string backup_source;
  std::string backup_path;  // empty when planned; the write transaction fills it
  std::string restore_from;
  PlannedRender render;
  std::string role;  // "config", "auth"; "state" for the last-applied record
  bool companion_exists = false;  // Codex: the other Codex file exists
  bool syntax_invalid = false;    // rebuild: detection found this file syntax-invalid
  std::string scope = std::string(kPlanScopeAgent);
};

// A file that must stay unchanged although nothing writes it (cleanup).
struct PlannedRevisionGuard {
  std::string path;
  FileRevision revision;
  std::string scope = std::string(kPlanScopeAgent);
  bool operator==(const PlannedRevisionGuard&) const = default;
};

struct WritePlan {
  std::vector<AgentPlan> agent_plans;  // normalised, in agent order
  std::vector<Kind> kinds;             // of the agent plans, same order
  // Grouped by agent in plan order; the write transaction appends the
  // last-applied record as a last file.
  std::vector<PlannedFile> files;
  std::vector<PlannedRevisionGuard> revision_guards;  // always empty in a write plan
  RenderInput render_input;                           // a copy of the operation's
  modelconfig::CatalogClaims catalog_claims;
  std::string canonical_config;
  LastAppliedState last_applied_state;
  FileRevision last_applied_revision;  // keyed, last-applied purpose
  std::string last_applied_bytes;      // empty when the record does not exist
  uint32_t last_applied_mode = 0600;
  std::vector<Kind> drifted_agents;  // unique, in agent order
  std::vector<ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
};

// The first planned file of the kind and role, or null.
const PlannedFile* FindPlannedFile(const WritePlan& plan, Kind kind, std::string_view role);
PlannedFile* FindPlannedFile(WritePlan& plan, Kind kind, std::string_view role);

// Zeroes the file contents and the record bytes a plan holds.
void WipePlan(WritePlan& plan);

}  // namespace korvex::agent
