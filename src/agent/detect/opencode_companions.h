// The files OpenCode reads besides the one the manager writes, and those
// among them that keep OpenCode off the router whatever the write does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/detect/state.h"

namespace korvex::agent {

struct OpenCodeCompanion {
  std::string path;
  bool merged_later = false;  // wins over the written file, member by member
};

// OpenCode merges config.json, opencode.json, then opencode.jsonc of its
// configuration folder, then the file that OPENCODE_CONFIG names. Besides
// `taken`: the folder's config.json (merged before it); with the variable
// set, also the folder's other two files (merged before it); without, the
// opencode.jsonc beside a taken opencode.json (merged after it), or the
// opencode.json beside a taken opencode.jsonc (merged before it).
std::vector<OpenCodeCompanion> OpenCodeCompanions(std::string_view config_dir, std::string_view taken,
                                                  bool overridden);

// The companion as a recovery file when it stands in the way: it is no
// regular file (a folder, a FIFO, a link to one; reason non_regular), it
// cannot be read, is no JSONC object, its "provider" or an entry in it is
// no object (null included), its root provider filters keep korvex-router
// out, or, merged later, it sets a root model or the managed provider
// (reason unsupported_structure). Nothing when it is harmless, empty (a
// byte-order mark alone included) or absent, behind a link to nothing too
// (OpenCode reads none of these).
// "~/" of a file reference leads to `home`.
std::optional<RecoveryFileState> InspectOpenCodeCompanion(const OpenCodeCompanion& companion, std::string_view home);

// Lists each companion at fault after the state's own file; such an agent
// is never configured. "~/" of a file reference leads to the state's home.
void AddOpenCodeCompanions(AgentState& state, const std::vector<OpenCodeCompanion>& companions);

// Detection listed a companion at fault: a write would not reach OpenCode.
bool OpenCodeCompanionAtFault(const AgentState& state);

}  // namespace korvex::agent
