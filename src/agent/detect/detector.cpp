/*
 * Finds the configuration files of the three coding agents from a home directory override and
 * environment variables, then inspects each one. Every target first gets lstat-based recovery
 * reasons (link, not regular, not writable, unreadable, parent unusable). Only then are its bytes
 * read and decoded as JSON, with comments stripped for OpenCode, or as TOML for Codex. A per-agent
 * rule then decides whether it is configured for the router and whether it is invalid. Detect
 * returns the inspected states in the order Claude, OpenCode, Codex, while TargetStates returns
 * only the paths. ValidCodexModelSettings rebuilds Codex's model keys as a JSON model config and
 * checks it with modelconfig::Decode.
 */
#include "agent/detect/detector.h"

#include "agent/codex/codex.h"
#include "agent/codex/toml.h"
#include "agent/detect/opencode_companions.h"
#include "agent/fragments/claude_reach.h"
#include "agent/fragments/json_document.h"
#include "agent/fragments/opencode.h"
#include "agent/fragments/opencode_reach.h"
#include "agent/fragments/router_url.h"
#include "agent/files/config_read.h"
#include "agent/modelconfig/config.h"
#include "base/path.h"
#include "json/tokenizer.h"
#include "json/writer.h"
#include "platform/environment.h"
#include "platform/file.h"

