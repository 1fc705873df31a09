// The three agents, their order and names, and the checks of a selection,
// of write modes and of rebuild approvals.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvex::agent {

// Declared in the order agents are always listed.
enum class Kind { kClaude, kOpenCode, kCodex };

inline constexpr Kind kAllKinds[] = {Kind::kClaude, Kind::kOpenCode, Kind::kCodex};

// "claude", "opencode", "codex".
std::string_view KindText(Kind kind);
// Exactly one of the three texts (case matters).
std::optional<Kind> ParseKind(std::string_view text);
// "Claude Code", "opencode", "Codex".
std::string_view AgentName(Kind kind);
// The display name of a kind's text; any other text is shown unchanged.
std::string AgentName(std::string_view text);
// The section of the model configuration document: claude and opencode
// their own, every other kind codex.
std::string_view ModelAgent(Kind kind);

enum class ConfigMode { kMerge, kRebuild };
// "merge", "rebuild".
std::string_view ModeText(ConfigMode mode);
std::optional<ConfigMode> ParseMode(std::string_view text);

struct AgentPlan {
  Kind kind = Kind::kClaude;
  ConfigMode mode = ConfigMode::kMerge;
  bool operator==(const AgentPlan&) const = default;
};

// The distinct kinds in the fixed order. INVALID_PARAMS "at least one Agent
// must be selected" or "unsupported Agent selection".
Result<std::vector<Kind>> NormalizeSelection(const std::vector<std::string>& kinds);
Result<std::vector<Kind>> NormalizeSelection(const std::vector<Kind>& kinds);

// One plan per selected kind in the fixed order; with no modes every kind
// merges. Modes given must name exactly the selected kinds with "merge" or
// "rebuild": else INVALID_PARAMS "Agent modes must exactly match selected
// Agents".
Result<std::vector<AgentPlan>> NormalizeAgentPlans(const std::vector<std::string>& kinds,
                                                   const std::map<std::string, std::string>& modes);
Result<std::vector<AgentPlan>> NormalizeAgentPlans(const std::vector<Kind>& kinds,
                                                   const std::map<Kind, ConfigMode>& modes);

// The approvals name every rebuild plan's kind once and nothing else (in
// any order): else INVALID_PARAMS "rebuild approval must exactly match
// rebuild Agents".
Error ValidateRebuildApproval(const std::vector<AgentPlan>& plans, const std::vector<std::string>& approvals);
Error ValidateRebuildApproval(const std::vector<AgentPlan>& plans, const std::vector<Kind>& approvals);

}  // namespace korvex::agent
