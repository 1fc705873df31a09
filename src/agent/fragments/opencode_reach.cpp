#include "agent/fragments/opencode_reach.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/fragments/opencode.h"
#include "base/secret_bytes.h"
#include "json/decode.h"

namespace korvex::agent {
namespace {

// The filter's texts; nullopt when it is no list of texts.
std::optional<std::vector<std::string>> FilterList(std::string_view raw) {
  if (IsNullText(raw)) return std::nullopt;
  std::vector<std::string> out;
  if (json::DecodeLenient(raw, &out)) return std::nullopt;
  return out;
}

bool Lists(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::optional<RawObject> DecodeOpenCodeObject(std::string_view bytes) {
  Result<std::string> stripped = files::StripJSONC(bytes);
  if (!stripped.ok()) return std::nullopt;
  std::optional<RawObject> doc = DecodeObject(*stripped);
  SecureZero(stripped.value());
  return doc;
}

bool HoldsSubstitution(std::string_view raw) {
  for (std::string_view opener : {std::string_view("{env:"), std::string_view("{file:")}) {
    for (size_t at = raw.find(opener); at != std::string_view::npos; at = raw.find(opener, at + 1)) {
      const size_t next = at + opener.size();
      if (next == raw.size() || raw[next] != '}') return true;
    }
  }
  return false;
}

bool ProviderFiltersExcludeRouter(const RawObject& doc) {
  for (const char* filter : {"enabled_providers", "disabled_providers"}) {
    if (auto it = doc.find(filter); it != doc.end() && HoldsSubstitution(it->second)) return true;
  }
  if (auto it = doc.find("enabled_providers"); it != doc.end()) {
    auto enabled = FilterList(it->second);
    if (!enabled || !Lists(*enabled, kOpenCodeProviderID)) return true;
  }
  if (auto it = doc.find("disabled_providers"); it != doc.end()) {
    auto disabled = FilterList(it->second);
    if (!disabled || Lists(*disabled, kOpenCodeProviderID)) return true;
  }
  return false;
}

bool SetsManagedMembers(const RawObject& doc) {
  if (doc.count("model") > 0) return true;
  auto provider = doc.find("provider");
  if (provider == doc.end()) return false;
  if (IsNullText(provider->second)) return false;
  // A provider member of another kind makes OpenCode refuse the file.
  std::optional<RawObject> providers = DecodeObject(provider->second);
  return !providers || providers->count(std::string(kOpenCodeProviderID)) > 0;
}

}  // namespace korvex::agent
