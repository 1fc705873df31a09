// The fresh managed fragment of every selected agent, as agent.render and
// previews show them (the key always "<redacted-api-key>" there).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/detect/state.h"
#include "base/result.h"
#include "json/schema.h"

namespace korvex::agent {

inline constexpr std::size_t kMaxRenderBytes = 2'097'152;
inline constexpr const char* kRedactedAPIKey = "<redacted-api-key>";

struct Fragment {
  std::string agent;
  std::string role;    // "config" or "auth"
  std::string path;
  std::string format;  // "json" or "toml"
  std::string content;
  bool operator==(const Fragment&) const = default;
  static json::Fields JsonFields();
};

// The canonical text of the input's document, or "" when it has none or
// it cannot be formed.
std::string ConfigString(const RenderInput& input);

// Claude first, then OpenCode, then the Codex config and auth fragments.
// All or nothing: CONFIG_INVALID "Agent target path contains unsafe
// characters" (checked per kind before it renders), MODEL_CONFIG_INVALID
// "Agent managed fragment could not be rendered" or "Agent render output
// exceeds the size limit" (the canonical document, paths and contents
// together above 2 MiB).
Result<std::vector<Fragment>> RenderFragments(const std::vector<Kind>& kinds,
                                              const std::map<Kind, AgentState>& targets, const RenderInput& input,
                                              std::string_view key);

}  // namespace korvex::agent
