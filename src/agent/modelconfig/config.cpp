/*
 * Validates a decoded JSON object into a Config and writes a Config back out as JSON. ParseConfig
 * checks the top-level keys, requires version 1, and makes the set of agent sections match the
 * requested agents exactly; it then hands each section to its own parser, which can check model
 * ids against a catalog. Every rejection is a validation error carrying a JSON pointer and a rule
 * name, and the first one found is returned. Decode checks the catalog, while DecodeStructural
 * takes the agents from whichever sections are present and skips the catalog. ToJson rebuilds a
 * Value tree, and Canonical writes it through CanonicalRecord.
 */
#include "agent/modelconfig/config.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/opencode.h"
#include "agent/modelconfig/reader.h"
#include "base/unicode.h"

namespace korvex::modelconfig {
namespace {

// Every integer up to this bound has an exact double, which matters because record writing passes
// integers through a double.
constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

// IntegerValue already limits values to 0..2^53-1, so this adds only the lower bound of 1. Both 0
// and "-0" are refused.
std::optional<std::int64_t> PositiveValue(const Value* v) {
  if (v == nullptr) return std::nullopt;
  std::optional<std::int64_t> i = IntegerValue(*v);
  if (!i || *i < 1) return std::nullopt;
  return i;
}

// 1 to 64 characters, each one of a-z, 0-9, "_" or "-".
bool IsLowerToken(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

struct Catalog {
  // std::less<> lets Has look up a string_view without building a std::string.
  std::set<std::string, std::less<>> ids;
  bool check = false;
  // With check off, every id counts as present.
  bool Has(std::string_view id) const { return !check || ids.find(id) != ids.end(); }
};

// parseModel, at pointer p.
Result<Model> ParseModel(const Value* v, const std::string& p, const Catalog& catalog) {
  if (v == nullptr || !v->is_object()) return MakeValidationError(p, "object");
  const Object& o = v->as_object();
  // Only unknown keys are refused here. Whether model is present is checked next.
  KORVEX_TRY(ExactKeys(o, p, {"model", "name", "context"}));
  Model m;
  const Value* model = Find(o, "model");
  // A missing, malformed or "[1m]"-suffixed id fails with model_id before the catalog is
  // consulted.
  if (model == nullptr || !model->is_string() || !ValidId(model->as_string()) ||
      EndsWith(model->as_string(), "[1m]")) {
    return MakeValidationError(p + "/model", "model_id");
  }
  if (!catalog.Has(model->as_string())) return MakeValidationError(p + "/model", "catalog");
  m.model = model->as_string();
  if (const Value* name = Find(o, "name")) {
    if (!name->is_string() || !ValidName(name->as_string())) return MakeValidationError(p + "/name", "name");
    m.name = name->as_string();
  }
  if (const Value* context = Find(o, "context")) {
    if (!context->is_string() || context->as_string() != "1m") return MakeValidationError(p + "/context", "enum");
    m.context = context->as_string();
  }
  return m;
}

// parseRole, at pointer p.
Result<ClaudeRole> ParseRole(const Value* v, const std::string& p, const Catalog& catalog) {
  if (v == nullptr || !v->is_object()) return MakeValidationError(p, "object");
  const Object& o = v->as_object();
  ClaudeRole role;
  // Only the exact shape {"inherit_primary": true} inherits. Any other object is parsed as a
  // model, so {"inherit_primary": false} fails in ExactKeys with unknown_field at p +
  // "/inherit_primary".
  if (o.size() == 1) {
    const Value* inherit = Find(o, "inherit_primary");
    if (inherit != nullptr && inherit->is_bool() && inherit->as_bool()) {
      role.inherit_primary = true;
      return role;
    }
  }
  KORVEX_ASSIGN_OR_RETURN(Model m, ParseModel(v, p, catalog));
  role.selection = std::move(m);
  return role;
}

Result<ClaudeConfig> ParseClaude(const Value* v, const Catalog& catalog) {
  const std::string base = "/claude";
  if (v == nullptr || !v->is_object()) return MakeValidationError(base, "object");
  const Object& o = v->as_object();
  KORVEX_TRY(ExactKeys(o, base,
                       {"primary", "fable", "haiku", "sonnet", "opus", "context_window", "max_output_tokens",
                        "extra"}));
  ClaudeConfig c;
  // primary, haiku, sonnet and opus are required: Find returns null for a missing one, and the
  // parser reports "object" at its pointer. fable is optional.
  KORVEX_ASSIGN_OR_RETURN(c.primary, ParseModel(Find(o, "primary"), base + "/primary", catalog));
  if (const Value* fable = Find(o, "fable")) {
    KORVEX_ASSIGN_OR_RETURN(ClaudeRole role, ParseRole(fable, base + "/fable", catalog));
    c.fable = std::move(role);
  }
  KORVEX_ASSIGN_OR_RETURN(c.haiku, ParseRole(Find(o, "haiku"), base + "/haiku", catalog));
  KORVEX_ASSIGN_OR_RETURN(c.sonnet, ParseRole(Find(o, "sonnet"), base + "/sonnet", catalog));
  KORVEX_ASSIGN_OR_RETURN(c.opus, ParseRole(Find(o, "opus"), base + "/opus", catalog));
  if (const Value* cw = Find(o, "context_window")) {
    c.context_window = PositiveValue(cw);
    if (!c.context_window) return MakeValidationError(base + "/context_window", "positive_integer");
  }
  if (const Value* mot = Find(o, "max_output_tokens")) {
    c.max_output_tokens = PositiveValue(mot);
    if (!c.max_output_tokens) return MakeValidationError(base + "/max_output_tokens", "positive_integer");
  }
  // A window set for the whole section excludes any per-model context. Checks run in the order
  // primary, haiku, sonnet, opus, fable, and only the first conflict is reported.
  if (c.context_window) {
    // Output tokens must be strictly less than the window. For example, a window of 1000 with 1000
    // output tokens fails.
    if (c.max_output_tokens && *c.max_output_tokens >= *c.context_window) {
      return MakeValidationError(base + "/max_output_tokens", "integer_relationship");
    }
    if (c.primary.context) return MakeValidationError(base + "/primary/context", "context_conflict");
    const std::pair<const char*, const ClaudeRole*> roles[] = {
        {"haiku", &c.haiku}, {"sonnet", &c.sonnet}, {"opus", &c.opus}};
    for (const auto& [name, role] : roles) {
      if (role->selection && role->selection->context) {
        return MakeValidationError(base + "/" + name + "/context", "context_conflict");
      }
    }
    if (c.fable && c.fable->selection && c.fable->selection->context) {
      return MakeValidationError(base + "/fable/context", "context_conflict");
    }
  }
  if (const Value* extra = Find(o, "extra")) {
    if (!extra->is_object()) return MakeValidationError(base + "/extra", "object");
    for (const auto& [name, text] : extra->as_object()) {
      const bool known = std::find(std::begin(kClaudeExtraNames), std::end(kClaudeExtraNames), name) !=
                         std::end(kClaudeExtraNames);
      // An unknown name and a non-string value both fail with rule allowlist.
      if (!known || !text.is_string()) return MakeValidationError(Pointer(base + "/extra", name), "allowlist");
      // Descriptions end up in the agent's environment: no control
      // characters, as for display names.
      if (HasControl(text.as_string())) return MakeValidationError(Pointer(base + "/extra", name), "name");
      c.extra.emplace(name, text.as_string());
    }
  }
  return c;
}

Result<CodexConfig> ParseCodex(const Value* v, const Catalog& catalog) {
  const std::string base = "/codex";
  if (v == nullptr || !v->is_object()) return MakeValidationError(base, "object");
  const Object& o = v->as_object();
  KORVEX_TRY(ExactKeys(o, base,
                       {"model", "reasoning_effort", "reasoning_summary", "verbosity", "context_window",
                        "auto_compact_token_limit", "extra"}));
  CodexConfig c;
  const Value* model = Find(o, "model");
  // Unlike ParseModel, a missing or malformed id here is reported with rule catalog, not model_id.
  if (model == nullptr || !model->is_string() || !ValidId(model->as_string()) ||
      !catalog.Has(model->as_string())) {
    return MakeValidationError(base + "/model", "catalog");
  }
  c.model = model->as_string();
  if (const Value* effort = Find(o, "reasoning_effort")) {
    if (!effort->is_string() || !IsLowerToken(effort->as_string())) {
      return MakeValidationError(base + "/reasoning_effort", "lowercase_token");
    }
    c.reasoning_effort = effort->as_string();
  }
  if (const Value* summary = Find(o, "reasoning_summary")) {
    if (!summary->is_string() || !OneOf(summary->as_string(), {"auto", "concise", "detailed", "none"})) {
      return MakeValidationError(base + "/reasoning_summary", "enum");
    }
    c.reasoning_summary = summary->as_string();
  }
  if (const Value* verbosity = Find(o, "verbosity")) {
    if (!verbosity->is_string() || !OneOf(verbosity->as_string(), {"low", "medium", "high"})) {
      return MakeValidationError(base + "/verbosity", "enum");
    }
    c.verbosity = verbosity->as_string();
  }
  if (const Value* cw = Find(o, "context_window")) {
    c.context_window = PositiveValue(cw);
    if (!c.context_window) return MakeValidationError(base + "/context_window", "positive_integer");
  }
  if (const Value* limit = Find(o, "auto_compact_token_limit")) {
    c.auto_compact_token_limit = PositiveValue(limit);
    if (!c.auto_compact_token_limit) return MakeValidationError(base + "/auto_compact_token_limit", "positive_integer");
    // The limit may equal the window but not exceed it. It is compared only when a window was
    // given, and this works because the window is parsed just above.
    if (c.context_window && *c.auto_compact_token_limit > *c.context_window) {
      return MakeValidationError(base + "/auto_compact_token_limit", "maximum_context");
    }
  }
  if (const Value* extra = Find(o, "extra")) {
    if (!extra->is_object()) return MakeValidationError(base + "/extra", "object");
    const Object& e = extra->as_object();
    KORVEX_TRY(ExactKeys(e, base + "/extra", {"model_auto_compact_token_limit_scope"}));
    if (const Value* scope = Find(e, "model_auto_compact_token_limit_scope")) {
      if (!scope->is_string() || !OneOf(scope->as_string(), {"total", "body_after_prefix"})) {
        return MakeValidationError(base + "/extra/model_auto_compact_token_limit_scope", "enum");
      }
    }
    // The whole extra object is kept as given, after only its single allowed key has been checked.
    c.extra = e;
  }
  return c;
}

// parseConfig: the top-level rules.
Result<Config> ParseConfig(const Object& root, const std::vector<std::string>& agents,
                           const std::vector<std::string>& catalog_ids, bool check_catalog) {
  KORVEX_TRY(ExactKeys(root, "", {"version", "claude", "opencode", "codex"}));
  const Value* version = Find(root, "version");
  // Only an integer value exactly equal to 1 passes. "1.0" holds a non-digit, IntegerValue refuses
  // it, and the error is version.
  std::optional<std::int64_t> v = version == nullptr ? std::nullopt : IntegerValue(*version);
  if (!v || *v != 1) return MakeValidationError("/version", "version");

  bool selected[3] = {false, false, false};
  // An unknown agent or a repeated one fails before the empty-list check, so an empty list reports
  // agents only when nothing else went wrong.
  for (const std::string& agent : agents) {
    int order = AgentOrder(agent);
    if (order < 0) return MakeValidationError("", "agent");
    if (selected[order]) return MakeValidationError("", "unique_agents");
    selected[order] = true;
  }
  if (agents.empty()) return MakeValidationError("", "agents");

  // Kept in AgentOrder's order, so index i refers to the same agent in both selected and names.
  const std::string_view names[3] = {kAgentClaude, kAgentOpenCode, kAgentCodex};
  for (int i = 0; i < 3; ++i) {
    const bool present = Find(root, names[i]) != nullptr;
    // A section must be present exactly when its agent is selected. Both an extra section and a
    // missing one fail with section_scope.
    if (present != selected[i]) return MakeValidationError("/" + std::string(names[i]), "section_scope");
  }

  Catalog catalog;
  catalog.check = check_catalog;
  for (const std::string& id : catalog_ids) {
    // Ids that fail ValidId are dropped without an error, so they can never match a model.
    if (ValidId(id)) catalog.ids.insert(id);
  }

  Config config;
  config.version = 1;
  if (selected[0]) {
    KORVEX_ASSIGN_OR_RETURN(ClaudeConfig c, ParseClaude(Find(root, kAgentClaude), catalog));
    config.claude = std::move(c);
  }
  if (selected[1]) {
    const Value* section = Find(root, kAgentOpenCode);
    if (section == nullptr || !section->is_object()) return MakeValidationError("/opencode", "object");
    // ParseOpenCode gets the raw id set and the check flag instead of the Catalog struct.
    KORVEX_ASSIGN_OR_RETURN(OpenCodeConfig c, ParseOpenCode(&section->as_object(), catalog.ids, check_catalog));
    config.opencode = std::move(c);
  }
  if (selected[2]) {
    KORVEX_ASSIGN_OR_RETURN(CodexConfig c, ParseCodex(Find(root, kAgentCodex), catalog));
    config.codex = std::move(c);
  }
  return config;
}

// Optional fields appear only when set.
Value ModelToJson(const Model& m) {
  Object o;
  o.emplace("model", Value::String(m.model));
  if (m.name) o.emplace("name", Value::String(*m.name));
  if (m.context) o.emplace("context", Value::String(*m.context));
  return Value(std::move(o));
}

}  // namespace

// The index serves as a position in ParseConfig's selected and names arrays; -1 means unknown.
int AgentOrder(std::string_view agent) {
  if (agent == kAgentClaude) return 0;
  if (agent == kAgentOpenCode) return 1;
  if (agent == kAgentCodex) return 2;
  return -1;
}

// Reports C0 controls and DEL from single bytes, and C1 controls (U+0080 to U+009F) from decoded
// multibyte sequences.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    unicode::DecodedRune d = unicode::DecodeRune(s, i);
    if (d.rune >= 0x80 && d.rune <= 0x9F) return true;
    i += d.size;
  }
  return false;
}

