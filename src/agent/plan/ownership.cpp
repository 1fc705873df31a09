/*
 * Inspects a write plan against its last-applied record. It finds which agents drifted, which
 * managed settings in unowned files a merge would overwrite, and whether Codex needs the separate
 * auth approval. InspectOwnership walks each non-rebuild agent plan. A recorded file whose keyed
 * revision no longer matches its stored MAC marks drift, and each existing, non-deleted planned
 * file is checked by the per-kind collision helpers; Claude files are checked even when owned, so
 * that env names the entry owns can be skipped. The two Obsolete helpers list keys the last write
 * owned that the new section no longer manages.
 */
#include "agent/plan/ownership.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "agent/codex/codex.h"
#include "agent/codex/toml.h"
#include "agent/core/checkpoint.h"
#include "agent/fragments/claude.h"
#include "agent/fragments/json_document.h"
#include "agent/fragments/opencode.h"
#include "agent/fragments/opencode_reach.h"
#include "base/path.h"

namespace korvex::agent {
namespace {

// Null when the record has no agents map at all or no entry under the kind's text name.
const LastAppliedAgent* EntryOf(const LastAppliedState& state, Kind kind) {
  if (!state.agents) return nullptr;
  auto it = state.agents->find(std::string(KindText(kind)));
  return it == state.agents->end() ? nullptr : &it->second;
}

// What a recorded file's MAC is compared with: the keyed digest, or the
// word "absent" for a file that no longer exists.
std::optional<std::string> CurrentRevisionValue(const Service& service, const std::string& path) {
  // A failed read gives nullopt, and nullopt never equals a stored MAC, so an unreadable recorded
  // file always counts as changed.
  Result<RevisionRead> read = service.ReadKeyedRevision(path, kAgentFilePurpose);
  if (!read.ok()) return std::nullopt;
  // Only the revision is compared, so the content is zeroed at once; agent files can hold the API
  // key.
  ZeroBytes(read->content);
  if (!read->revision.exists) return std::string("absent");
  return read->revision.digest;
}

// True at the first recorded file whose current value is unknown or differs from its stored MAC;
// an entry with no files never drifts.
bool RecordedFilesChanged(const Service& service, const LastAppliedAgent& entry) {
  for (const LastAppliedFile& f : entry.files) {
    std::optional<std::string> current = CurrentRevisionValue(service, f.path);
    if (!current || *current != f.revision_mac) return true;
  }
  return false;
}

// The managed env names of a section in their fixed order; extra names last
// in byte order.
std::vector<std::string> OrderedClaudeEnvKeys(const modelconfig::ClaudeConfig& section) {
  // Example: a section with context_window and fable set but no max_output_tokens gives the fixed
  // names, then the context-token name, then the two fable names, then each extra name.
  // ClaudeCollisions reports collisions in this order, not in the file's order.
  std::vector<std::string> out(kClaudeFixedEnvNames.begin(), kClaudeFixedEnvNames.end());
  if (section.context_window) out.emplace_back(kClaudeMaxContextTokens);
  if (section.max_output_tokens) out.emplace_back(kClaudeMaxOutputTokens);
  if (section.fable) {
    out.emplace_back(kClaudeFableModel);
    out.emplace_back(kClaudeFableModelName);
  }
  for (const auto& [name, value] : section.extra) out.push_back(name);
  return out;
}

std::vector<ManagedCollision> ClaudeCollisions(const PlannedFile& file, const LastAppliedAgent* entry,
                                               const modelconfig::ClaudeConfig& section) {
  std::vector<ManagedCollision> out;
  // A source that does not decode, has no env member, or whose env is not an object yields no
  // collision here.
  std::optional<RawObject> doc = DecodeObject(file.source_content);
  if (!doc) return out;
  auto env_text = doc->find("env");
  if (env_text == doc->end()) return out;
  std::optional<RawObject> env = DecodeObject(env_text->second);
  if (!env) return out;
  for (const std::string& key : OrderedClaudeEnvKeys(section)) {
    // Only managed names actually present in the file's env can collide.
    if (env->count(key) == 0) continue;
    const std::string owned = std::string(kClaudeEnvPathPrefix) + key;
    // binary_search needs owned_paths sorted. A name the entry owns under the env prefix was
    // written by the last write and is no collision.
    if (entry != nullptr && std::binary_search(entry->owned_paths.begin(), entry->owned_paths.end(), owned)) continue;
    out.push_back(ManagedCollision{"claude", "/env/" + key});
  }
  return out;
}

bool OpenCodeCollides(const PlannedFile& file) {
  // DecodeOpenCodeObject also reads a source with comments, so a JSONC root model still collides.
  std::optional<RawObject> doc = DecodeOpenCodeObject(file.source_content);
  if (!doc) return false;
  // Any root model collides, and so does a provider table holding the managed id with a value of
  // any type. A provider member that is not an object counts as no provider.
  if (doc->count("model") > 0) return true;
  auto provider = doc->find("provider");
  if (provider == doc->end()) return false;
  std::optional<RawObject> providers = DecodeObject(provider->second);
  return providers && providers->count(std::string(kOpenCodeProviderID)) > 0;
}

// The plan's existing Codex auth.json as an object; absent when the plan
// has none, it does not exist or does not decode.
std::optional<RawObject> CodexAuthSource(const WritePlan& plan) {
  // A planned auth.json whose source does not exist counts as absent, just like one that was never
  // planned.
  const PlannedFile* auth = FindPlannedFile(plan, Kind::kCodex, kRoleAuth);
  if (auth == nullptr || !auth->source_revision.exists) return std::nullopt;
  return DecodeObject(auth->source_content);
}

// A foreign provider of the managed name first, then the user's own
// provider choice and model, which the merge would replace.
std::vector<ManagedCollision> CodexCollisions(const PlannedFile& file, const WritePlan& plan) {
  std::vector<ManagedCollision> out;
  std::optional<TomlTable> config = DecodeTOML(file.source_content);
  if (!config) return out;
  // No auth document is passed, so only the config decides the provider collision. A refused
  // assessment adds no provider collision, but the user-choice keys are still listed.
  Result<CodexMergeAssessment> a = AssessCodexMerge(&*config, nullptr);
  if (a.ok() && a->provider_collision) out.push_back(ManagedCollision{"codex", std::string(kCodexProviderPath)});
  std::optional<RawObject> auth = CodexAuthSource(plan);
  // The user-choice keys come back by value and are moved in after the provider collision, which
  // gives the order provider path, model_provider, model.
  for (std::string& key : CodexUserChoiceKeys(*config, auth ? &*auth : nullptr)) {
    out.push_back(ManagedCollision{"codex", std::move(key)});
  }
  return out;
}

std::vector<ManagedCollision> FileCollisions(Kind kind, const PlannedFile& file, const LastAppliedAgent* entry,
                                             const WritePlan& plan) {
  switch (kind) {
    case Kind::kClaude:
      // Without a Claude section in the render input, no managed env names exist to collide with.
      if (!plan.render_input.config || !plan.render_input.config->claude) return {};
      return ClaudeCollisions(file, entry, *plan.render_input.config->claude);
    case Kind::kOpenCode:
      if (!OpenCodeCollides(file)) return {};
      // One fixed path is reported whether the root model or the managed provider collided.
      return {ManagedCollision{"opencode", "/provider/korvex-router"}};
    case Kind::kCodex:
      // Only config.toml can collide; auth.json is weighed by CodexApprovalRequired instead.
      if (file.role != kRoleConfig) return {};
      return CodexCollisions(file, plan);
  }
  return {};
}

// Whether writing the plan's Codex files needs the separate approval; a
// source that does not decode counts as absent, and an assessment that
// refuses asks for approval.
bool CodexApprovalRequired(const WritePlan& plan) {
  // Without a planned auth.json no approval is needed, so a plan without Codex never asks for it.
  if (FindPlannedFile(plan, Kind::kCodex, kRoleAuth) == nullptr) return false;
  const PlannedFile* config = FindPlannedFile(plan, Kind::kCodex, kRoleConfig);
  std::optional<TomlTable> toml;
  // A config that is missing or not planned is passed as null, the same as one that fails to
  // decode.
  if (config != nullptr && config->source_revision.exists) toml = DecodeTOML(config->source_content);
  std::optional<RawObject> auth_doc = CodexAuthSource(plan);
  Result<CodexMergeAssessment> a = AssessCodexMerge(toml ? &*toml : nullptr, auth_doc ? &*auth_doc : nullptr);
  // A failed assessment is treated as asking for approval.
  return !a.ok() || a->approval_required;
}

// Keeps only kinds found in the input and walks kAllKinds, so each drifted kind appears once and
// in agent order, whatever order it was found in.
std::vector<Kind> UniqueKinds(const std::vector<Kind>& kinds) {
  std::vector<Kind> out;
  for (Kind k : kAllKinds) {
    if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) out.push_back(k);
  }
  return out;
}

}  // namespace

