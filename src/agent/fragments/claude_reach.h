// The Claude Code settings that send its requests to another provider
// whatever ANTHROPIC_BASE_URL says, so that a write the router never sees
// is refused and detection never calls such a file configured.
#pragma once

#include <array>
#include <string_view>

#include "agent/fragments/json_document.h"

namespace korvex::agent {

// The env switches that take Claude Code off the router when on.
inline constexpr std::array<std::string_view, 6> kClaudeProviderSwitches = {
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
    "CLAUDE_CODE_USE_MANTLE",
};

// Whether Claude Code reads an env member's value as on: it turns the
// value into text as JavaScript's String() does, trims JavaScript white
// space and compares without regard to case with 1, true, yes and on. So
// the JSON number 1 (1.0, 1e0 too), true and an array of one such value
// are on; null, false, objects, every other text and number are off.
bool ClaudeEnvValueOn(std::string_view raw);

// The document's "env" object holds a provider switch that is on. Names
// match exactly, as Claude Code's environment is case-sensitive on Linux;
// on Windows, whose environment is not, they match without regard to
// ASCII case.
bool ClaudeEnvLeavesRouter(const RawObject& document);

}  // namespace korvex::agent
