// What an agent's own file says about its models: the managed settings of
// Claude Code, OpenCode and Codex read back into a section of the model
// configuration document. A read-back either yields a section that the
// document's reader accepts or nothing; it never reports why.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/detect/state.h"
#include "agent/modelconfig/config.h"

namespace korvex::agent {

// A Claude model value split from its one-million-token suffix: "[1m]" or
// "[1M]" at the end is cut once (context "1m"); the rest must be non-empty
// and hold neither suffix anywhere. Without a suffix the value is the
// model itself (usable when not empty). The name is never set.
std::optional<modelconfig::Model> ProjectClaudeSelection(std::string_view value);
// "[1m]" or "[1M]" anywhere in text.
bool HasClaudeContextSuffix(std::string_view text);

// A token count written as a JSON string: absent gives no value; present,
// it must be a string of a canonical decimal from 1 to 2^53-1.
struct PositiveIntRead {
  bool usable = false;
  std::optional<std::int64_t> value;
};
PositiveIntRead RawPositiveIntString(const std::string* raw);

// Each gives a document of version 1 holding the one section read back.
std::optional<modelconfig::Config> CurrentClaude(const std::string& settings_path);
// OpenCode's file is read with comments whatever its name, as OpenCode reads it.
std::optional<modelconfig::Config> CurrentOpenCode(const std::string& config_path);
std::optional<modelconfig::Config> CurrentCodex(const std::string& config_toml_path);
// The read-back of the detection record's agent from its file.
std::optional<modelconfig::Config> TypedCurrentSection(Kind kind, const AgentState& state);

// The section stored in the last-applied record, read by the structural
// reader of the document.
std::optional<modelconfig::Config> DecodeAppliedSection(Kind kind, std::string_view stored_section);

// The models one section of the document names, sorted by bytes and
// distinct: Claude's primary and every role with its own selection,
// OpenCode's model keys, Codex's model. Empty when the section is absent.
std::vector<std::string> SectionModelIDs(Kind kind, const modelconfig::Config& config);

// The identifiers missing from the catalog, each once, sorted by bytes.
std::vector<std::string> Unavailable(const std::vector<std::string>& ids,
                                     const std::set<std::string, std::less<>>& catalog);

// Moves the kind's section from one document to another.
void MoveSection(Kind kind, modelconfig::Config& from, modelconfig::Config& to);

}  // namespace korvex::agent
