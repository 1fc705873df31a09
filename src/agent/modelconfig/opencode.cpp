/*
 * Turns the "opencode" section of a parsed value tree into a typed OpenCodeConfig and writes such
 * a config back as a tree. ParseOpenCode checks the section's keys, the model count and each model
 * id, then hands each entry to ParseOpenCodeModel. That function in turn uses ParseLimit,
 * ParseModalities and ParseInterleaved for the fixed fields and ValidateTree for the free-form
 * options, variants and extra objects. Every check stops at the first failure and reports it as a
 * JSON-pointer path with a short rule name. OpenCodeToJson and OpenCodeModelToJson build the tree
 * back, writing only the members that are set.
 */
#include "agent/modelconfig/opencode.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/reader.h"
#include "base/unicode.h"

namespace korvex::modelconfig {
namespace {

// More members than this under /opencode/models gives "max_properties".
constexpr std::size_t kMaxModels = 1'000;
constexpr std::size_t kMaxKeyBytes = 128;
// Containers may nest 16 levels, the free-form root being the first.
constexpr int kMaxFreeFormDepth = 15;

// Matched as substrings of the key after ProtectedKey folds it, so "API_Key" folds to "apikey" and
// matches, and any key that merely contains a fragment, such as "authors", is refused too.
constexpr std::string_view kProtectedFragments[] = {
    "apikey", "credential", "auth",       "token",     "secret", "password", "bearer", "header",
    "url",    "endpoint",   "provider",   "connection", "transport", "proxy", "fetch",
};

// Applies only to the members of extra itself: ValidateTree passes no allowlist to children, so
// keys nested inside "cost" or "variants" are not checked against it.
const std::set<std::string_view> kExtraAllowlist = {"family",       "release_date", "cost",
                                                     "status",       "experimental", "variants"};

Error Fault(std::string path, std::string rule) { return MakeValidationError(std::move(path), std::move(rule)); }

// An empty name passes here; the variants loop rejects empty names on its own.
bool ValidKeyName(std::string_view name) { return name.size() <= kMaxKeyBytes && !HasControl(name); }

// depth counts the containers above v, and every root call passes 0. A container met at depth 16
// or more is refused, which gives 16 nesting levels. Null is refused anywhere in a free-form tree.
// An object's keys are checked in this order: key form, then allowlist, then the protected check,
// then recursion, and the first fault found is returned.
Error ValidateTree(const Value& v, const std::string& path, int depth,
                   const std::set<std::string_view>* allowlist) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Fault(path, "null");
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      return Error();
    case Value::Kind::kString:
      if (v.as_string().size() > kMaxStringBytes) return Fault(path, "string_size");
      return Error();
    case Value::Kind::kNumberText:
      // A number kept as literal text must be accepted by ParseNumberText, the same reading the
      // canonical writer uses.
      if (!ParseNumberText(v.number_text())) return Fault(path, "number");
      return Error();
    case Value::Kind::kDouble:
      if (!std::isfinite(v.as_double())) return Fault(path, "number");
      return Error();
    case Value::Kind::kArray: {
      if (depth > kMaxFreeFormDepth) return Fault(path, "depth");
      const Array& a = v.as_array();
      if (a.size() > kMaxArrayElements) return Fault(path, "array_size");
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Pointer appends the index as a pointer segment, and children never inherit the
        // allowlist.
        KORVEX_TRY(ValidateTree(a[i], Pointer(path, i), depth + 1, nullptr));
      }
      return Error();
    }
    case Value::Kind::kObject: {
      if (depth > kMaxFreeFormDepth) return Fault(path, "depth");
      for (const auto& [name, child] : v.as_object()) {
        std::string member = Pointer(path, name);
        if (!ValidKeyName(name)) return Fault(member, "key");
        if (allowlist != nullptr && allowlist->find(name) == allowlist->end()) return Fault(member, "allowlist");
        if (ProtectedKey(name)) return Fault(member, "protected_path");
        KORVEX_TRY(ValidateTree(child, member, depth + 1, nullptr));
      }
      return Error();
    }
  }
  return Error();
}