const LastAppliedAgent* EntryOwningFile(const LastAppliedState& state, Kind kind, std::string_view target_path) {
  const LastAppliedAgent* entry = EntryOf(state, kind);
  if (entry == nullptr) return nullptr;
  // Both sides are cleaned lexically, so "a/./b" matches "a/b"; no file-system lookup resolves
  // links.
  const std::string target = path::native::Clean(target_path);
  for (const LastAppliedFile& f : entry->files) {
    if (path::native::Clean(f.path) == target) return entry;
  }
  return nullptr;
}

std::set<std::string> ObsoleteClaudeEnv(const LastAppliedAgent* entry, const modelconfig::ClaudeConfig& section) {
  std::set<std::string> out;
  if (entry == nullptr) return out;
  const std::set<std::string> managed = ClaudeOwnedEnvKeys(section);
  for (const std::string& owned : entry->owned_paths) {
    // Skips paths outside the env prefix, and the bare prefix itself, which would give an empty
    // key.
    if (owned.size() <= kClaudeEnvPathPrefix.size() || !owned.starts_with(kClaudeEnvPathPrefix)) continue;
    std::string key = owned.substr(kClaudeEnvPathPrefix.size());
    if (managed.count(key) == 0) out.insert(std::move(key));
  }
  return out;
}