namespace korvex::agent {
namespace {

using files::ObjectMembers;

// Returns the raw JSON text of a member, or null when the name is absent.
const std::string* Member(const ObjectMembers& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// True only for a string value that is not empty.
bool NonEmptyText(const ObjectMembers& object, std::string_view name) {
  const std::string* raw = Member(object, name);
  return raw != nullptr && ReadsAsNonEmptyString(*raw);
}

// Returns nullopt both when the member is absent and when its text does not decode as an object.
std::optional<ObjectMembers> ObjectMember(const ObjectMembers& object, std::string_view name) {
  const std::string* raw = Member(object, name);
  if (raw == nullptr) return std::nullopt;
  return files::DecodeObject(*raw);
}

// configured means the file points the agent at the router; wrong_kind makes the state invalid
// with an unsupported-structure reason.
struct RuleResult {
  bool configured = false;
  bool wrong_kind = false;
};

// Configured only when env is an object with a non-empty router base URL and all five non-empty
// strings below. This rule never reports wrong_kind.
RuleResult InspectClaude(const ObjectMembers& doc) {
  auto env = ObjectMember(doc, "env");
  if (!env) return {};
  const std::string* base = Member(*env, "ANTHROPIC_BASE_URL");
  auto base_text = base != nullptr ? ReadsAsString(*base) : std::nullopt;
  bool configured = base_text && !base_text->empty() && ValidRouterBaseURL(*base_text) &&
                    NonEmptyText(*env, "ANTHROPIC_AUTH_TOKEN") && NonEmptyText(*env, "ANTHROPIC_MODEL") &&
                    NonEmptyText(*env, "ANTHROPIC_DEFAULT_HAIKU_MODEL") &&
                    NonEmptyText(*env, "ANTHROPIC_DEFAULT_SONNET_MODEL") &&
                    NonEmptyText(*env, "ANTHROPIC_DEFAULT_OPUS_MODEL");
  return {configured, false};
}

bool TextIs(const ObjectMembers& object, std::string_view name, std::string_view want) {
  const std::string* raw = Member(object, name);
  if (raw == nullptr) return false;
  auto text = ReadsAsString(*raw);
  return text && *text == want;
}

RuleResult InspectOpenCode(const ObjectMembers& doc) {
  const std::string* provider = Member(doc, "provider");
  // A missing or null provider means the file is not configured, but it is not invalid either.
  if (provider == nullptr || IsNullText(*provider)) return {};
  auto providers = files::DecodeObject(*provider);
  // OpenCode stops at an entry that is no object; the managed one is replaced.
  if (!providers || ProvidersRefused(doc, true)) return {false, true};
  auto managed = ObjectMember(*providers, kOpenCodeProviderID);
  if (!managed) return {};
  auto options = ObjectMember(*managed, "options");
  if (!options) return {};
  const std::string* base = Member(*options, "baseURL");
  // The base URL must be a non-empty string and must pass ValidAPIValue.
  if (base == nullptr || !ReadsAsNonEmptyString(*base) || !ValidAPIValue(*base)) return {};
  if (!NonEmptyText(*options, "apiKey")) return {};
  const std::string* name = Member(*managed, "name");
  auto name_text = name != nullptr ? ReadsAsString(*name) : std::nullopt;
  if (!name_text || !IsManagedProviderDisplayName(*name_text)) return {};
  if (!TextIs(*managed, "npm", kOpenCodeProviderNpm)) return {};
  auto models = ObjectMember(*managed, "models");
  if (!models || models->empty()) return {};
  const std::string* model = Member(doc, "model");
  auto model_text = model != nullptr ? ReadsAsString(*model) : std::nullopt;
  // The root model is the prefix followed by a model id. For a model of the prefix plus "m", the
  // file counts as configured only when models has a member named "m".
  if (!model_text || !model_text->starts_with(kOpenCodeRootModelPrefix)) return {};
  return {models->count(model_text->substr(kOpenCodeRootModelPrefix.size())) > 0, false};
}

// The config file is always recovery.files[0], and the auth file is files[1] when one is given.
// writable requires every given path to be writable, while exists reflects only the config file.
AgentState BaseState(Kind kind, const std::string& path, const std::string& auth_path, std::string_view format) {
  AgentState s;
  s.agent = std::string(KindText(kind));
  s.name = std::string(AgentName(kind));
  s.path = path;
  s.auth_path = auth_path;
  s.format = std::string(format);
  s.recovery.files.push_back(InspectRecoveryTarget("config", path, format));
  s.writable = files::PathWritable(path);
  if (!auth_path.empty()) {
    s.writable = s.writable && files::PathWritable(auth_path);
    s.recovery.files.push_back(InspectRecoveryTarget("auth", auth_path, "json"));
  }
  s.exists = s.recovery.files[0].exists;
  return s;
}

// `home` is where "~/" of an OpenCode file reference leads.
AgentState InspectJSON(Kind kind, const std::string& path, std::string_view format,
                       RuleResult (*rule)(const ObjectMembers&), std::string_view home = {}) {
  AgentState s = BaseState(kind, path, "", format);
  s.home = std::string(home);
  RecoveryFileState& file = s.recovery.files[0];
  auto finish = [&] {
    FinalizeRecovery(s);
    return s;
  };
  // A reason from the lstat pass means the file is not read at all; the state is invalid only if
  // one of those reasons makes it invalid.
  if (!file.reasons.empty()) {
    s.invalid = file.HasInvalidMakingReason();
    return finish();
  }
  if (!file.exists) return finish();
  // ReadInspected has already added the oversized or unreadable reason.
  std::optional<std::string> bytes = ReadInspected(path, file);
  if (!bytes) {
    s.invalid = true;
    return finish();
  }
  // OpenCode reads every one of its files with comments, whatever the name.
  if (kind == Kind::kOpenCode) {
    Result<std::string> stripped = files::StripJSONC(*bytes);
    if (!stripped.ok()) {
      s.invalid = true;
      file.AddReason(kReasonSyntaxInvalid);
      return finish();
    }
    *bytes = std::move(stripped.value());
  }
  RecoveryObject decoded = DecodeRecoveryObject(*bytes);
  if (!decoded.object) {
    s.invalid = true;
    file.AddReason(decoded.reason);
    return finish();
  }
  // The rule only ever sees a decoded object. Its wrong_kind result takes precedence over the
  // per-agent checks that follow.
  RuleResult result = rule(*decoded.object);
  s.configured = result.configured;
  if (result.wrong_kind) {
    s.invalid = true;
    file.AddReason(kReasonUnsupportedStructure);
  } else if (kind == Kind::kClaude) {
    // A Claude Code env that is no object stops a write but the file is
    // still usable as it is.
    const std::string* env = Member(*decoded.object, "env");
    if (env != nullptr && !IsObjectText(*env)) {
      file.AddReason(kReasonUnsupportedStructure);
    } else if (ClaudeEnvLeavesRouter(*decoded.object)) {
      // Claude Code can use the file, but sends nothing to the router.
      s.configured = false;
      file.AddReason(kReasonUnsupportedStructure);
    }
  } else if (kind == Kind::kOpenCode &&
             ProviderFiltersExcludeRouter(*decoded.object, {s.home, path::native::Dir(path)})) {
    // OpenCode can use the file, but never the router while it says so.
    s.configured = false;
    file.AddReason(kReasonUnsupportedStructure);
  }
  return finish();
}

// The auth file is read first because the configured test needs api_key_login, and migratable
// needs the auth object.
AgentState InspectCodex(const CodexFiles& paths) {
  AgentState s = BaseState(Kind::kCodex, paths.config, paths.auth, "toml");
  RecoveryFileState& config = s.recovery.files[0];
  RecoveryFileState& auth = s.recovery.files[1];
  auto finish = [&] {
    FinalizeRecovery(s);
    return s;
  };
  auto either_invalid = [&] {
    return s.invalid || config.HasInvalidMakingReason() || auth.HasInvalidMakingReason();
  };

  std::optional<ObjectMembers> auth_object;
  bool api_key_login = false;
  // An auth file with a blocking reason is not read; its invalid-making reasons still count later
  // through either_invalid.
  if (auth.exists && !auth.HasBlockingReason()) {
    if (std::optional<std::string> bytes = ReadInspected(paths.auth, auth)) {
      RecoveryObject decoded = DecodeRecoveryObject(*bytes);
      if (decoded.object) {
        auth_object = std::move(decoded.object);
        api_key_login = TextIs(*auth_object, "auth_mode", "apikey") && NonEmptyText(*auth_object, "OPENAI_API_KEY");
      } else {
        s.invalid = true;
        auth.AddReason(decoded.reason);
      }
    } else {
      s.invalid = true;
    }
  }
  if (!config.exists) {
    // A missing config is invalid only through the auth file's problems.
    s.invalid = either_invalid();
    return finish();
  }
  if (config.HasBlockingReason()) {
    // Only the configuration's own reasons count here.
    s.invalid = config.HasInvalidMakingReason();
    return finish();
  }
  std::optional<std::string> bytes = ReadInspected(paths.config, config);
  if (!bytes) {
    s.invalid = true;
    return finish();
  }
  std::optional<TomlTable> tree = DecodeTOML(*bytes);
  if (!tree) {
    s.invalid = true;
    config.AddReason(kReasonSyntaxInvalid);
    return finish();
  }
  // When auth.json is absent or could not be decoded, an empty object stands in for it.
  s.migratable = ExactHistoricalCodex(*tree, auth_object.value_or(ObjectMembers{}));
  const TomlValue* providers = Find(*tree, kCodexProvidersKey);
  const TomlValue* provider =
      providers != nullptr && providers->is_table() ? Find(providers->as_table(), kCodexProviderID) : nullptr;
  bool configured = false;
  if (provider != nullptr && provider->is_table()) {
    const TomlTable& p = provider->as_table();
    const TomlValue* name = Find(p, "name");
    const TomlValue* base_url = Find(p, "base_url");
    const TomlValue* requires_auth = Find(p, "requires_openai_auth");
    const TomlValue* model = Find(*tree, "model");
    // All of these must hold: the root model provider and credential store, a non-empty string
    // model, the managed display name, the responses wire API, true requires_openai_auth, a valid
    // base_url, an API-key login in auth.json, and model settings that decode.
    configured = IsText(*tree, "model_provider", kCodexProviderID) && model != nullptr && model->is_string() &&
                 !model->as_string().empty() && IsText(*tree, "cli_auth_credentials_store", "file") &&
                 name != nullptr && name->is_string() && IsManagedProviderDisplayName(name->as_string()) &&
                 IsText(p, "wire_api", "responses") && requires_auth != nullptr && requires_auth->is_bool() &&
                 requires_auth->as_bool() && base_url != nullptr && base_url->is_string() &&
                 ValidAPIText(base_url->as_string()) && api_key_login && ValidCodexModelSettings(*tree);
  }
  s.configured = configured;
  s.invalid = either_invalid();
  return finish();
}

// A TOML value through the standard JSON writer; dates and times become
// their text.
void WriteTomlAsJson(json::Writer& w, const TomlValue& v) {
  // A datetime is written as its formatted text, and any value matching none of the earlier
  // branches is written as a table.
  if (v.is_bool()) {
    w.Bool(v.as_bool());
  } else if (v.is_integer()) {
    w.Int(v.as_integer());
  } else if (v.is_float()) {
    w.Double(v.as_float());
  } else if (v.is_string()) {
    w.String(v.as_string());
  } else if (v.is_datetime()) {
    w.String(FormatTomlDateTime(v.as_datetime()));
  } else if (v.is_array()) {
    w.BeginArray();
    for (const TomlValue& e : v.as_array()) WriteTomlAsJson(w, e);
    w.EndArray();
  } else {
    w.BeginObject();
    for (const auto& [key, member] : v.as_table()) {
      w.Key(key);
      WriteTomlAsJson(w, member);
    }
    w.EndObject();
  }
}

}  // namespace

std::string ClaudePaths(std::string_view home, std::string_view claude_config_dir) {
  // A non-empty Claude config directory replaces home/.claude, and settings.json is read inside
  // it.
  if (!claude_config_dir.empty()) return path::native::Join({claude_config_dir, "settings.json"});
  return path::native::Join({home, ".claude", "settings.json"});
}

std::string OpenCodeConfigDir(std::string_view home) { return path::native::Join({home, ".config", "opencode"}); }

std::string OpenCodePaths(std::string_view home, std::string_view opencode_config) {
  // A non-empty override is used as the full path.
  if (!opencode_config.empty()) return std::string(opencode_config);
  const std::string dir = OpenCodeConfigDir(home);
  std::string json = path::native::Join({dir, "opencode.json"});
  std::string jsonc = path::native::Join({dir, "opencode.jsonc"});
  // The .jsonc name is chosen only when opencode.json is not a regular file and opencode.jsonc is;
  // otherwise the .json path is returned even if neither exists.
  if (!files::IsRegularFile(json) && files::IsRegularFile(jsonc)) return jsonc;
  return json;
}

CodexFiles CodexPaths(std::string_view home, std::string_view codex_home) {
  std::string dir = codex_home.empty() ? path::native::Join({home, ".codex"}) : std::string(codex_home);
  return CodexFiles{path::native::Join({dir, "config.toml"}), path::native::Join({dir, "auth.json"})};
}

std::string OpenCodeFormat(std::string_view path) {
  // The extension compare is exact, so ".JSONC" gives "json".
  return path::native::Ext(path) == ".jsonc" ? "jsonc" : "json";
}

std::string Detector::Env(std::string_view name) const {
  // A null lookup falls back to the process environment, and both an unset and an empty variable
  // give "".
  std::optional<std::string> value = settings_.lookup_env ? settings_.lookup_env(name) : platform::GetEnv(name);
  return value.value_or("");
}

Result<Detector::Locations> Detector::Locate() const {
  std::string home = settings_.home;
  if (home.empty()) {
    // The platform home directory is asked for only when no override is set.
    KORVEX_ASSIGN_OR_RETURN(home, platform::HomeDir());
  }
  Locations l;
  l.claude = ClaudePaths(home, Env(kClaudeConfigDirVar));
  std::string opencode = Env(kOpenCodeConfigVar);
  l.opencode = OpenCodePaths(home, opencode);
  // The OpenCode path counts as overridden only when the variable is non-empty.
  l.opencode_overridden = !opencode.empty();
  l.opencode_dir = OpenCodeConfigDir(home);
  l.home = home;
  l.codex = CodexPaths(home, Env(kCodexHomeVar));
  return l;
}

Result<std::vector<AgentState>> Detector::Detect() const {
  Result<Locations> l = Locate();
  // Detect replaces any Locate failure with this fixed message, whereas TargetStates passes
  // Locate's error through.
  if (!l.ok()) return Error::New("resolve user home directory");
  std::vector<AgentState> states;
  states.push_back(InspectJSON(Kind::kClaude, l->claude, "json", InspectClaude));
  states.push_back(
      InspectJSON(Kind::kOpenCode, l->opencode, OpenCodeFormat(l->opencode), InspectOpenCode, l->home));
  // states.back() is the OpenCode state pushed just above, and its companion files are added to
  // it.
  states.back().path_overridden = l->opencode_overridden;
  AddOpenCodeCompanions(states.back(), OpenCodeCompanions(l->opencode_dir, l->opencode, l->opencode_overridden));
  states.push_back(InspectCodex(l->codex));
  return states;
}

Result<std::map<Kind, AgentState>> Detector::TargetStates() const {
  KORVEX_ASSIGN_OR_RETURN(Locations l, Locate());
  std::map<Kind, AgentState> targets;
  // Builds bare states holding paths and formats only; no file content is inspected.
  auto add = [&](Kind kind, std::string path, std::string auth_path, std::string format) {
    AgentState s;
    s.agent = std::string(KindText(kind));
    s.path = std::move(path);
    s.auth_path = std::move(auth_path);
    s.format = std::move(format);
    targets.emplace(kind, std::move(s));
  };
  add(Kind::kClaude, l.claude, "", "json");
  add(Kind::kOpenCode, l.opencode, "", OpenCodeFormat(l.opencode));
  // operator[] finds the entry that add has just inserted.
  targets[Kind::kOpenCode].path_overridden = l.opencode_overridden;
  targets[Kind::kOpenCode].home = l.home;
  add(Kind::kCodex, l.codex.config, l.codex.auth, "toml");
  return targets;
}

RecoveryFileState InspectRecoveryTarget(std::string_view role, const std::string& path, std::string_view format) {
  RecoveryFileState file;
  file.role = std::string(role);
  file.path = path;
  file.format = std::string(format);
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (info.ok()) {
    file.exists = true;
    // Lstat does not follow links, so a link at the final component is reported before any
    // regular-file test.
    if (platform::IsFinalComponentLink(path, *info)) {
      file.AddReason(kReasonLinked);
    } else if (!info->IsRegular()) {
      file.AddReason(kReasonNonRegular);
    } else if (!files::PathWritable(path)) {
      file.AddReason(kReasonNotWritable);
    }
  } else if (!platform::IsNotExist(info.error())) {
    // Any Lstat failure other than does-not-exist is unreadable, and exists stays false.
    file.AddReason(kReasonUnreadable);
  }
  Result<platform::FileInfo> parent = platform::Stat(path::native::Dir(path));
  // The parent is checked even when the file is missing. It must be a directory with the owner
  // write bit 0200 set; other users' access is not consulted.
  if (!parent.ok() || !parent->IsDirectory() || (parent->mode & 0200) == 0) {
    file.AddReason(kReasonParentUnavailable);
  }
  return file;
}

std::optional<std::string> ReadInspected(const std::string& path, RecoveryFileState& file) {
  Result<std::string> bytes = files::ReadConfig(path);
  if (bytes.ok()) return std::move(bytes.value());
  // A file over the config reader's size limit is reported as oversized; every other read failure
  // is unreadable.
  file.AddReason(bytes.error().Is(files::ErrConfigTooLarge()) ? kReasonOversized : kReasonUnreadable);
  return std::nullopt;
}

RecoveryObject DecodeRecoveryObject(std::string_view bytes) {
  // One pass for the usual object; only a text that is none is read again
  // to tell bad syntax (exactly one value, without recursion and within the
  // decoder's depth) from another kind of value. Each pass skips one leading
  // byte-order mark, as the object reader does: a second one is bad syntax.
  std::optional<ObjectMembers> object = files::DecodeObject(bytes);
  if (object) return {std::move(object), {}};
  // When the second pass reports a failure the text is bad syntax; otherwise it is JSON of another
  // kind, such as [1], which is an unsupported structure.
  if (json::Validate(json::SkipUtf8Bom(bytes))) return {std::nullopt, kReasonSyntaxInvalid};
  return {std::nullopt, kReasonUnsupportedStructure};
}

// For model = "m" and model_verbosity = "low", the document built is
// {"version":1,"codex":{"model":"m","verbosity":"low"}}, checked against a catalog holding "m".
bool ValidCodexModelSettings(const TomlTable& config) {
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"model_reasoning_effort", "reasoning_effort"},
      {"model_reasoning_summary", "reasoning_summary"},
      {"model_verbosity", "verbosity"},
      {"model_context_window", "context_window"},
      {"model_auto_compact_token_limit", "auto_compact_token_limit"},
  };
  // Token limits must be TOML integers, as a write reads them back.
  for (std::string_view key : {"model_context_window", "model_auto_compact_token_limit"}) {
    const TomlValue* v = Find(config, key);
    // The integer test comes first because the writer would otherwise emit a float or a string for
    // these keys without complaint.
    if (v != nullptr && !v->is_integer()) return false;
  }
  const TomlValue* model = Find(config, "model");
  json::Writer w(json::WriteOptions::Compact(true));
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("codex");
  w.BeginObject();
  if (model != nullptr) {
    w.Key("model");
    WriteTomlAsJson(w, *model);
  }
  for (const auto& [toml_key, json_key] : kFields) {
    if (const TomlValue* v = Find(config, toml_key)) {
      w.Key(json_key);
      WriteTomlAsJson(w, *v);
    }
  }
  // The scope key has no codex field of its own, so it goes under "extra".
  if (const TomlValue* scope = Find(config, "model_auto_compact_token_limit_scope")) {
    w.Key("extra");
    w.BeginObject();
    w.Key("model_auto_compact_token_limit_scope");
    WriteTomlAsJson(w, *scope);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  Result<std::string> doc = w.Finish();
  // A document the writer cannot finish counts as invalid settings.
  if (!doc.ok()) return false;
  std::vector<std::string> catalog;
  if (model != nullptr && model->is_string()) catalog.push_back(model->as_string());
  // The catalog is empty when model is absent or not a string.
  return modelconfig::Decode(*doc, {"codex"}, catalog).ok();
}

}  // namespace korvex::agent
