// Where the three agents keep their files, and what is found there.
// Detection only reads: it never creates, changes or locks an agent file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/codex/toml_value.h"
#include "agent/core/service.h"
#include "agent/detect/state.h"
#include "agent/files/config_read.h"
#include "base/result.h"

namespace korvex::agent {

inline constexpr std::string_view kClaudeConfigDirVar = "CLAUDE_CONFIG_DIR";
inline constexpr std::string_view kOpenCodeConfigVar = "OPENCODE_CONFIG";
inline constexpr std::string_view kCodexHomeVar = "CODEX_HOME";

// "settings.json" in the variable's directory, else in home/.claude.
std::string ClaudePaths(std::string_view home, std::string_view claude_config_dir);
// home/.config/opencode, the folder of OpenCode's own configuration files.
std::string OpenCodeConfigDir(std::string_view home);
// The variable's value itself, else home/.config/opencode/opencode.json,
// or opencode.jsonc beside it when only that one is a regular file.
std::string OpenCodePaths(std::string_view home, std::string_view opencode_config);
struct CodexFiles {
  std::string config;
  std::string auth;
};
// "config.toml" and "auth.json" in the variable's directory, else in home/.codex.
CodexFiles CodexPaths(std::string_view home, std::string_view codex_home);
// "jsonc" when the last element's extension is exactly ".jsonc", else "json".
std::string OpenCodeFormat(std::string_view path);

class Detector {
 public:
  explicit Detector(DetectorSettings settings) : settings_(std::move(settings)) {}

  // Three records, claude, opencode, codex; "resolve user home directory"
  // when there is no home directory.
  Result<std::vector<AgentState>> Detect() const;
  // Agent, path, auth path and format of each kind, examining nothing but
  // the OpenCode file choice; the platform's error without a home directory.
  Result<std::map<Kind, AgentState>> TargetStates() const;

 private:
  struct Locations {
    std::string claude;
    std::string opencode;
    bool opencode_overridden = false;
    std::string opencode_dir;
    std::string home;
    CodexFiles codex;
  };
  Result<Locations> Locate() const;
  std::string Env(std::string_view name) const;

  DetectorSettings settings_;
};

// One file, examined without reading it: absent, linked, not regular, not
// writable, its parent unusable.
RecoveryFileState InspectRecoveryTarget(std::string_view role, const std::string& path, std::string_view format);

// The top-level object of a JSON agent file after at most one leading
// byte-order mark, or the reason it is none: syntax_invalid (not exactly
// one JSON value) or unsupported_structure.
struct RecoveryObject {
  std::optional<files::ObjectMembers> object;
  std::string_view reason;
};
RecoveryObject DecodeRecoveryObject(std::string_view bytes);

// Reads a file that exists and has no blocking reason; a failure adds
// oversized or unreadable to the file.
std::optional<std::string> ReadInspected(const std::string& path, RecoveryFileState& file);

// Whether the model settings of a Codex configuration form a valid Codex
// section; the two token limits count only as TOML integers.
bool ValidCodexModelSettings(const TomlTable& config);

}  // namespace korvex::agent
