/*
 * Builds the OpenCode settings the manager owns: a provider entry that points the
 * OpenAI-compatible adapter at the router, with its key and model table, and a root "model" naming
 * that provider's default model. RenderOpenCodeFragment writes a new indented document from
 * nothing. MergeOpenCode splices the entry into an existing raw document and keeps the other
 * providers, and it keeps a root model already there unless own_root_model is set. CleanupOpenCode
 * takes both back out. Each writer serializes the built provider, then zeroes the key held in the
 * intermediate Value or raw member text.
 */
#include "agent/fragments/opencode.h"

#include "agent/core/operation_error.h"
#include "agent/modelconfig/merge.h"
#include "agent/modelconfig/opencode.h"
#include "agent/modelconfig/value_json.h"
#include "base/secret_bytes.h"

namespace korvex::agent {
namespace {

using modelconfig::Object;
using modelconfig::Value;

constexpr const char* kProviderNotObject = "opencode provider field is not an object";

// Any write failure surfaces through Finish, so callers must check the Result before using the
// text.
Result<std::string> ValueText(const Value& value, const json::WriteOptions& options) {
  json::Writer writer(options);
  modelconfig::WriteJson(writer, value);
  return writer.Finish();
}

// The key sits at provider.options.apiKey.
void ZeroKey(Value& provider) {
  // Only valid on a Value built by OpenCodeProvider, which sets options.apiKey; the key bytes are
  // wiped in place after the text has been produced.
  auto& options = provider.as_object().at("options").as_object();
  SecureZero(options.at("apiKey").as_string());
}

}  // namespace

std::string OpenCodeRootModel(const modelconfig::OpenCodeConfig& section) {
  // For example, default_model "m" gives "korvex-router/m"; CleanupOpenCode later recognizes an
  // owned root model by this prefix.
  return std::string(kOpenCodeRootModelPrefix) + section.default_model;
}

Value OpenCodeProvider(const modelconfig::OpenCodeConfig& section, std::string_view api_base_url,
                       std::string_view key) {
  Object models;
  // Each model's typed fields are serialized, its "extra" member is dropped so it does not appear
  // nested, and the result is laid over extra by DeepMerge, so typed members win over extra ones
  // of the same name.
  for (const auto& [id, entry] : section.models) {
    Value typed = modelconfig::OpenCodeModelToJson(entry);
    Object& overlay = typed.as_object();
    overlay.erase("extra");
    // A model without a name takes its map id, so model "n" gets "name": "n".
    overlay.insert_or_assign("name", Value::String(entry.name.value_or(id)));
    models.emplace(id, Value(modelconfig::DeepMerge(entry.extra, overlay)));
  }
  Object options;
  options.emplace("baseURL", Value::String(std::string(api_base_url)));
  options.emplace("apiKey", Value::String(std::string(key)));
  Object provider;
  provider.emplace("npm", Value::String(std::string(kOpenCodeProviderNpm)));
  provider.emplace("name", Value::String(std::string(kManagedProviderName)));
  provider.emplace("options", Value(std::move(options)));
  provider.emplace("models", Value(std::move(models)));
  return Value(std::move(provider));
}

Result<std::string> RenderOpenCodeFragment(const modelconfig::OpenCodeConfig& section, std::string_view api_base_url,
                                           std::string_view key) {
  Object providers;
  // The rendered provider map holds only the managed entry.
  providers.emplace(std::string(kOpenCodeProviderID), OpenCodeProvider(section, api_base_url, key));
  Object doc;
  doc.emplace("model", Value::String(OpenCodeRootModel(section)));
  doc.emplace("provider", Value(std::move(providers)));
  Value root(std::move(doc));
  auto out = ValueText(root, json::WriteOptions::Indented(false));
  // The key in the Value tree is zeroed after writing, whether or not the write succeeded.
  ZeroKey(root.as_object().at("provider").as_object().at(std::string(kOpenCodeProviderID)));
  // The trailing newline is added only to successful output.
  if (out.ok()) out.value().push_back('\n');
  return out;
}

Result<std::string> MergeOpenCode(const std::optional<RawObject>& document, const modelconfig::OpenCodeConfig& section,
                                  std::string_view api_base_url, std::string_view key, bool own_root_model) {
  // A missing file starts from an empty object.
  RawObject doc = document.value_or(RawObject{});
  RawObject providers;
  // A null provider is treated like an absent one and replaced; any other non-object is refused
  // with kConfigInvalid.
  if (auto it = doc.find("provider"); it != doc.end() && !IsNullText(it->second)) {
    auto decoded = DecodeObject(it->second);
    if (!decoded) return OperationError(ErrorCode::kConfigInvalid, kProviderNotObject);
    providers = std::move(*decoded);
  }
  Value provider = OpenCodeProvider(section, api_base_url, key);
  auto entry = ValueText(provider, json::WriteOptions::Compact(true));
  // The key is zeroed before the error check, so it is wiped on both paths.
  ZeroKey(provider);
  if (!entry.ok()) return entry.error();
  // insert_or_assign replaces a stale managed entry whole instead of merging into it.
  providers.insert_or_assign(std::string(kOpenCodeProviderID), std::move(entry.value()));
  auto inner = MarshalInnerObject(providers);
  // The raw copy of the entry still holds the key once the inner object has been marshalled.
  SecureZero(providers[std::string(kOpenCodeProviderID)]);
  if (!inner.ok()) return inner.error();
  doc.insert_or_assign("provider", std::move(inner.value()));
  // The user's root model stays unless the caller owns it or there is none.
  if (own_root_model || doc.find("model") == doc.end()) {
    KORVEX_ASSIGN_OR_RETURN(std::string model, MarshalInnerJSON(OpenCodeRootModel(section)));
    doc.insert_or_assign("model", std::move(model));
  }
  auto out = MarshalIndentedObject(doc);
  // The final provider member also holds the key; it is wiped only after the output text exists.
  SecureZero(doc["provider"]);
  return out;
}

Result<CleanupTransform> CleanupOpenCode(const RawObject& document, bool owned_root_model) {
  // Works on a copy; removed collects the dotted paths that were taken out.
  RawObject doc = document;
  std::vector<std::string> removed;
  if (auto it = doc.find("provider"); it != doc.end()) {
    auto providers = DecodeObject(it->second);
    // Unlike a merge, a null provider is refused here.
    if (!providers) return OperationError(ErrorCode::kConfigInvalid, kProviderNotObject);
    if (auto managed = providers->find(std::string(kOpenCodeProviderID)); managed != providers->end()) {
      if (!IsObjectText(managed->second)) {
        return OperationError(ErrorCode::kConfigInvalid, "opencode managed provider is not an object");
      }
      providers->erase(managed);
      removed.emplace_back(kOpenCodeProviderPath);
    }
    // An emptied provider object is dropped rather than left as {}.
    if (providers->empty()) {
      doc.erase(it);
    } else {
      KORVEX_ASSIGN_OR_RETURN(it->second, MarshalInnerObject(*providers));
    }
  }
  // The root model goes only when it was owned and is a string with the prefix: "korvex-router/"
  // alone counts, while "other/x", "" or 5 stay.
  if (auto it = doc.find("model"); owned_root_model && it != doc.end()) {
    auto model = ReadsAsString(it->second);
    if (model && model->starts_with(kOpenCodeRootModelPrefix)) {
      doc.erase(it);
      removed.emplace_back(kOpenCodeModelPath);
    }
  }
  KORVEX_ASSIGN_OR_RETURN(std::string content, MarshalCleanupObject(doc));
  // doc.empty() tells the caller that nothing is left in the file.
  return NewCleanupTransform(std::move(content), doc.empty(), std::move(removed));
}

}  // namespace korvex::agent