bool ValidName(std::string_view s) { return !s.empty() && !HasControl(s); }

// 1 to 256 bytes, with no controls and no whitespace at either end as TrimSpace judges it.
bool ValidId(std::string_view s) {
  if (s.empty() || s.size() > 256 || HasControl(s)) return false;
  return unicode::TrimSpace(s).size() == s.size();
}

std::optional<std::int64_t> IntegerValue(const Value& v) {
  // Native integers must already lie in 0..2^53-1. Negative values are refused, not clamped.
  if (v.kind() == Value::Kind::kInt) {
    if (v.as_int() < 0 || v.as_int() > kMaxSafeInteger) return std::nullopt;
    return v.as_int();
  }
  if (!v.is_number_text()) return std::nullopt;
  std::string_view t = v.number_text();
  // "-0" is the only text with a sign that is accepted, and it counts as 0.
  if (t == "-0") return 0;
  // Compare lengths before converting so long digit runs cannot overflow.
  if (t.empty() || t.size() > 16) return std::nullopt;
  // Leading zeros, fractions, exponents and signs are all refused, because only plain digits pass.
  // Sixteen digits reach at most 9999999999999999, which fits in int64, and the bound is checked
  // afterwards. For example, "9007199254740992" passes the length check but fails the bound.
  if (t[0] == '0' && t.size() > 1) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxSafeInteger) return std::nullopt;
  return value;
}

