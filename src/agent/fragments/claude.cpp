/*
 * Builds and edits the env member of a settings document. ClaudeManagedEnv computes the managed
 * variables from a ClaudeConfig, the router base URL and the key, and ClaudeOwnedEnvKeys lists the
 * env names the section owns. RenderClaudeFragment wraps the managed env alone in an indented
 * document, and MergeClaude replaces owned and obsolete names in an existing document while
 * keeping its other members. CleanupClaude removes owned env entries again. Maps whose values may
 * hold the key are overwritten with SecureZero once they have been marshalled.
 */
#include "agent/fragments/claude.h"

#include "agent/core/operation_error.h"
#include "base/secret_bytes.h"

namespace korvex::agent {
namespace {

constexpr const char* kEnvNotObject = "Claude Code env setting is not an object";

struct RoleValue {
  std::string value;
  std::optional<std::string> name;
};

// An inheriting role takes the primary's value and name; an own selection
// never borrows the primary's name.
RoleValue ValueOfRole(const modelconfig::ClaudeRole& role, const modelconfig::Model& primary) {
  // A role with inherit_primary set, or with no selection, takes the primary model; otherwise its
  // own selection supplies both the value and the name.
  const modelconfig::Model& m = role.inherit_primary || !role.selection ? primary : *role.selection;
  return RoleValue{ClaudeModelValue(m), m.name};
}

void SetRole(std::map<std::string, std::string>& env, std::string_view model_name, std::string_view name_name,
             const RoleValue& role) {
  env.insert_or_assign(std::string(model_name), role.value);
  // The name variable is set only when the chosen model has a name.
  if (role.name) env.insert_or_assign(std::string(name_name), *role.name);
}

// The env member's object: absent or null counts as empty.
Result<RawObject> EnvForMerge(const RawObject& document) {
  auto it = document.find("env");
  // A missing or null env member counts as an empty object; any other value that is not an object
  // gives a kConfigInvalid error.
  if (it == document.end() || IsNullText(it->second)) return RawObject{};
  auto env = DecodeObject(it->second);
  if (!env) return OperationError(ErrorCode::kConfigInvalid, kEnvNotObject);
  return std::move(*env);
}

void ZeroManaged(std::map<std::string, std::string>& env) {
  for (auto& [name, value] : env) SecureZero(value);
}

}  // namespace

std::string ClaudeModelValue(const modelconfig::Model& model) {
  // Example: model "m" with context "1m" gives "m[1m]"; any other context, or none, gives "m"
  // unchanged.
  if (model.context && *model.context == "1m") return model.model + "[1m]";
  return model.model;
}

std::map<std::string, std::string> ClaudeManagedEnv(const modelconfig::ClaudeConfig& section,
                                                    std::string_view router_base_url, std::string_view key) {
  std::map<std::string, std::string> env;
  const RoleValue primary{ClaudeModelValue(section.primary), section.primary.name};
  // emplace sets the base entries, while the role setters and the optional limits use
  // insert_or_assign; section.extra is applied last, so an extra entry replaces any managed value
  // of the same name.
  env.emplace("ANTHROPIC_BASE_URL", router_base_url);
  env.emplace("ANTHROPIC_AUTH_TOKEN", key);
  env.emplace("ANTHROPIC_MODEL", primary.value);
  SetRole(env, "ANTHROPIC_CUSTOM_MODEL_OPTION", "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", primary);
  SetRole(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
          ValueOfRole(section.haiku, section.primary));
  SetRole(env, "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
          ValueOfRole(section.sonnet, section.primary));
  SetRole(env, "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
          ValueOfRole(section.opus, section.primary));
  env.emplace("ENABLE_TOOL_SEARCH", "true");
  env.emplace("DISABLE_AUTOUPDATER", "1");
  if (section.context_window) {
    env.insert_or_assign(std::string(kClaudeMaxContextTokens), std::to_string(*section.context_window));
  }
  if (section.max_output_tokens) {
    env.insert_or_assign(std::string(kClaudeMaxOutputTokens), std::to_string(*section.max_output_tokens));
  }
  if (section.fable) {
    SetRole(env, kClaudeFableModel, kClaudeFableModelName, ValueOfRole(*section.fable, section.primary));
  }
  for (const auto& [name, value] : section.extra) env.insert_or_assign(name, value);
  return env;
}

std::set<std::string> ClaudeOwnedEnvKeys(const modelconfig::ClaudeConfig& section) {
  std::set<std::string> names(kClaudeFixedEnvNames.begin(), kClaudeFixedEnvNames.end());
  if (section.context_window) names.emplace(kClaudeMaxContextTokens);
  if (section.max_output_tokens) names.emplace(kClaudeMaxOutputTokens);
  if (section.fable) {
    names.emplace(kClaudeFableModel);
    names.emplace(kClaudeFableModelName);
  }
  // Every extra name is owned as well, so MergeClaude erases it before writing the new values.
  for (const auto& [name, value] : section.extra) names.insert(name);
  return names;
}

Result<std::string> RenderClaudeFragment(const modelconfig::ClaudeConfig& section, std::string_view router_base_url,
                                         std::string_view key) {
  std::map<std::string, std::map<std::string, std::string>> doc;
  doc.emplace("env", ClaudeManagedEnv(section, router_base_url, key));
  auto out = MarshalIndentedJSON(doc);
  // The marshalled output is kept; only the map's copies of the values, including the key, are
  // zeroed.
  ZeroManaged(doc["env"]);
  return out;
}

Result<std::string> MergeClaude(const std::optional<RawObject>& document, const modelconfig::ClaudeConfig& section,
                                std::string_view router_base_url, std::string_view key,
                                const std::set<std::string>& obsolete_env_names) {
  RawObject doc = document.value_or(RawObject{});
  KORVEX_ASSIGN_OR_RETURN(RawObject env, EnvForMerge(doc));
  // Fixed, currently owned and obsolete names are all erased before the managed values go in, so a
  // name that a previous configuration set and this one does not is not left behind.
  for (std::string_view name : kClaudeFixedEnvNames) env.erase(std::string(name));
  for (const std::string& name : ClaudeOwnedEnvKeys(section)) env.erase(name);
  for (const std::string& name : obsolete_env_names) env.erase(name);

  auto managed = ClaudeManagedEnv(section, router_base_url, key);
  Error failure;
  for (const auto& [name, value] : managed) {
    // Each value becomes JSON string text; the first failure stops the loop, but the zeroing below
    // still runs on both maps.
    auto text = MarshalInnerJSON(value);
    if (!text.ok()) {
      failure = text.error();
      break;
    }
    env.insert_or_assign(name, std::move(text.value()));
  }
  ZeroManaged(managed);
  Result<std::string> out = failure ? Result<std::string>(failure) : MarshalInnerObject(env);
  for (auto& [name, value] : env) SecureZero(value);
  if (!out.ok()) return out.error();
  doc.insert_or_assign("env", std::move(out.value()));
  auto indented = MarshalIndentedObject(doc);
  SecureZero(doc["env"]);
  return indented;
}

Result<CleanupTransform> CleanupClaude(const RawObject& document, const std::vector<std::string>& owned_paths) {
  RawObject doc = document;
  auto it = doc.find("env");
  std::vector<std::string> removed;
  if (it != doc.end()) {
    auto env = DecodeObject(it->second);
    if (!env) return OperationError(ErrorCode::kConfigInvalid, kEnvNotObject);
    for (const std::string& path : owned_paths) {
      // Only paths that start with kClaudeEnvPathPrefix and have a name after it apply; that
      // remainder is the env member name, and a path counts as removed only when the member
      // existed.
      if (path.size() <= kClaudeEnvPathPrefix.size() || !path.starts_with(kClaudeEnvPathPrefix)) continue;
      if (env->erase(path.substr(kClaudeEnvPathPrefix.size())) > 0) removed.push_back(path);
    }
    // An env left empty is dropped from the document instead of being written as an empty object.
    if (env->empty()) {
      doc.erase(it);
    } else {
      KORVEX_ASSIGN_OR_RETURN(it->second, MarshalInnerObject(*env));
    }
  }
  KORVEX_ASSIGN_OR_RETURN(std::string content, MarshalCleanupObject(doc));
  // The flag passed is whether the document has no members left after the cleanup.
  return NewCleanupTransform(std::move(content), doc.empty(), std::move(removed));
}

}  // namespace korvex::agent
