// The model configuration document: which router models each coding agent
// uses and how. Read strictly, validated in a fixed order that stops at the
// first fault (a ValidationError), and written in a JSON form from which
// the canonical text is made.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/modelconfig/validation_error.h"
#include "agent/modelconfig/value.h"
#include "base/result.h"

namespace korvex::modelconfig {

// Agent names, in the order agents are always listed.
inline constexpr std::string_view kAgentClaude = "claude";
inline constexpr std::string_view kAgentOpenCode = "opencode";
inline constexpr std::string_view kAgentCodex = "codex";
// 0, 1, 2 for claude, opencode, codex; -1 for any other text.
int AgentOrder(std::string_view agent);

// One Claude model selection.
struct Model {
  std::string model;
  std::optional<std::string> name;
  std::optional<std::string> context;  // only "1m"
  bool operator==(const Model&) const = default;
};

// A Claude role: either inherits the primary model or names its own; a
// valid role has exactly one of the two set.
struct ClaudeRole {
  bool inherit_primary = false;
  std::optional<Model> selection;
  bool operator==(const ClaudeRole&) const = default;
};

struct ClaudeConfig {
  Model primary;
  std::optional<ClaudeRole> fable;
  ClaudeRole haiku;
  ClaudeRole sonnet;
  ClaudeRole opus;
  std::optional<std::int64_t> context_window;
  std::optional<std::int64_t> max_output_tokens;
  // Only the four description names; dropped from the JSON form when empty.
  std::map<std::string, std::string> extra;
  bool operator==(const ClaudeConfig&) const = default;
};

inline constexpr std::string_view kClaudeExtraNames[] = {
    "ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION",
};

struct OpenCodeLimit {
  std::int64_t context = 0;
  std::optional<std::int64_t> input;
  std::int64_t output = 0;
  bool operator==(const OpenCodeLimit&) const = default;
};

// Empty lists are dropped from the JSON form; the object itself stays.
struct OpenCodeModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
  bool operator==(const OpenCodeModalities&) const = default;
};

// "interleaved": the boolean true (no field) or {"field": ...}.
struct OpenCodeInterleaved {
  std::optional<std::string> field;
  bool operator==(const OpenCodeInterleaved&) const = default;
};

struct OpenCodeModelConfig {
  std::optional<std::string> name;
  std::optional<bool> reasoning;
  std::optional<bool> attachment;
  std::optional<bool> tool_call;
  std::optional<bool> temperature;
  std::optional<OpenCodeLimit> limit;
  std::optional<OpenCodeModalities> modalities;
  std::optional<OpenCodeInterleaved> interleaved;
  // Free-form settings; numbers keep their literal text. Each is dropped
  // from the JSON form when empty.
  Object options;
  std::map<std::string, Object> variants;
  Object extra;
  bool operator==(const OpenCodeModelConfig&) const = default;
};

struct OpenCodeConfig {
  std::string default_model;
  std::map<std::string, OpenCodeModelConfig> models;
  bool operator==(const OpenCodeConfig&) const = default;
};

struct CodexConfig {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> verbosity;
  std::optional<std::int64_t> context_window;
  std::optional<std::int64_t> auto_compact_token_limit;
  // Only "model_auto_compact_token_limit_scope"; dropped when empty.
  Object extra;
  bool operator==(const CodexConfig&) const = default;
};

struct Config {
  std::int64_t version = 1;
  std::optional<ClaudeConfig> claude;
  std::optional<OpenCodeConfig> opencode;
  std::optional<CodexConfig> codex;
  bool operator==(const Config&) const = default;
};

// Reads a document strictly and validates the sections of the selected
// agents, each model identifier required to be in the catalog. Every
// failure is a ValidationError.
Result<Config> Decode(std::string_view bytes, const std::vector<std::string>& agents,
                      const std::vector<std::string>& catalog);

// The same strict reading, with the selection made of the sections the
// document has and no catalog membership test.
Result<Config> DecodeStructural(std::string_view bytes);

// The ordinary JSON form (keys and omission rules above). An invalid Claude
// role fails with the plain error "invalid Claude role".
Result<Value> ToJson(const Config& config);
Result<Value> ClaudeRoleToJson(const ClaudeRole& role);

// The canonical JSON of the document's JSON form.
Result<std::string> Canonical(const Config& config);

// Shared field rules, also used by the token code.
//
// A model identifier: 1 to 256 bytes, no C0/DEL/C1 control, no Unicode
// White_Space at either end.
bool ValidId(std::string_view s);
// U+0000..001F or U+007F..009F anywhere in s.
bool HasControl(std::string_view s);
// A display name: non-empty, no control character.
bool ValidName(std::string_view s);
// A JSON integer literal from 0 to 2^53-1 ("-0" counts as 0).
std::optional<std::int64_t> IntegerValue(const Value& v);
// "unknown_field" at the pointer of the first member (in byte order) whose
// name is not allowed.
Error ExactKeys(const Object& o, std::string_view path, std::initializer_list<std::string_view> allowed);

}  // namespace korvex::modelconfig
