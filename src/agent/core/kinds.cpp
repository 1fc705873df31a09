/*
 * Converts between the three agent kinds, their texts and display names, and validates selections,
 * mode maps and rebuild approvals. Text inputs are parsed case-sensitively through `ParseKind` and
 * then handed to the Kind overloads, so both paths share one set of rules. Results are sorted into
 * the enum's declaration order with duplicates removed, and each refusal is an INVALID_PARAMS
 * error.
 */
#include "agent/core/kinds.h"

#include <algorithm>

#include "agent/core/operation_error.h"

namespace korvex::agent {

std::string_view KindText(Kind kind) {
  switch (kind) {
    case Kind::kClaude: return "claude";
    case Kind::kOpenCode: return "opencode";
    case Kind::kCodex: return "codex";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<Kind> ParseKind(std::string_view text) {
  // Compares against each kind's exact text, so "Claude" matches nothing.
  for (Kind k : kAllKinds) {
    if (KindText(k) == text) return k;
  }
  return std::nullopt;
}

std::string_view AgentName(Kind kind) {
  switch (kind) {
    case Kind::kClaude: return "Claude Code";
    case Kind::kOpenCode: return "opencode";
    case Kind::kCodex: return "Codex";
  }
  return "";
}

std::string AgentName(std::string_view text) {
  std::optional<Kind> k = ParseKind(text);
  // Unknown text passes through unchanged, e.g. "other" stays "other".
  return std::string(k ? AgentName(*k) : text);
}

std::string_view ModelAgent(Kind kind) {
  switch (kind) {
    case Kind::kClaude: return "claude";
    case Kind::kOpenCode: return "opencode";
    default: return "codex";
  }
}

// Any mode other than kRebuild is written as "merge".
std::string_view ModeText(ConfigMode mode) { return mode == ConfigMode::kRebuild ? "rebuild" : "merge"; }

std::optional<ConfigMode> ParseMode(std::string_view text) {
  if (text == "merge") return ConfigMode::kMerge;
  if (text == "rebuild") return ConfigMode::kRebuild;
  return std::nullopt;
}

namespace {

Error ModesMismatch() {
  return OperationError(ErrorCode::kInvalidParams, "Agent modes must exactly match selected Agents");
}

// Sorting uses the enum's declaration order, and `unique` needs sorted input to drop repeats, e.g.
// {codex, claude, codex} becomes {claude, codex}.
std::vector<Kind> Ordered(std::vector<Kind> kinds) {
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

}  // namespace

Result<std::vector<Kind>> NormalizeSelection(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return OperationError(ErrorCode::kInvalidParams, "at least one Agent must be selected");
  std::vector<Kind> parsed;
  for (const std::string& text : kinds) {
    std::optional<Kind> k = ParseKind(text);
    if (!k) return OperationError(ErrorCode::kInvalidParams, "unsupported Agent selection");
    parsed.push_back(*k);
  }
  return Ordered(std::move(parsed));
}

Result<std::vector<Kind>> NormalizeSelection(const std::vector<Kind>& kinds) {
  if (kinds.empty()) return OperationError(ErrorCode::kInvalidParams, "at least one Agent must be selected");
  return Ordered(kinds);
}

Result<std::vector<AgentPlan>> NormalizeAgentPlans(const std::vector<Kind>& kinds,
                                                   const std::map<Kind, ConfigMode>& modes) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<Kind> selected, NormalizeSelection(kinds));
  // The kinds are distinct after normalizing, so an equal size plus a successful lookup for each
  // kind means the map names exactly the selection.
  if (!modes.empty() && modes.size() != selected.size()) return ModesMismatch();
  std::vector<AgentPlan> plans;
  for (Kind k : selected) {
    AgentPlan plan{k, ConfigMode::kMerge};
    if (!modes.empty()) {
      auto it = modes.find(k);
      if (it == modes.end()) return ModesMismatch();
      plan.mode = it->second;
    }
    plans.push_back(plan);
  }
  return plans;
}

Result<std::vector<AgentPlan>> NormalizeAgentPlans(const std::vector<std::string>& kinds,
                                                   const std::map<std::string, std::string>& modes) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<Kind> selected, NormalizeSelection(kinds));
  std::map<Kind, ConfigMode> parsed;
  // An unknown kind or mode text here is reported as a mode mismatch, not as an unsupported
  // selection.
  for (const auto& [key, value] : modes) {
    std::optional<Kind> k = ParseKind(key);
    std::optional<ConfigMode> m = ParseMode(value);
    if (!k || !m) return ModesMismatch();
    parsed[*k] = *m;
  }
  return NormalizeAgentPlans(selected, parsed);
}

// Both lists are sorted and then compared whole, so order does not matter but duplicates do:
// {"claude", "claude"} fails against a single rebuild plan.
Error ValidateRebuildApproval(const std::vector<AgentPlan>& plans, const std::vector<Kind>& approvals) {
  std::vector<Kind> want;
  for (const AgentPlan& p : plans) {
    if (p.mode == ConfigMode::kRebuild) want.push_back(p.kind);
  }
  std::vector<Kind> got = approvals;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (want != got) {
    return OperationError(ErrorCode::kInvalidParams, "rebuild approval must exactly match rebuild Agents");
  }
  return Error();
}

Error ValidateRebuildApproval(const std::vector<AgentPlan>& plans, const std::vector<std::string>& approvals) {
  std::vector<Kind> parsed;
  for (const std::string& text : approvals) {
    std::optional<Kind> k = ParseKind(text);
    // Unknown approval text gets the same message as a mismatch.
    if (!k) return OperationError(ErrorCode::kInvalidParams, "rebuild approval must exactly match rebuild Agents");
    parsed.push_back(*k);
  }
  return ValidateRebuildApproval(plans, parsed);
}

}  // namespace korvex::agent
