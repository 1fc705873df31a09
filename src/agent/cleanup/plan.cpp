/*
 * Builds the write plan that strips one agent's managed settings from its configuration files and
 * drops that agent from the last-applied record. BuildCleanupPlan reads the record and decodes the
 * agent's saved model config, then calls CleanupFilePlan for each recorded file. CleanupFilePlan
 * inspects the path, reads the file with a keyed revision and calls Transform to remove the
 * managed entries, which yields a replace, a delete or a vanished-file entry. Files with nothing
 * removed are left out of the plan, while the others add a signed claim and a list of removed
 * paths. A manager-state entry that rewrites or deletes the record is appended last.
 */
#include <algorithm>

#include "agent/cleanup/cleanup.h"
#include "agent/codex/codex.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/detect/detector.h"
#include "agent/files/config_read.h"
#include "agent/fragments/claude.h"
#include "agent/fragments/opencode.h"
#include "agent/journal/journal.h"
#include "agent/lastapplied/record.h"
#include "agent/modelconfig/canonical.h"
#include "agent/plan/paths.h"
#include "base/path.h"
#include "base/secret_bytes.h"

namespace korvex::agent {

namespace {

// Prefixes the agent's display name to the text, so the text should start with a space.
Error Named(ErrorCode code, Kind kind, std::string_view text) {
  return OperationError(code, std::string(AgentName(kind)) + std::string(text));
}
Error ConfigInvalid(const char* message) { return OperationError(ErrorCode::kConfigInvalid, message); }

// Exact string match over the inspection reasons.
bool HasReason(const std::vector<std::string>& reasons, std::string_view reason) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// One recorded file as the plan sees it.
struct FilePlan {
  PlannedFile file;
  // Set when the file is gone; such a file adds a claim and an absence guard but no file entry.
  bool vanished = false;
  bool drift = false;
  // Dotted paths of the managed entries the transform removed; an empty list means the file holds
  // nothing managed.
  std::vector<std::string> removed;
};

// Plans a file that no longer exists as a delete with no content or mode. It is marked as drift
// because it no longer matches what was recorded.
FilePlan Vanished(Kind kind, const LastAppliedFile& recorded, std::string format, FileRevision revision) {
  FilePlan out;
  out.vanished = true;
  out.drift = true;
  out.file.agent = kind;
  out.file.role = recorded.role;
  out.file.format = std::move(format);
  out.file.source_path = out.file.target_path = recorded.path;
  out.file.operation = std::string(journal::kOperationDelete);
  out.file.source_revision = out.file.target_revision = std::move(revision);
  return out;
}

// The content without the managed entries.
Result<CleanupTransform> Transform(Kind kind, const LastAppliedFile& recorded, std::string_view content,
                                   const LastAppliedAgent& entry, const modelconfig::Config& saved) {
  // Each kind parses its own format; kCodex splits by role, with the config role handled as TOML
  // text and other roles as a JSON object.
  switch (kind) {
    case Kind::kClaude: {
      std::optional<RawObject> doc = files::DecodeObject(content);
      if (!doc) return ConfigInvalid("Claude Code configuration is not a JSON object");
      return CleanupClaude(*doc, entry.owned_paths);
    }
    case Kind::kOpenCode: {
      // OpenCode reads every one of its files with comments, whatever the name.
      Result<std::string> plain = files::StripJSONC(content);
      if (!plain.ok()) return ConfigInvalid("opencode configuration is invalid JSONC");
      std::optional<RawObject> doc = files::DecodeObject(*plain);
      // The comment-stripped copy is zeroed as soon as it has been decoded.
      SecureZero(*plain);
      if (!doc) return ConfigInvalid("opencode configuration is not a JSON object");
      // Of the owned paths, only the root key "model" is consulted, and its presence is passed on
      // as owns_root.
      const bool owns_root = std::find(entry.owned_paths.begin(), entry.owned_paths.end(), "model") !=
                             entry.owned_paths.end();
      return CleanupOpenCode(*doc, owns_root);
    }
    case Kind::kCodex: {
      // When saved.codex is absent, a null pointer is passed and CleanupCodexConfig fails with
      // invalid saved configuration.
      if (recorded.role == kRoleConfig) return CleanupCodexConfig(content, saved.codex ? &*saved.codex : nullptr);
      std::optional<RawObject> doc = files::DecodeObject(content);
      if (!doc) return ConfigInvalid("Codex auth configuration is not a JSON object");
      return CleanupCodexAuth(*doc);
    }
  }
  return ConfigInvalid("unsupported Agent");
}

// Decides what happens to one recorded file. A missing path with no unreadable reason counts as
// vanished. Any other inspection reason is an error, reported as not writable for write or parent
// problems and as unsafe otherwise. The file can also disappear between the inspection and the
// keyed read, which again yields vanished, this time carrying the read revision.
Result<FilePlan> CleanupFilePlan(Service& service, Kind kind, const LastAppliedFile& recorded,
                                 const LastAppliedAgent& entry, const modelconfig::Config& saved) {
  const std::string format = CleanupFileFormat(kind, recorded.role, recorded.path);
  const RecoveryFileState seen = InspectRecoveryTarget(recorded.role, recorded.path, format);
  // A path that does not exist and is also unreadable is not treated as vanished: it falls through
  // to the reasons check and becomes an error.
  if (!seen.exists && !HasReason(seen.reasons, kReasonUnreadable)) return Vanished(kind, recorded, format, {});
  if (!seen.reasons.empty()) {
    if (HasReason(seen.reasons, kReasonNotWritable) || HasReason(seen.reasons, kReasonParentUnavailable)) {
      return Named(ErrorCode::kConfigNotWritable, kind, " managed configuration is not writable");
    }
    return Named(ErrorCode::kConfigInvalid, kind, " managed configuration path is unsafe");
  }
  Result<RevisionRead> read = service.ReadKeyedRevision(recorded.path, kAgentFilePurpose);
  if (!read.ok()) return Named(ErrorCode::kConfigInvalid, kind, " managed configuration cannot be read");
  RevisionRead current = std::move(read).value();
  if (!current.revision.exists) return Vanished(kind, recorded, format, current.revision);
  // Read content is zeroed before this and the transform error return.
  if (!files::PathWritable(recorded.path)) {
    SecureZero(current.content);
    return OperationError(ErrorCode::kConfigNotWritable, "Agent configuration path is not writable");
  }
  Result<CleanupTransform> transformed = Transform(kind, recorded, current.content, entry, saved);
  if (!transformed.ok()) {
    SecureZero(current.content);
    return transformed.error();
  }
  FilePlan out;
  // Drift compares the recorded MAC with the current keyed digest, so any edit made after the last
  // apply shows up as drift.
  out.drift = recorded.revision_mac != current.revision.digest;
  out.removed = std::move(transformed->removed_paths);
  PlannedFile& f = out.file;
  f.agent = kind;
  f.role = recorded.role;
  f.format = format;
  f.source_path = f.target_path = recorded.path;
  // A transform that leaves nothing becomes a delete; otherwise the stripped content is supplied
  // through a render callback that ignores its argument.
  f.operation = std::string(transformed->remove ? journal::kOperationDelete : kPlanReplace);
  // Every file except the kCodex config role is flagged as holding an API key.
  f.contains_api_key = !(kind == Kind::kCodex && recorded.role == kRoleConfig);
  f.source_revision = f.target_revision = current.revision;
  f.source_mode = f.target_mode = current.mode;
  f.source_content = std::move(current.content);
  f.backup_required = true;
  // Both the backup and the restore use the file's own path.
  f.backup_source = f.restore_from = recorded.path;
  if (!transformed->remove) {
    f.render = [content = std::move(transformed->content)](std::string_view) -> Result<std::string> {
      return content;
    };
  }
  return out;
}

// Builds the signed claim for one file. Paths are cleaned before signing, and backup_source is
// left empty when no backup is needed.
modelconfig::CleanupRevisionFile ClaimFor(const PlannedFile& f, std::vector<std::string> removed) {
  modelconfig::CleanupRevisionFile claim;
  claim.role = f.role;
  claim.source_path = path::native::Clean(f.source_path);
  claim.target_path = path::native::Clean(f.target_path);
  claim.operation = f.operation;
  claim.backup_required = f.backup_required;
  claim.backup_source = f.backup_required ? f.backup_source : "";
  claim.source_revision = f.source_revision;
  claim.target_revision = f.target_revision;
  claim.removed_paths = std::move(removed);
  return claim;
}

}  // namespace

// The kCodex config role is TOML, a kOpenCode path accepted by IsJsoncPath is "jsonc", and
// everything else is JSON.
std::string CleanupFileFormat(Kind kind, std::string_view role, std::string_view path) {
  if (kind == Kind::kCodex && role == kRoleConfig) return std::string(kFormatTOML);
  if (kind == Kind::kOpenCode && IsJsoncPath(path)) return "jsonc";
  return std::string(kFormatJSON);
}

// For kind text K and section text S this builds {"version":1,"K":S}. The section is inserted
// unescaped, so it must already be JSON, and the document is canonicalized before the structural
// decode.
Result<modelconfig::Config> DecodeCleanupModelConfig(Kind kind, std::string_view section) {
  std::string document = "{\"version\":1,\"";
  document += KindText(kind);
  document += "\":";
  document += section;
  document += "}";
  KORVEX_ASSIGN_OR_RETURN(std::string canonical, modelconfig::CanonicalJsonText(document));
  return modelconfig::DecodeStructural(canonical);
}

Result<CleanupPlan> BuildCleanupPlan(Service& service, Kind kind) {
  KORVEX_ASSIGN_OR_RETURN(SidecarRead record, ReadSidecar(service));
  const std::string agent(KindText(kind));
  const auto& agents = record.record.agents;
  // A record with no agents map, or without this agent, means the agent is not managed.
  if (!agents || !agents->contains(agent)) {
    SecureZero(record.bytes);
    return Named(ErrorCode::kAgentNotManaged, kind, " is not managed by VelmorantRouter");
  }
  const LastAppliedAgent entry = agents->at(agent);
  Result<modelconfig::Config> saved = DecodeCleanupModelConfig(kind, entry.model_config.text);
  if (!saved.ok()) {
    SecureZero(record.bytes);
    return OperationError(ErrorCode::kModelStateInvalid, "saved Agent model state is invalid");
  }

  CleanupPlan out;
  WritePlan& plan = out.plan;
  // The write plan is scoped to this single kind in merge mode.
  plan.agent_plans = {AgentPlan{kind, ConfigMode::kMerge}};
  plan.kinds = {kind};
  plan.last_applied_state = record.record;
  plan.last_applied_revision = record.revision;
  plan.last_applied_bytes = std::move(record.bytes);
  plan.last_applied_mode = record.mode;
  for (const LastAppliedFile& recorded : entry.files) {
    Result<FilePlan> file = CleanupFilePlan(service, kind, recorded, entry, *saved);
    if (!file.ok()) {
      WipePlan(plan);
      return file.error();
    }
    // Any drifted file marks the whole kind as drifted, and later files never clear that flag.
    if (file->drift) plan.drifted_agents = {kind};
    if (file->vanished) {
      out.claim_files.push_back(ClaimFor(file->file, {}));
      // The guard pins the vanished path to an empty revision, so the plan depends on the file
      // still being absent.
      plan.revision_guards.push_back(PlannedRevisionGuard{recorded.path, {}, std::string(kPlanScopeAgent)});
      continue;
    }
    // A file with nothing removed that is not a delete is skipped and its bytes are zeroed; it
    // appears in neither the claims nor the preview.
    if (file->removed.empty() && file->file.operation != journal::kOperationDelete) {
      SecureZero(file->file.source_content);
      continue;
    }
    // Keyed by target path; the preview uses this to list the removed paths.
    out.removed_by_target[file->file.target_path] = file->removed;
    out.claim_files.push_back(ClaimFor(file->file, file->removed));
    plan.files.push_back(std::move(file->file));
  }

  // The record without this agent decides the state operation: if no agents remain, the record is
  // deleted; otherwise it is re-encoded, and an encoding failure or a result over
  // kMaxLastAppliedBytes aborts the plan.
  LastAppliedState next = record.record;
  next.agents->erase(agent);
  PlannedFile state;
  if (next.agents->empty()) {
    out.state_operation = std::string(journal::kOperationDelete);
  } else {
    Result<std::string> bytes = EncodeSidecar(next);
    if (!bytes.ok() || bytes->size() > kMaxLastAppliedBytes) {
      WipePlan(plan);
      return OperationError(ErrorCode::kModelStateInvalid, "Agent model state could not be updated");
    }
    out.state_operation = std::string(kPlanReplace);
    state.render = [bytes = std::move(bytes).value()](std::string_view) -> Result<std::string> { return bytes; };
  }
  state.role = std::string(kRoleState);
  state.format = std::string(kFormatJSON);
  state.scope = std::string(kPlanScopeManagerState);
  state.source_path = state.target_path = service.StatePath(kLastAppliedName);
  state.operation = out.state_operation;
  // The state entry carries the revision, bytes and mode read at the start, and it is always the
  // last file in the plan.
  state.source_revision = state.target_revision = plan.last_applied_revision;
  state.source_content = plan.last_applied_bytes;
  state.source_mode = state.target_mode = plan.last_applied_mode;
  state.backup_required = true;
  state.backup_source = state.restore_from = state.source_path;
  plan.files.push_back(std::move(state));
  return out;
}

}  // namespace korvex::agent