// Returns the first unknown member in the object's iteration order. An empty Error means success.
// Missing keys are not checked.
Error ExactKeys(const Object& o, std::string_view path, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : o) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return MakeValidationError(Pointer(path, name), "unknown_field");
    }
  }
  return Error();
}

Result<Config> Decode(std::string_view bytes, const std::vector<std::string>& agents,
                      const std::vector<std::string>& catalog) {
  KORVEX_ASSIGN_OR_RETURN(Object root, DecodeConfigObject(bytes));
  // The last argument switches catalog checking on.
  return ParseConfig(root, agents, catalog, true);
}

// Validates shape only: the agents are whichever sections exist, and every model id is accepted.
Result<Config> DecodeStructural(std::string_view bytes) {
  KORVEX_ASSIGN_OR_RETURN(Object root, DecodeConfigObject(bytes));
  std::vector<std::string> agents;
  for (std::string_view name : {kAgentClaude, kAgentOpenCode, kAgentCodex}) {
    if (Find(root, name) != nullptr) agents.emplace_back(name);
  }
  return ParseConfig(root, agents, {}, false);
}

Result<Value> ClaudeRoleToJson(const ClaudeRole& role) {
  // Exactly one of inherit_primary and selection may be set. Both or neither fail.
  if (role.inherit_primary && !role.selection) {
    Object o;
    o.emplace("inherit_primary", Value::Bool(true));
    return Value(std::move(o));
  }
  if (!role.inherit_primary && role.selection) return ModelToJson(*role.selection);
  return Error::New("invalid Claude role");
}