// context and output are required, and each must give an integer of at least 1 through
// IntegerValue. context is checked first, so when both are bad only /context is reported. input is
// optional but may not exceed context: context 8000 with input 9000 gives "maximum_context".
Result<OpenCodeLimit> ParseLimit(const Value& v, const std::string& l) {
  if (!v.is_object()) return Fault(l, "object");
  const Object& o = v.as_object();
  KORVEX_TRY(ExactKeys(o, l, {"context", "input", "output"}));
  auto positive = [&](std::string_view name) -> std::optional<std::int64_t> {
    const Value* m = Find(o, name);
    if (m == nullptr) return std::nullopt;
    std::optional<std::int64_t> i = IntegerValue(*m);
    if (!i || *i < 1) return std::nullopt;
    return i;
  };
  OpenCodeLimit limit;
  std::optional<std::int64_t> context = positive("context");
  if (!context) return Fault(l + "/context", "positive_integer");
  std::optional<std::int64_t> output = positive("output");
  if (!output) return Fault(l + "/output", "positive_integer");
  limit.context = *context;
  limit.output = *output;
  // Presence is tested first, so "input": 0 is a fault rather than being ignored.
  if (Find(o, "input") != nullptr) {
    limit.input = positive("input");
    if (!limit.input) return Fault(l + "/input", "positive_integer");
    if (*limit.input > limit.context) return Fault(l + "/input", "maximum_context");
  }
  return limit;
}

// Both lists are optional, and each element must be one of the five names. A repeat such as
// ["text","text"] faults at the list's path, not the element's. An empty array is accepted and
// yields an empty vector.
Result<OpenCodeModalities> ParseModalities(const Value& v, const std::string& d) {
  if (!v.is_object()) return Fault(d, "object");
  const Object& o = v.as_object();
  KORVEX_TRY(ExactKeys(o, d, {"input", "output"}));
  OpenCodeModalities modalities;
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {{"input", &modalities.input},
                                                                          {"output", &modalities.output}};
  for (const auto& [name, out] : lists) {
    const Value* list = Find(o, name);
    if (list == nullptr) continue;
    const std::string p = d + "/" + std::string(name);
    if (!list->is_array()) return Fault(p, "array");
    const Array& a = list->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Value& e = a[i];
      if (!e.is_string() ||
          !(e.as_string() == "text" || e.as_string() == "audio" || e.as_string() == "image" ||
            e.as_string() == "video" || e.as_string() == "pdf")) {
        return Fault(Pointer(p, i), "enum");
      }
      if (std::find(out->begin(), out->end(), e.as_string()) != out->end()) return Fault(p, "unique");
      out->push_back(e.as_string());
    }
  }
  return modalities;
}

// true stands for the default with no field and yields an empty OpenCodeInterleaved; false is
// refused as "enum". The object form must hold exactly "field" with one of three names. m is the
// model's path, so faults land under /interleaved.
Result<OpenCodeInterleaved> ParseInterleaved(const Value& v, const std::string& m) {
  const std::string p = m + "/interleaved";
  if (v.is_bool()) {
    if (!v.as_bool()) return Fault(p, "enum");
    return OpenCodeInterleaved{};
  }
  if (!v.is_object()) return Fault(p, "shape");
  const Object& o = v.as_object();
  KORVEX_TRY(ExactKeys(o, p, {"field"}));
  const Value* field = Find(o, "field");
  if (field == nullptr || !field->is_string() ||
      !(field->as_string() == "reasoning" || field->as_string() == "reasoning_content" ||
        field->as_string() == "reasoning_details")) {
    return Fault(p + "/field", "enum");
  }
  return OpenCodeInterleaved{field->as_string()};
}

