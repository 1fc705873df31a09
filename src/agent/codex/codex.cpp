/*
 * Converts a saved codex section into TOML settings, and writes, inspects or removes those
 * settings in an existing TOML config and JSON auth file. CodexManagedConfig produces the managed
 * root keys plus one managed provider table. MergeCodex writes them into an existing config after
 * deleting the fixed keys, the caller's obsolete keys and, for the legacy layout, historical
 * entries. CleanupCodexConfig and CleanupCodexAuth remove the same keys again and record which
 * ones were present. AssessCodexMerge and CodexUserChoiceKeys read the existing files to decide
 * whether a merge needs approval; ExactHistoricalCodex recognizes one exact legacy layout.
 */
#include "agent/codex/codex.h"

#include <charconv>

#include "agent/codex/toml.h"
#include "agent/core/operation_error.h"
#include "agent/fragments/opencode.h"
#include "agent/fragments/router_url.h"
#include "agent/modelconfig/canonical.h"
#include "base/secret_bytes.h"

namespace korvex::agent {
namespace {

constexpr const char* kInvalidToml = "Codex configuration is invalid TOML";

// Accepts only an optional leading minus followed by ASCII digits, so "1.0", "+5" and "1e3" return
// nullopt; from_chars also rejects values outside int64, such as "9223372036854775808".
std::optional<std::int64_t> DecimalInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// These are the same fields AssessCodexMerge checks when deciding whether an existing provider
// entry is managed.
TomlTable ManagedProvider(std::string_view api_base_url) {
  TomlTable provider;
  provider.emplace("name", TomlValue(std::string(kManagedProviderName)));
  provider.emplace("wire_api", TomlValue("responses"));
  provider.emplace("requires_openai_auth", TomlValue(true));
  provider.emplace("base_url", TomlValue(std::string(api_base_url)));
  return provider;
}

const TomlTable* TableAt(const TomlTable& table, std::string_view name) {
  const TomlValue* v = Find(table, name);
  return v != nullptr && v->is_table() ? &v->as_table() : nullptr;
}

bool IsTrue(const TomlTable& table, std::string_view name) {
  const TomlValue* v = Find(table, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

const std::string* Member(const RawObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// A member that should hold a text counts as absent when it does not.
std::optional<std::string> TextMember(const RawObject& object, std::string_view name) {
  const std::string* raw = Member(object, name);
  if (raw == nullptr) return std::nullopt;
  return ReadsAsString(*raw);
}

bool NonEmptyTextMember(const RawObject& object, std::string_view name) {
  auto text = TextMember(object, name);
  return text.has_value() && !text->empty();
}

}  // namespace

// Null becomes an empty optional rather than an error, because TOML has no null: object members
// drop it, CodexManagedConfig erases the key, and arrays reject it.
Result<std::optional<TomlValue>> TomlFromJson(const modelconfig::Value& value) {
  using Kind = modelconfig::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return std::optional<TomlValue>();
    case Kind::kBool:
      return std::optional<TomlValue>(TomlValue(value.as_bool()));
    case Kind::kInt:
      return std::optional<TomlValue>(TomlValue(value.as_int()));
    case Kind::kDouble:
      return std::optional<TomlValue>(TomlValue(value.as_double()));
    case Kind::kNumberText: {
      // Plain integer text within the int64 range becomes an integer; anything else must be
      // accepted by ParseNumberText, or the conversion fails.
      if (auto i = DecimalInt64(value.number_text())) return std::optional<TomlValue>(TomlValue(*i));
      auto d = modelconfig::ParseNumberText(value.number_text());
      if (!d) return Error::New("number cannot be written as TOML");
      return std::optional<TomlValue>(TomlValue(*d));
    }
    case Kind::kString:
      return std::optional<TomlValue>(TomlValue(value.as_string()));
    case Kind::kArray: {
      TomlArray out;
      for (const modelconfig::Value& element : value.as_array()) {
        KORVEX_ASSIGN_OR_RETURN(std::optional<TomlValue> converted, TomlFromJson(element));
        if (!converted) return Error::New("array element is null");
        out.push_back(std::move(*converted));
      }
      return std::optional<TomlValue>(TomlValue(std::move(out)));
    }
    case Kind::kObject: {
      TomlTable out;
      for (const auto& [name, member] : value.as_object()) {
        KORVEX_ASSIGN_OR_RETURN(std::optional<TomlValue> converted, TomlFromJson(member));
        if (converted) out.insert_or_assign(name, std::move(*converted));
      }
      return std::optional<TomlValue>(TomlValue(std::move(out)));
    }
  }
  return Error::New("unknown value");
}

// The extra entries are applied last, so an extra can overwrite any managed key, including the
// providers table, or erase it when its value is null.
Result<TomlTable> CodexManagedConfig(const modelconfig::CodexConfig& section, std::string_view api_base_url) {
  TomlTable config;
  config.emplace("model_provider", TomlValue(std::string(kCodexProviderID)));
  config.emplace("model", TomlValue(section.model));
  config.emplace("cli_auth_credentials_store", TomlValue("file"));
  TomlTable providers;
  providers.emplace(std::string(kCodexProviderID), ManagedProvider(api_base_url));
  config.emplace(std::string(kCodexProvidersKey), std::move(providers));
  if (section.reasoning_effort) config.emplace("model_reasoning_effort", TomlValue(*section.reasoning_effort));
  if (section.reasoning_summary) config.emplace("model_reasoning_summary", TomlValue(*section.reasoning_summary));
  if (section.verbosity) config.emplace("model_verbosity", TomlValue(*section.verbosity));
  if (section.context_window) config.emplace("model_context_window", TomlValue(*section.context_window));
  if (section.auto_compact_token_limit) {
    config.emplace("model_auto_compact_token_limit", TomlValue(*section.auto_compact_token_limit));
  }
  for (const auto& [name, value] : section.extra) {
    KORVEX_ASSIGN_OR_RETURN(std::optional<TomlValue> converted, TomlFromJson(value));
    if (converted) {
      config.insert_or_assign(name, std::move(*converted));
    } else {
      config.erase(name);
    }
  }
  return config;
}

// Must list the keys CodexManagedConfig may write. set[i] pairs with kCodexOptionalKeys[i], so the
// two orders must agree; extra names are listed whether or not their value is null.
std::vector<std::string> CodexManagedRootKeys(const modelconfig::CodexConfig& section) {
  std::vector<std::string> keys(kCodexFixedKeys.begin(), kCodexFixedKeys.end());
  const bool set[] = {section.reasoning_effort.has_value(), section.reasoning_summary.has_value(),
                      section.verbosity.has_value(), section.context_window.has_value(),
                      section.auto_compact_token_limit.has_value()};
  for (std::size_t i = 0; i < kCodexOptionalKeys.size(); ++i) {
    if (set[i]) keys.emplace_back(kCodexOptionalKeys[i]);
  }
  for (const auto& [name, value] : section.extra) keys.push_back(name);
  return keys;
}

Result<std::string> RenderCodexFragment(const modelconfig::CodexConfig& section, std::string_view api_base_url) {
  KORVEX_ASSIGN_OR_RETURN(TomlTable config, CodexManagedConfig(section, api_base_url));
  return EncodeTOML(config);
}

Result<std::string> MergeCodex(std::string_view current, const modelconfig::CodexConfig& section,
                               std::string_view api_base_url, const std::set<std::string>& obsolete_keys,
                               bool legacy) {
  TomlTable root;
  // Empty current text starts from an empty table instead of being decoded.
  if (!current.empty()) {
    auto decoded = DecodeTOML(current);
    if (!decoded) return OperationError(ErrorCode::kConfigInvalid, kInvalidToml);
    root = std::move(*decoded);
  }
  // Fixed and obsolete keys are removed before the managed set is written back, so keys that are
  // no longer in use do not linger.
  for (std::string_view key : kCodexFixedKeys) root.erase(std::string(key));
  for (const std::string& key : obsolete_keys) root.erase(key);
  if (legacy) root.erase("disable_response_storage");
  TomlTable providers;
  // Existing providers other than the managed ID are kept; a providers value that is not a table
  // is replaced by a fresh table.
  if (auto it = root.find(kCodexProvidersKey); it != root.end() && it->second.is_table()) {
    providers = std::move(it->second.as_table());
  }
  if (legacy) providers.erase("custom");
  providers.insert_or_assign(std::string(kCodexProviderID), ManagedProvider(api_base_url));
  root.insert_or_assign(std::string(kCodexProvidersKey), std::move(providers));
  KORVEX_ASSIGN_OR_RETURN(TomlTable managed, CodexManagedConfig(section, api_base_url));
  // The managed providers key is skipped because the merged providers table has already been
  // stored.
  for (auto& [key, value] : managed) {
    if (key != kCodexProvidersKey) root.insert_or_assign(key, std::move(value));
  }
  return EncodeTOML(root);
}

// Drops the other-login members, then sets API-key mode with the key JSON-quoted. Only the map's
// copy of the key is zeroed after marshaling; the returned text still contains it.
Result<std::string> RenderCodexAuthFragment(std::string_view key, const std::optional<RawObject>& current) {
  RawObject doc = current.value_or(RawObject{});
  for (std::string_view member : kCodexOtherLoginMembers) doc.erase(std::string(member));
  std::string quoted_key;
  json::AppendQuoted(quoted_key, key, false);
  doc.insert_or_assign("auth_mode", "\"apikey\"");
  doc.insert_or_assign("OPENAI_API_KEY", std::move(quoted_key));
  auto out = MarshalIndentedObject(doc);
  SecureZero(doc["OPENAI_API_KEY"]);
  return out;
}

bool IsManagedProviderDisplayName(std::string_view name) {
  return name == kManagedProviderName || name == kCodexProviderID;
}

// Compares ApiURL of the text, with one trailing "/v1" removed, against the text with one trailing
// "/" removed, so only URLs that ApiURL itself would produce pass.
bool LoopbackRouterURL(const TomlValue& value) {
  if (!value.is_string()) return false;
  std::string_view text = value.as_string();
  std::string_view base = text;
  if (base.ends_with("/v1")) base.remove_suffix(3);
  auto api = ApiURL(base);
  if (!api.ok()) return false;
  std::string_view expected = text;
  if (expected.ends_with("/")) expected.remove_suffix(1);
  return *api == expected;
}

// Requires exact matches: the custom provider has exactly four entries with fixed values, the root
// keys hold fixed strings, and the auth file has a non-empty key with an absent, empty or apikey
// mode.
bool ExactHistoricalCodex(const TomlTable& config, const RawObject& auth) {
  const TomlTable* providers = TableAt(config, kCodexProvidersKey);
  if (providers == nullptr) return false;
  const TomlTable* custom = TableAt(*providers, "custom");
  if (custom == nullptr || custom->size() != 4) return false;
  if (!IsText(config, "model_provider", "custom") || !IsText(config, "model", "gpt-5.5") ||
      !IsTrue(config, "disable_response_storage")) {
    return false;
  }
  const TomlValue* base_url = Find(*custom, "base_url");
  if (!IsText(*custom, "name", "5ombrel") || !IsText(*custom, "wire_api", "responses") ||
      !IsTrue(*custom, "requires_openai_auth") || base_url == nullptr || !LoopbackRouterURL(*base_url)) {
    return false;
  }
  if (!NonEmptyTextMember(auth, "OPENAI_API_KEY")) return false;
  auto mode = TextMember(auth, "auth_mode");
  return !mode || mode->empty() || *mode == "apikey";
}

std::vector<std::string> CodexUserChoiceKeys(const TomlTable& config, const RawObject* auth) {
  static const RawObject kNoAuth;
  std::vector<std::string> out;
  // The recognized legacy layout reports no user choices; otherwise any model_provider other than
  // the managed ID, and any model key, count as user choices.
  if (ExactHistoricalCodex(config, auth != nullptr ? *auth : kNoAuth)) return out;
  if (Find(config, "model_provider") != nullptr && !IsText(config, "model_provider", kCodexProviderID)) {
    out.emplace_back("model_provider");
  }
  if (Find(config, "model") != nullptr) out.emplace_back("model");
  return out;
}

Result<CodexMergeAssessment> AssessCodexMerge(const TomlTable* config, const RawObject* auth) {
  static const TomlTable kNoConfig;
  static const RawObject kNoAuth;
  const TomlTable& cfg = config != nullptr ? *config : kNoConfig;
  // This policy check fails the whole assessment before anything else is looked at.
  if (IsText(cfg, "forced_login_method", "chatgpt")) {
    return OperationError(ErrorCode::kCodexAuthUnsupported, "Codex policy requires ChatGPT authentication");
  }
  CodexMergeAssessment a;
  a.legacy = ExactHistoricalCodex(cfg, auth != nullptr ? *auth : kNoAuth);
  if (const TomlTable* providers = TableAt(cfg, kCodexProvidersKey)) {
    if (const TomlValue* entry = Find(*providers, kCodexProviderID)) {
      if (!entry->is_table()) {
        a.provider_collision = true;
      } else {
        const TomlTable& p = entry->as_table();
        const TomlValue* name = Find(p, "name");
        const TomlValue* base_url = Find(p, "base_url");
        // An entry under the managed ID is a collision unless it has a managed display name, the
        // responses wire API, required auth and a loopback router URL; extra fields are not
        // checked.
        a.provider_collision = name == nullptr || !name->is_string() || !IsManagedProviderDisplayName(name->as_string()) ||
                               !IsText(p, "wire_api", "responses") || !IsTrue(p, "requires_openai_auth") ||
                               base_url == nullptr || !LoopbackRouterURL(*base_url);
      }
    }
  }
  bool api_key_login = false;
  if (auth != nullptr) {
    auto mode = TextMember(*auth, "auth_mode");
    // API-key login needs apikey mode and a non-empty key, and any other-login member cancels it.
    api_key_login = mode && *mode == "apikey" && NonEmptyTextMember(*auth, "OPENAI_API_KEY");
    for (std::string_view member : kCodexOtherLoginMembers) {
      if (Member(*auth, member) != nullptr) api_key_login = false;
    }
  }
  const TomlValue* store = Find(cfg, "cli_auth_credentials_store");
  // A missing or non-string store setting counts as file storage.
  bool file_store = store == nullptr || !store->is_string() || store->as_string() == "file";
  // Anything short of an API-key login with file storage is an auth change, and either a legacy
  // layout or an auth change requires approval.
  a.auth_change = !(api_key_login && file_store);
  a.approval_required = a.legacy || a.auth_change;
  return a;
}

// Removes the root keys the saved section would write, listing only those actually present. The
// managed provider is removed under kCodexProviderPath, and an emptied providers table is dropped.
// A providers value that is not a table fails the cleanup, and a root left empty turns the result
// into a delete.
Result<CleanupTransform> CleanupCodexConfig(std::string_view current, const modelconfig::CodexConfig* saved) {
  if (saved == nullptr) return OperationError(ErrorCode::kConfigInvalid, "saved Codex configuration is invalid");
  auto decoded = DecodeTOML(current);
  if (!decoded) return OperationError(ErrorCode::kConfigInvalid, kInvalidToml);
  TomlTable& root = *decoded;
  std::vector<std::string> removed;
  for (const std::string& key : CodexManagedRootKeys(*saved)) {
    if (root.erase(key) > 0) removed.push_back(key);
  }
  if (auto it = root.find(kCodexProvidersKey); it != root.end()) {
    if (!it->second.is_table()) {
      return OperationError(ErrorCode::kConfigInvalid, "Codex model providers setting is not a table");
    }
    TomlTable& providers = it->second.as_table();
    if (auto entry = providers.find(kCodexProviderID); entry != providers.end()) {
      if (!entry->second.is_table()) {
        return OperationError(ErrorCode::kConfigInvalid, "Codex managed provider is not a table");
      }
      providers.erase(entry);
      removed.emplace_back(kCodexProviderPath);
    }
    if (providers.empty()) root.erase(it);
  }
  KORVEX_ASSIGN_OR_RETURN(std::string content, EncodeTOML(root));
  return NewCleanupTransform(std::move(content), root.empty(), std::move(removed));
}

// Works on a copy. For example, a file holding only auth_mode and OPENAI_API_KEY lists both paths
// and becomes a delete.
Result<CleanupTransform> CleanupCodexAuth(const RawObject& current) {
  RawObject doc = current;
  std::vector<std::string> removed;
  if (doc.erase("auth_mode") > 0) removed.emplace_back(kCodexAuthModePath);
  if (doc.erase("OPENAI_API_KEY") > 0) removed.emplace_back(kCodexAPIKeyPath);
  KORVEX_ASSIGN_OR_RETURN(std::string content, MarshalCleanupObject(doc));
  return NewCleanupTransform(std::move(content), doc.empty(), std::move(removed));
}

}  // namespace korvex::agent
