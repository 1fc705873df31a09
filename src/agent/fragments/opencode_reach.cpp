#include "agent/fragments/opencode_reach.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/fragments/opencode.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "json/decode.h"
#include "platform/file.h"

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

constexpr std::string_view kEnvOpener = "{env:";
constexpr std::string_view kFileOpener = "{file:";

// Calls `each` with the text after every opener that OpenCode replaces,
// until it answers false; false then.
template <class Each>
bool EachSubstitution(std::string_view raw, std::string_view opener, Each each) {
  for (size_t at = raw.find(opener); at != std::string_view::npos; at = raw.find(opener, at + 1)) {
    const std::string_view rest = raw.substr(at + opener.size());
    if (!rest.starts_with('}') && !each(rest)) return false;
  }
  return true;
}

// Every substitution of the text closes within it, and every "{file:...}"
// names a file that opens for reading, so OpenCode does not stop at it. One
// that does not close takes the file's text up to its next "}", which is
// unknown here.
bool SubstitutionsStandAlone(std::string_view raw, const FileReferences& refs) {
  const bool envs_close = EachSubstitution(
      raw, kEnvOpener, [](std::string_view rest) { return rest.find('}') != std::string_view::npos; });
  return envs_close && EachSubstitution(raw, kFileOpener, [&](std::string_view rest) {
    const size_t close = rest.find('}');
    if (close == std::string_view::npos) return false;
    const std::string_view name = rest.substr(0, close);
    std::string file;
    if (name.starts_with("~/")) {
      file = path::native::Join({refs.home, name.substr(2)});
    } else if (path::native::IsAbs(name)) {
      file = std::string(name);
    } else {
      file = path::native::Join({refs.dir, name});
    }
    // Without a home or a folder the file is not known.
    if (!path::native::IsAbs(file)) return false;
    return platform::File::OpenRegularRead(file).ok();
  });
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
  auto none = [](std::string_view) { return false; };
  return !EachSubstitution(raw, kEnvOpener, none) || !EachSubstitution(raw, kFileOpener, none);
}

bool ProviderFiltersExcludeRouter(const RawObject& doc, const FileReferences& refs) {
  if (auto it = doc.find("disabled_providers"); it != doc.end() && HoldsSubstitution(it->second)) return true;
  if (auto it = doc.find("enabled_providers"); it != doc.end()) {
    // The name is an element of its own: a reference inside it is no
    // element that reads "korvex-router". What a reference beside it gives
    // is one more name to OpenCode.
    auto enabled = FilterList(it->second);
    if (!enabled || !Lists(*enabled, kOpenCodeProviderID)) return true;
    if (!SubstitutionsStandAlone(it->second, refs)) return true;
  }
  if (auto it = doc.find("disabled_providers"); it != doc.end()) {
    auto disabled = FilterList(it->second);
    if (!disabled || Lists(*disabled, kOpenCodeProviderID)) return true;
  }
  return false;
}

bool ProvidersRefused(const RawObject& doc, bool written) {
  auto provider = doc.find("provider");
  if (provider == doc.end()) return false;
  if (IsNullText(provider->second)) return !written;
  std::optional<RawObject> providers = DecodeObject(provider->second);
  if (!providers) return true;
  for (const auto& [id, entry] : *providers) {
    if (written && id == kOpenCodeProviderID) continue;
    if (!IsObjectText(entry)) return true;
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