// ExactKeys limits which member names may appear. The present members are then parsed in a fixed
// order, and the first fault wins. options, each variant and extra are free-form objects validated
// from depth 0 at their own path.
Result<OpenCodeModelConfig> ParseOpenCodeModel(const Value& v, const std::string& m) {
  if (!v.is_object()) return Fault(m, "object");
  const Object& o = v.as_object();
  KORVEX_TRY(ExactKeys(o, m,
                       {"name", "reasoning", "attachment", "tool_call", "temperature", "limit", "modalities",
                        "interleaved", "options", "variants", "extra"}));
  OpenCodeModelConfig entry;
  if (const Value* name = Find(o, "name")) {
    if (!name->is_string() || !ValidName(name->as_string())) return Fault(m + "/name", "name");
    entry.name = name->as_string();
  }
  // One table lets a single loop fill all four optional booleans; temperature is a boolean flag
  // here, not a number.
  const std::pair<std::string_view, std::optional<bool>*> flags[] = {{"reasoning", &entry.reasoning},
                                                                     {"attachment", &entry.attachment},
                                                                     {"tool_call", &entry.tool_call},
                                                                     {"temperature", &entry.temperature}};
  for (const auto& [name, out] : flags) {
    const Value* flag = Find(o, name);
    if (flag == nullptr) continue;
    if (!flag->is_bool()) return Fault(m + "/" + std::string(name), "boolean");
    *out = flag->as_bool();
  }
  if (const Value* limit = Find(o, "limit")) {
    KORVEX_ASSIGN_OR_RETURN(OpenCodeLimit l, ParseLimit(*limit, m + "/limit"));
    entry.limit = l;
  }
  if (const Value* modalities = Find(o, "modalities")) {
    KORVEX_ASSIGN_OR_RETURN(OpenCodeModalities d, ParseModalities(*modalities, m + "/modalities"));
    entry.modalities = std::move(d);
  }
  if (const Value* interleaved = Find(o, "interleaved")) {
    KORVEX_ASSIGN_OR_RETURN(OpenCodeInterleaved i, ParseInterleaved(*interleaved, m));
    entry.interleaved = std::move(i);
  }
  if (const Value* options = Find(o, "options")) {
    if (!options->is_object()) return Fault(m + "/options", "object");
    KORVEX_TRY(ValidateTree(*options, m + "/options", 0, nullptr));
    entry.options = options->as_object();
  }
  const Value* variants = Find(o, "variants");
  if (variants != nullptr) {
    const std::string p = m + "/variants";
    if (!variants->is_object()) return Fault(p, "object");
    for (const auto& [name, variant] : variants->as_object()) {
      const std::string vp = Pointer(p, name);
      // A variant's name passes only the length and control-character checks; its content goes
      // through ValidateTree.
      if (name.empty() || !ValidKeyName(name)) return Fault(vp, "key");
      if (!variant.is_object()) return Fault(vp, "object");
      KORVEX_TRY(ValidateTree(variant, vp, 0, nullptr));
      entry.variants.emplace(name, variant.as_object());
    }
  }
  if (const Value* extra = Find(o, "extra")) {
    if (!extra->is_object()) return Fault(m + "/extra", "object");
    // extra may carry "variants" through its allowlist. Setting both that and the model's own
    // variants is refused, and the fault is reported at /variants.
    if (variants != nullptr && Find(extra->as_object(), "variants") != nullptr) {
      return Fault(m + "/variants", "field_conflict");
    }
    KORVEX_TRY(ValidateTree(*extra, m + "/extra", 0, &kExtraAllowlist));
    entry.extra = extra->as_object();
  }
  return entry;
}

Value StringList(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.push_back(Value::String(s));
  return Value(std::move(a));
}

}  // namespace

// Mirrors ParseOpenCodeModel. Unset optionals, empty options, variants and extra, and empty
// modality lists are all left out. An interleaved value with no field is written back as true, the
// form that parses to it.
Value OpenCodeModelToJson(const OpenCodeModelConfig& e) {
  Object o;
  if (e.name) o.emplace("name", Value::String(*e.name));
  if (e.reasoning) o.emplace("reasoning", Value::Bool(*e.reasoning));
  if (e.attachment) o.emplace("attachment", Value::Bool(*e.attachment));
  if (e.tool_call) o.emplace("tool_call", Value::Bool(*e.tool_call));
  if (e.temperature) o.emplace("temperature", Value::Bool(*e.temperature));
  if (e.limit) {
    Object l;
    l.emplace("context", Value::Int(e.limit->context));
    if (e.limit->input) l.emplace("input", Value::Int(*e.limit->input));
    l.emplace("output", Value::Int(e.limit->output));
    o.emplace("limit", Value(std::move(l)));
  }
  if (e.modalities) {
    Object d;
    if (!e.modalities->input.empty()) d.emplace("input", StringList(e.modalities->input));
    if (!e.modalities->output.empty()) d.emplace("output", StringList(e.modalities->output));
    o.emplace("modalities", Value(std::move(d)));
  }
  if (e.interleaved) {
    if (e.interleaved->field) {
      Object i;
      i.emplace("field", Value::String(*e.interleaved->field));
      o.emplace("interleaved", Value(std::move(i)));
    } else {
      o.emplace("interleaved", Value::Bool(true));
    }
  }
  if (!e.options.empty()) o.emplace("options", Value(e.options));
  if (!e.variants.empty()) {
    Object v;
    for (const auto& [name, variant] : e.variants) v.emplace(name, Value(variant));
    o.emplace("variants", Value(std::move(v)));
  }
  if (!e.extra.empty()) o.emplace("extra", Value(e.extra));
  return Value(std::move(o));
}

