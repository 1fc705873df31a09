// The Claude Code settings the manager owns: entries of the "env" object
// of "settings.json" that point Claude Code at the router.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/fragments/cleanup_transform.h"
#include "agent/fragments/json_document.h"
#include "agent/modelconfig/config.h"
#include "base/result.h"

namespace korvex::agent {

// Always managed, in this order.
inline constexpr std::array<std::string_view, 13> kClaudeFixedEnvNames = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_CUSTOM_MODEL_OPTION",
    "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ENABLE_TOOL_SEARCH",
    "DISABLE_AUTOUPDATER",
};
inline constexpr std::string_view kClaudeMaxContextTokens = "CLAUDE_CODE_MAX_CONTEXT_TOKENS";
inline constexpr std::string_view kClaudeMaxOutputTokens = "CLAUDE_CODE_MAX_OUTPUT_TOKENS";
inline constexpr std::string_view kClaudeFableModel = "ANTHROPIC_DEFAULT_FABLE_MODEL";
inline constexpr std::string_view kClaudeFableModelName = "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME";
// The prefix of Claude Code's owned paths.
inline constexpr std::string_view kClaudeEnvPathPrefix = "env.";

// A selection's model value: the identifier, with "[1m]" for the one
// million token context.
std::string ClaudeModelValue(const modelconfig::Model& model);

// The managed env entries, name to text.
std::map<std::string, std::string> ClaudeManagedEnv(const modelconfig::ClaudeConfig& section,
                                                    std::string_view router_base_url, std::string_view key);

// The env names a section owns: the fixed names, the optional names it
// sets (both fable names whenever it has a fable role) and its extra names.
std::set<std::string> ClaudeOwnedEnvKeys(const modelconfig::ClaudeConfig& section);

// A fresh "settings.json": {"env": the managed entries}, indented.
Result<std::string> RenderClaudeFragment(const modelconfig::ClaudeConfig& section, std::string_view router_base_url,
                                         std::string_view key);

// The managed entries merged into an existing document (none when the file
// does not exist). Obsolete names are names the last apply owned that the
// section no longer manages; they are removed as well.
Result<std::string> MergeClaude(const std::optional<RawObject>& document, const modelconfig::ClaudeConfig& section,
                                std::string_view router_base_url, std::string_view key,
                                const std::set<std::string>& obsolete_env_names);

// The document without the env members named by the owned "env.X" paths.
Result<CleanupTransform> CleanupClaude(const RawObject& document, const std::vector<std::string>& owned_paths);

}  // namespace korvex::agent
