/*
 * Reads each agent's own configuration file back into a model configuration section, and gives
 * discovery the helpers that compare sections with a catalog. Claude Code settings come from env
 * variables, OpenCode from the managed provider's models, and Codex from top-level TOML keys. Each
 * read-back is rebuilt as a document and passed through the document's reader, so only what that
 * reader accepts is returned. A file that is missing, malformed or outside the managed shape
 * yields nullopt, not an error. Scope guards zero raw bytes and decoded members on every return
 * path.
 */
#include "agent/models/readback.h"

#include <algorithm>
#include <charconv>

#include "agent/codex/toml.h"
#include "agent/core/checkpoint.h"
#include "agent/fragments/json_document.h"
#include "agent/fragments/opencode.h"
#include "agent/fragments/opencode_reach.h"
#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/reader.h"
#include "json/writer.h"

namespace korvex::agent {
namespace {

using modelconfig::Config;

// Not every integer above this fits exactly in a double, so larger token limits are refused.
constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first, so the substr offset can never go negative.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Agent files may hold the API key: their bytes and decoded members are
// zeroed before they are dropped.
struct ZeroOnExit {
  // Holds a reference, so the guard must be declared after the string it guards and must not
  // outlive it; it zeroes whatever the string holds at scope exit.
  std::string& bytes;
  ~ZeroOnExit() { ZeroBytes(bytes); }
};
struct ZeroMembersOnExit {
  RawObject& object;
  // Zeroes each member's value in place; the names are kept.
  ~ZeroMembersOnExit() {
    for (auto& [name, value] : object) ZeroBytes(value);
  }
};

const std::string* Member(const RawObject& object, std::string_view name) {
  // The returned pointer is valid only while object is unchanged and alive.
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// A present member that reads as a non-empty text (null reads as "").
std::optional<std::string> NonEmptyText(const std::string* raw) {
  if (raw == nullptr) return std::nullopt;
  std::optional<std::string> s = ReadsAsString(*raw);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A selection read from env under name: present, a non-empty text and a
// usable projection.
std::optional<modelconfig::Model> EnvSelection(const RawObject& env, std::string_view name) {
  // Absent, non-text or empty values give nullopt before any projection.
  std::optional<std::string> value = NonEmptyText(Member(env, name));
  if (!value) return std::nullopt;
  return ProjectClaudeSelection(*value);
}

modelconfig::ClaudeRole RoleAgainst(const modelconfig::Model& primary, modelconfig::Model selection) {
  modelconfig::ClaudeRole role;
  // A role equal to the primary is stored as inheriting it. For example, primary m-a with haiku
  // m-a yields haiku {"inherit_primary":true}.
  if (selection == primary) {
    role.inherit_primary = true;
  } else {
    role.selection = std::move(selection);
  }
  return role;
}

// The one section of doc through the document's reader: the structural one,
// or the full one against a catalog for the agent.
std::optional<Config> Reread(const Config& doc, std::optional<std::string> agent,
                             const std::vector<std::string>& catalog) {
  // Round-trips through canonical text. With an agent, the full reader also fails when a model is
  // outside the given catalog.
  Result<std::string> text = modelconfig::Canonical(doc);
  if (!text.ok()) return std::nullopt;
  Result<Config> read = agent ? modelconfig::Decode(*text, {*agent}, catalog) : modelconfig::DecodeStructural(*text);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::string> TomlText(const TomlTable& table, std::string_view name, bool& usable) {
  const TomlValue* v = Find(table, name);
  if (v == nullptr) return std::nullopt;
  // A present value of the wrong type clears usable and reads as absent; a missing key leaves
  // usable untouched.
  if (!v->is_string()) usable = false;
  return v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

std::optional<std::int64_t> TomlInteger(const TomlTable& table, std::string_view name, bool& usable) {
  const TomlValue* v = Find(table, name);
  if (v == nullptr) return std::nullopt;
  // Same rule as TomlText, for integers.
  if (!v->is_integer()) usable = false;
  return v->is_integer() ? std::optional<std::int64_t>(v->as_integer()) : std::nullopt;
}

// The members of a model entry that are copied as they stand.
constexpr std::string_view kOpenCodeCopied[] = {"name",        "reasoning", "attachment", "tool_call", "temperature",
                                                "limit",       "modalities", "interleaved", "options"};

}  // namespace

bool HasClaudeContextSuffix(std::string_view text) {
  // Finds the marker anywhere in the text, not only at the end; ProjectClaudeSelection uses this
  // to refuse a second marker.
  return text.find("[1m]") != std::string_view::npos || text.find("[1M]") != std::string_view::npos;
}

std::optional<modelconfig::Model> ProjectClaudeSelection(std::string_view value) {
  modelconfig::Model out;
  // Strips one trailing [1m] or [1M] into context "1m". "m-a[1m]" gives model m-a with context 1m.
  // "[1m]" alone, or "m-a[1m][1M]", gives nullopt because the rest is empty or still holds a
  // marker.
  for (std::string_view suffix : {std::string_view("[1m]"), std::string_view("[1M]")}) {
    if (!EndsWith(value, suffix)) continue;
    std::string_view rest = value.substr(0, value.size() - suffix.size());
    if (rest.empty() || HasClaudeContextSuffix(rest)) return std::nullopt;
    out.model = std::string(rest);
    out.context = "1m";
    return out;
  }
  // With no marker, the text is the model as it stands, and context stays unset.
  if (value.empty()) return std::nullopt;
  out.model = std::string(value);
  return out;
}

PositiveIntRead RawPositiveIntString(const std::string* raw) {
  // An absent member is usable with no value. Every refusal below returns {}, which the callers
  // treat as unusable.
  if (raw == nullptr) return {true, std::nullopt};
  // Only a JSON string counts: numbers do not, and null reads as "".
  std::optional<std::string> text = ReadsAsString(*raw);
  // 2^53-1 has 16 digits, so longer text cannot be in range in canonical form.
  if (!text || text->empty() || text->size() > 16) return {};
  std::int64_t n = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, n);
  // The to_string round trip refuses leading zeros: "007" parses to 7 but prints as "7". Values
  // below 1, such as "0" or "-5", fail n < 1.
  if (ec != std::errc() || end != last || n < 1 || n > kMaxSafeInteger || std::to_string(n) != *text) return {};
  return {true, n};
}

std::optional<Config> CurrentClaude(const std::string& settings_path) {
  Result<std::string> bytes = files::ReadConfig(settings_path);
  if (!bytes.ok()) return std::nullopt;
  ZeroOnExit zero_bytes{*bytes};
  std::optional<RawObject> doc = DecodeObject(*bytes);
  if (!doc) return std::nullopt;
  ZeroMembersOnExit zero_doc{*doc};
  const std::string* env_raw = Member(*doc, "env");
  // Without an env object, the file has no managed setup.
  std::optional<RawObject> env = env_raw != nullptr ? DecodeObject(*env_raw) : std::nullopt;
  if (!env) return std::nullopt;
  ZeroMembersOnExit zero_env{*env};

  modelconfig::ClaudeConfig section;
  std::optional<modelconfig::Model> primary = EnvSelection(*env, "ANTHROPIC_MODEL");
  // ANTHROPIC_MODEL is required; its display name is optional.
  if (!primary) return std::nullopt;
  primary->name = NonEmptyText(Member(*env, "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME"));
  section.primary = *primary;

  struct RoleSlot {
    std::string_view role;
    modelconfig::ClaudeRole* slot;
  } roles[] = {{"HAIKU", &section.haiku}, {"SONNET", &section.sonnet}, {"OPUS", &section.opus}};
  for (const RoleSlot& r : roles) {
    // HAIKU, SONNET and OPUS are each required; if any one is missing or empty, the whole file is
    // refused.
    const std::string name = "ANTHROPIC_DEFAULT_" + std::string(r.role) + "_MODEL";
    std::optional<modelconfig::Model> selection = EnvSelection(*env, name);
    if (!selection) return std::nullopt;
    // A role's display name is optional: anything but a non-empty text is ignored.
    selection->name = NonEmptyText(Member(*env, name + "_NAME"));
    *r.slot = RoleAgainst(section.primary, std::move(*selection));
  }

  // FABLE is optional, but once present it must project. Its _NAME, if present, must be non-empty
  // text, whereas a bad name on the three required roles is only ignored.
  if (const std::string* fable_raw = Member(*env, "ANTHROPIC_DEFAULT_FABLE_MODEL")) {
    std::optional<std::string> value = NonEmptyText(fable_raw);
    std::optional<modelconfig::Model> selection = value ? ProjectClaudeSelection(*value) : std::nullopt;
    if (!selection) return std::nullopt;
    if (const std::string* name_raw = Member(*env, "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME")) {
      selection->name = NonEmptyText(name_raw);
      if (!selection->name) return std::nullopt;
    }
    section.fable = RoleAgainst(section.primary, std::move(*selection));
  }

  PositiveIntRead context = RawPositiveIntString(Member(*env, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"));
  PositiveIntRead output = RawPositiveIntString(Member(*env, "CLAUDE_CODE_MAX_OUTPUT_TOKENS"));
  // Both limits are optional, but a present one that is unusable refuses the file.
  if (!context.usable || !output.usable) return std::nullopt;
  section.context_window = context.value;
  section.max_output_tokens = output.value;

  Config doc_out;
  doc_out.claude = std::move(section);
  // A structural read only: catalog membership is left to the caller.
  return Reread(doc_out, std::nullopt, {});
}

std::optional<Config> CurrentOpenCode(const std::string& config_path) {
  Result<std::string> bytes = files::ReadConfig(config_path);
  if (!bytes.ok()) return std::nullopt;
  ZeroOnExit zero_bytes{*bytes};
  std::optional<RawObject> root = DecodeOpenCodeObject(*bytes);
  if (!root) return std::nullopt;
  ZeroMembersOnExit zero_root{*root};

  std::optional<std::string> root_model = NonEmptyText(Member(*root, "model"));
  // The root model must start with the managed provider prefix; the rest of it becomes the default
  // model.
  if (!root_model || root_model->rfind(kOpenCodeRootModelPrefix, 0) != 0) return std::nullopt;
  const std::string default_model = root_model->substr(kOpenCodeRootModelPrefix.size());

  const std::string* provider_raw = Member(*root, "provider");
  std::optional<RawObject> providers = provider_raw ? DecodeObject(*provider_raw) : std::nullopt;
  if (!providers) return std::nullopt;
  ZeroMembersOnExit zero_providers{*providers};
  const std::string* managed_raw = Member(*providers, kOpenCodeProviderID);
  std::optional<RawObject> managed = managed_raw ? DecodeObject(*managed_raw) : std::nullopt;
  if (!managed) return std::nullopt;
  ZeroMembersOnExit zero_managed{*managed};
  const std::string* models_raw = Member(*managed, "models");
  std::optional<RawObject> models = models_raw ? DecodeObject(*models_raw) : std::nullopt;
  // An empty models map yields no section.
  if (!models || models->empty()) return std::nullopt;

  // The section is written out as text around the copied members, which
  // the document's reader then reads strictly (so a member that repeats a
  // name inside makes the read-back unusable).
  json::Writer w(json::WriteOptions::Compact(false));
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("opencode");
  w.BeginObject();
  w.Key("default_model");
  w.String(default_model);
  w.Key("models");
  w.BeginObject();
  std::vector<std::string> keys;
  // From each entry, only the members in kOpenCodeCopied are kept; any other member is dropped.
  // One entry that is not an object refuses the file.
  for (const auto& [id, entry_raw] : *models) {
    std::optional<RawObject> entry = DecodeObject(entry_raw);
    if (!entry) return std::nullopt;
    keys.push_back(id);
    w.Key(id);
    w.BeginObject();
    for (const auto& [name, value] : *entry) {
      if (std::find(std::begin(kOpenCodeCopied), std::end(kOpenCodeCopied), name) != std::end(kOpenCodeCopied)) {
        w.Key(name);
        w.Raw(value);
      }
    }
    // Variants whose members are all objects are copied as the section's variants. Otherwise the
    // same text is kept under extra.variants.
    if (const std::string* variants = Member(*entry, "variants")) {
      std::optional<RawObject> each = DecodeObject(*variants);
      bool objects = each.has_value() &&
                     std::all_of(each->begin(), each->end(), [](const auto& m) { return IsObjectText(m.second); });
      if (objects) {
        w.Key("variants");
        w.Raw(*variants);
      } else {
        w.Key("extra");
        w.BeginObject();
        w.Key("variants");
        w.Raw(*variants);
        w.EndObject();
      }
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  Result<std::string> text = w.Finish();
  // The default model must be one of the provider's model keys.
  if (!text.ok() || std::find(keys.begin(), keys.end(), default_model) == keys.end()) return std::nullopt;
  // The catalog is the file's own model keys, so this checks shape only, not whether the router
  // offers the models.
  Result<Config> read = modelconfig::Decode(*text, {std::string(modelconfig::kAgentOpenCode)}, keys);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::optional<Config> CurrentCodex(const std::string& config_toml_path) {
  Result<std::string> bytes = files::ReadConfig(config_toml_path);
  if (!bytes.ok()) return std::nullopt;
  ZeroOnExit zero_bytes{*bytes};
  std::optional<TomlTable> tree = DecodeTOML(*bytes);
  // Only a file whose model_provider is exactly the managed provider text is read; any other file
  // is left alone.
  if (!tree || !IsText(*tree, "model_provider", "korvex-router")) return std::nullopt;
  const TomlValue* model = Find(*tree, "model");
  if (model == nullptr || !model->is_string() || model->as_string().empty()) return std::nullopt;
  modelconfig::CodexConfig section;
  section.model = model->as_string();
  // usable collects type errors across all the optional keys, so one check below refuses the file.
  bool usable = true;
  section.reasoning_effort = TomlText(*tree, "model_reasoning_effort", usable);
  section.reasoning_summary = TomlText(*tree, "model_reasoning_summary", usable);
  section.verbosity = TomlText(*tree, "model_verbosity", usable);
  section.context_window = TomlInteger(*tree, "model_context_window", usable);
  section.auto_compact_token_limit = TomlInteger(*tree, "model_auto_compact_token_limit", usable);
  // The scope has no typed field, so it is kept as a string under extra.
  if (std::optional<std::string> scope = TomlText(*tree, "model_auto_compact_token_limit_scope", usable)) {
    section.extra.emplace("model_auto_compact_token_limit_scope", modelconfig::Value::String(std::move(*scope)));
  }
  if (!usable) return std::nullopt;
  Config doc;
  doc.codex = std::move(section);
  // The catalog is just the file's own model, so only shape can fail here.
  return Reread(doc, std::string(modelconfig::kAgentCodex), {model->as_string()});
}

std::optional<Config> TypedCurrentSection(Kind kind, const AgentState& state) {
  switch (kind) {
    case Kind::kClaude: return CurrentClaude(state.path);
    case Kind::kOpenCode: return CurrentOpenCode(state.path);
    case Kind::kCodex: return CurrentCodex(state.path);
  }
  // Reached only for a value outside the three kinds.
  return std::nullopt;
}

// Wraps the stored section as a version-1 document under the kind's agent key and reads it
// structurally. Any failure yields nullopt, so the caller falls back to reading the file.
std::optional<Config> DecodeAppliedSection(Kind kind, std::string_view stored_section) {
  Result<modelconfig::Value> value = modelconfig::DecodeValue(stored_section);
  if (!value.ok()) return std::nullopt;
  modelconfig::Object doc;
  doc.emplace("version", modelconfig::Value::Int(1));
  doc.emplace(std::string(ModelAgent(kind)), std::move(value).value());
  Result<std::string> text = modelconfig::CanonicalValue(modelconfig::Value(std::move(doc)));
  if (!text.ok()) return std::nullopt;
  Result<Config> read = modelconfig::DecodeStructural(*text);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// Every model id a section names, sorted and distinct. Claude roles that inherit the primary add
// nothing, and OpenCode contributes its model keys.
std::vector<std::string> SectionModelIDs(Kind kind, const Config& config) {
  std::vector<std::string> ids;
  switch (kind) {
    case Kind::kClaude:
      if (config.claude) {
        const modelconfig::ClaudeConfig& c = *config.claude;
        ids.push_back(c.primary.model);
        for (const modelconfig::ClaudeRole* role : {&c.haiku, &c.sonnet, &c.opus}) {
          if (role->selection) ids.push_back(role->selection->model);
        }
        if (c.fable && c.fable->selection) ids.push_back(c.fable->selection->model);
      }
      break;
    case Kind::kOpenCode:
      if (config.opencode) {
        for (const auto& [id, entry] : config.opencode->models) ids.push_back(id);
      }
      break;
    case Kind::kCodex:
      if (config.codex) ids.push_back(config.codex->model);
      break;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Keeps the input order while filtering, then sorts and deduplicates, so the result is in
// ModelsByAgent form even for unsorted input.
std::vector<std::string> Unavailable(const std::vector<std::string>& ids,
                                     const std::set<std::string, std::less<>>& catalog) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (catalog.find(id) == catalog.end()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Only the kind's section in to is replaced; the other sections of to stay as they were.
void MoveSection(Kind kind, Config& from, Config& to) {
  switch (kind) {
    case Kind::kClaude: to.claude = std::move(from.claude); break;
    case Kind::kOpenCode: to.opencode = std::move(from.opencode); break;
    case Kind::kCodex: to.codex = std::move(from.codex); break;
  }
}

}  // namespace korvex::agent