// Builds a folded copy of the key. ASCII letters are lower-cased and '_', '-' and '.' are dropped.
// Each non-ASCII rune is decoded and, except for two, replaced by byte 0x80, which is in no
// fragment, so such a rune breaks a match. The fragments are then searched for in the folded copy.
bool ProtectedKey(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      ++i;
      if (b == '_' || b == '-' || b == '.') continue;
      folded.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      continue;
    }
    unicode::DecodedRune d = unicode::DecodeRune(name, i);
    if (d.rune == 0x0130) {
      folded.push_back('i');  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    } else if (d.rune == 0x212A) {
      folded.push_back('k');  // KELVIN SIGN
    } else {
      // No other lower case is ASCII, so it cannot join a fragment.
      folded.push_back('\x80');
    }
    i += d.size;
  }
  for (std::string_view fragment : kProtectedFragments) {
    if (folded.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Starts at depth 0, so the value given counts as the first of the 16 levels.
Error ValidateFreeForm(const Value& value, const std::string& path, const std::set<std::string_view>* allowlist) {
  return ValidateTree(value, path, 0, allowlist);
}

// A null section faults at /opencode with "object". models must be a non-empty object of at most
// 1000 members. A bad id and an id missing from the catalog both report "catalog", and the catalog
// is consulted only when check_catalog is set. default_model is resolved only after every entry
// parses, so an entry's fault is reported ahead of a bad selection.
Result<OpenCodeConfig> ParseOpenCode(const Object* section, const std::set<std::string, std::less<>>& catalog,
                                     bool check_catalog) {
  const std::string base = "/opencode";
  if (section == nullptr) return Fault(base, "object");
  const Object& o = *section;
  KORVEX_TRY(ExactKeys(o, base, {"default_model", "models"}));
  const Value* default_model = Find(o, "default_model");
  if (default_model == nullptr || !default_model->is_string()) return Fault(base + "/default_model", "string");
  const Value* models = Find(o, "models");
  if (models == nullptr || !models->is_object() || models->as_object().empty()) {
    return Fault(base + "/models", "min_properties");
  }
  if (models->as_object().size() > kMaxModels) return Fault(base + "/models", "max_properties");
  OpenCodeConfig config;
  for (const auto& [id, entry] : models->as_object()) {
    const std::string m = Pointer(base + "/models", id);
    if (!ValidId(id)) return Fault(m, "catalog");
    if (check_catalog && catalog.find(id) == catalog.end()) return Fault(m, "catalog");
    KORVEX_ASSIGN_OR_RETURN(OpenCodeModelConfig e, ParseOpenCodeModel(entry, m));
    config.models.emplace(id, std::move(e));
  }
  if (config.models.find(default_model->as_string()) == config.models.end()) {
    return Fault(base + "/default_model", "selected_model");
  }
  config.default_model = default_model->as_string();
  return config;
}

// The inverse of ParseOpenCode, with each model written through OpenCodeModelToJson.
Value OpenCodeToJson(const OpenCodeConfig& config) {
  Object o;
  o.emplace("default_model", Value::String(config.default_model));
  Object models;
  for (const auto& [id, entry] : config.models) models.emplace(id, OpenCodeModelToJson(entry));
  o.emplace("models", Value(std::move(models)));
  return Value(std::move(o));
}

}  // namespace korvex::modelconfig
