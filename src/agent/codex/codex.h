// The Codex settings the manager owns: root keys and the provider table
// "korvex-router" of "config.toml", and the API-key login of "auth.json".
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/codex/toml_value.h"
#include "agent/fragments/cleanup_transform.h"
#include "agent/fragments/json_document.h"
#include "agent/modelconfig/config.h"
#include "agent/modelconfig/value.h"
#include "base/result.h"

namespace korvex::agent {

// Always managed, in this order.
inline constexpr std::array<std::string_view, 3> kCodexFixedKeys = {"model_provider", "model",
                                                                    "cli_auth_credentials_store"};
// Managed when the section sets the matching field.
inline constexpr std::array<std::string_view, 5> kCodexOptionalKeys = {
    "model_reasoning_effort", "model_reasoning_summary", "model_verbosity", "model_context_window",
    "model_auto_compact_token_limit"};
// Removed whenever the manager writes "auth.json", in this order.
inline constexpr std::array<std::string_view, 5> kCodexOtherLoginMembers = {
    "tokens", "last_refresh", "agent_identity", "personal_access_token", "bedrock_api_key"};
inline constexpr std::string_view kCodexProviderID = "korvex-router";
inline constexpr std::string_view kCodexProvidersKey = "model_providers";
inline constexpr std::string_view kCodexProviderPath = "model_providers.korvex-router";
inline constexpr std::string_view kCodexAuthModePath = "auth.auth_mode";
inline constexpr std::string_view kCodexAPIKeyPath = "auth.OPENAI_API_KEY";

// A document value as TOML: texts, booleans, lists and objects as such, a
// number as an integer when its text is a decimal 64-bit integer, else as
// a float. null is no value (a member holding it is left out); null
// inside a list fails.
Result<std::optional<TomlValue>> TomlFromJson(const modelconfig::Value& value);

// The managed keys of "config.toml".
Result<TomlTable> CodexManagedConfig(const modelconfig::CodexConfig& section, std::string_view api_base_url);
// Its root keys other than model_providers: the fixed keys, then the
// optional keys the section sets, then its extra names.
std::vector<std::string> CodexManagedRootKeys(const modelconfig::CodexConfig& section);

// A fresh "config.toml".
Result<std::string> RenderCodexFragment(const modelconfig::CodexConfig& section, std::string_view api_base_url);

// The managed keys merged into the current "config.toml" (empty when it
// does not exist). Obsolete keys are optional keys the last apply owned
// that the section no longer sets; legacy removes the migrated setup.
Result<std::string> MergeCodex(std::string_view current, const modelconfig::CodexConfig& section,
                               std::string_view api_base_url, const std::set<std::string>& obsolete_keys,
                               bool legacy);

// "auth.json" logging in with the key, the other logins taken out.
Result<std::string> RenderCodexAuthFragment(std::string_view key, const std::optional<RawObject>& current);

struct CodexMergeAssessment {
  bool provider_collision = false;
  bool auth_change = false;
  bool approval_required = false;
  bool legacy = false;
  bool operator==(const CodexMergeAssessment&) const = default;
};

// What a merge into the current files would change (either may be absent).
// CODEX_AUTH_UNSUPPORTED when the configuration forces the ChatGPT login.
Result<CodexMergeAssessment> AssessCodexMerge(const TomlTable* config, const RawObject* auth);

// The legacy setup that a merge may migrate.
bool ExactHistoricalCodex(const TomlTable& config, const RawObject& auth);

// The fixed root keys whose current values a merge would replace with a
// choice of the user's own: model_provider naming another provider, then
// model whatever its value. None for the legacy setup (auth may be absent),
// whose choice the manager made and migrates.
std::vector<std::string> CodexUserChoiceKeys(const TomlTable& config, const RawObject* auth);

// Whether a value holds exactly the canonical API base URL of a numeric
// loopback router.
bool LoopbackRouterURL(const TomlValue& value);

// Whether a provider's display name is one the manager writes or wrote.
bool IsManagedProviderDisplayName(std::string_view name);

// "config.toml" without the keys the saved section made the manager own.
Result<CleanupTransform> CleanupCodexConfig(std::string_view current, const modelconfig::CodexConfig* saved);
// "auth.json" without the two managed members.
Result<CleanupTransform> CleanupCodexAuth(const RawObject& current);

}  // namespace korvex::agent
