// The "opencode" section: one entry per router model, with capabilities,
// limits and free-form provider settings that reach OpenCode's own
// configuration unchanged, so they are bounded and may not name
// credentials, headers, endpoints or the provider wiring.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "agent/modelconfig/config.h"
#include "agent/modelconfig/value.h"
#include "base/result.h"

namespace korvex::modelconfig {

// Validates the section's object (at "/opencode") against the catalog of
// valid identifiers; membership is tested only when check_catalog is set.
Result<OpenCodeConfig> ParseOpenCode(const Object* section, const std::set<std::string, std::less<>>& catalog,
                                     bool check_catalog);

// The section's JSON form: empty options, variants, extra and modality
// lists are dropped.
Value OpenCodeToJson(const OpenCodeConfig& config);
// One model entry's JSON form, by the same rules.
Value OpenCodeModelToJson(const OpenCodeModelConfig& entry);

// Whether a free-form member name touches credentials or the provider
// wiring: lower-cased (A-Z, and U+0130 and U+212A, the only other code
// points whose lower case is ASCII), "_", "-" and "." deleted, then
// searched for the protected fragments.
bool ProtectedKey(std::string_view name);

// The free-form rules on a value at depth 0 with an optional allowlist for
// the root object's member names.
Error ValidateFreeForm(const Value& value, const std::string& path, const std::set<std::string_view>* allowlist);

}  // namespace korvex::modelconfig