std::set<std::string> ObsoleteCodexOptional(const LastAppliedAgent* entry, const modelconfig::CodexConfig& section,
                                            std::string_view api_base_url) {
  std::set<std::string> out;
  if (entry == nullptr) return out;
  std::set<std::string> root;
  // Prefers the root keys of the rendered managed config. If rendering fails, it falls back to the
  // section's root-key list plus the providers table key.
  if (Result<TomlTable> managed = CodexManagedConfig(section, api_base_url); managed.ok()) {
    for (const auto& [key, value] : *managed) root.insert(key);
  } else {
    for (std::string& key : CodexManagedRootKeys(section)) root.insert(std::move(key));
    root.insert(std::string(kCodexProvidersKey));
  }
  // Taken literally: "model_providers.korvex-router" is no root key and is
  // passed on as one, which only a quoted root key of that name could meet.
  for (const std::string& owned : entry->owned_paths) {
    // Only owned paths beginning with model_ are candidates, so other owned keys are never
    // reported as obsolete.
    if (owned.starts_with("model_") && root.count(owned) == 0) out.insert(owned);
  }
  return out;
}

void InspectOwnership(const Service& service, WritePlan& plan) {
  std::vector<Kind> drifted;
  for (const AgentPlan& agent : plan.agent_plans) {
    // A rebuild replaces the whole file, so neither drift nor collisions are judged for it.
    if (agent.mode == ConfigMode::kRebuild) continue;
    const LastAppliedAgent* entry = EntryOf(plan.last_applied_state, agent.kind);
    // Drift from a changed recorded file is noted before any file is examined. The same kind may
    // be pushed again below; UniqueKinds collapses the repeat.
    if (entry != nullptr && RecordedFilesChanged(service, *entry)) drifted.push_back(agent.kind);
    for (const PlannedFile& file : plan.files) {
      // Only this agent's agent-scoped files that exist now can hold a setting the router would
      // overwrite.
      if (file.agent != agent.kind || file.scope != kPlanScopeAgent || !file.source_revision.exists) continue;
      // A delete writes no managed entry.
      if (file.operation == kPlanDelete) continue;
      const LastAppliedAgent* owner = EntryOwningFile(plan.last_applied_state, agent.kind, file.target_path);
      // A recorded OpenCode or Codex file is judged by its MAC alone.
      if (owner != nullptr && agent.kind != Kind::kClaude) continue;
      std::vector<ManagedCollision> found = FileCollisions(agent.kind, file, owner, plan);
      if (found.empty()) continue;
      plan.managed_collisions.insert(plan.managed_collisions.end(), found.begin(), found.end());
      drifted.push_back(agent.kind);
      // One colliding file is enough to mark the agent, so its later files are not examined.
      break;
    }
  }
  // Computed for every plan, rebuilds included, whatever drift or collisions were found.
  plan.requires_codex_auth_approval = CodexApprovalRequired(plan);
  plan.drifted_agents = UniqueKinds(drifted);
}

}  // namespace korvex::agent