Result<Value> ToJson(const Config& config) {
  Object root;
  root.emplace("version", Value::Int(config.version));
  if (config.claude) {
    const ClaudeConfig& c = *config.claude;
    Object o;
    o.emplace("primary", ModelToJson(c.primary));
    KORVEX_ASSIGN_OR_RETURN(Value haiku, ClaudeRoleToJson(c.haiku));
    KORVEX_ASSIGN_OR_RETURN(Value sonnet, ClaudeRoleToJson(c.sonnet));
    KORVEX_ASSIGN_OR_RETURN(Value opus, ClaudeRoleToJson(c.opus));
    o.emplace("haiku", std::move(haiku));
    o.emplace("sonnet", std::move(sonnet));
    o.emplace("opus", std::move(opus));
    if (c.fable) {
      KORVEX_ASSIGN_OR_RETURN(Value fable, ClaudeRoleToJson(*c.fable));
      o.emplace("fable", std::move(fable));
    }
    if (c.context_window) o.emplace("context_window", Value::Int(*c.context_window));
    if (c.max_output_tokens) o.emplace("max_output_tokens", Value::Int(*c.max_output_tokens));
    if (!c.extra.empty()) {
      Object extra;
      for (const auto& [name, text] : c.extra) extra.emplace(name, Value::String(text));
      o.emplace("extra", Value(std::move(extra)));
    }
    root.emplace("claude", Value(std::move(o)));
  }
  if (config.opencode) root.emplace("opencode", OpenCodeToJson(*config.opencode));
  if (config.codex) {
    const CodexConfig& c = *config.codex;
    Object o;
    o.emplace("model", Value::String(c.model));
    if (c.reasoning_effort) o.emplace("reasoning_effort", Value::String(*c.reasoning_effort));
    if (c.reasoning_summary) o.emplace("reasoning_summary", Value::String(*c.reasoning_summary));
    if (c.verbosity) o.emplace("verbosity", Value::String(*c.verbosity));
    if (c.context_window) o.emplace("context_window", Value::Int(*c.context_window));
    if (c.auto_compact_token_limit) o.emplace("auto_compact_token_limit", Value::Int(*c.auto_compact_token_limit));
    if (!c.extra.empty()) o.emplace("extra", Value(c.extra));
    root.emplace("codex", Value(std::move(o)));
  }
  return Value(std::move(root));
}

Result<std::string> Canonical(const Config& config) {
  KORVEX_ASSIGN_OR_RETURN(Value json, ToJson(config));
  // Goes through the record writer, which passes integers through a double. The parsers keep every
  // integer at or below 2^53-1, so they come out exact.
  return CanonicalRecord(json);
}

}  // namespace korvex::modelconfig
