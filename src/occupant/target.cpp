/*
 * Checks and normalizes the record of which services run in a port's listening process, and
 * derives socket IDs and process names. ValidSupervisor checks a supervisor in order: identifier
 * count, kind and scope pairing, the size, UTF-8, ordering and kind-specific syntax of each
 * identifier (Windows service name or systemd ".service" unit), and finally the size of its JSON
 * encoding. NormalizeSupervisorIdentifiers sorts and deduplicates raw names and then runs that
 * same check. JsonFields supplies the keys used by that encoding.
 */
#include "occupant/target.h"

#include <algorithm>

#include "base/unicode.h"
#include "json/encode.h"

namespace korvex::occupant {

// These keys are part of the JSON whose size ValidSupervisor limits, so renaming one changes which
// supervisors pass.
json::Fields Supervisor::JsonFields() {
  return {
      json::Field<&Supervisor::Kind>("kind"),
      json::Field<&Supervisor::Scope>("scope"),
      json::Field<&Supervisor::Identifiers>("identifiers"),
  };
}

std::string SocketID(std::string_view listen_addr, std::int64_t pid) {
  return std::string(kNetworkTCP4) + ":" + std::string(listen_addr) + ":" + std::to_string(pid);
}

bool ValidWindowsServiceName(std::string_view name) {
  // Trimming is only used to reject empty or all-blank names; spaces inside a name are allowed.
  if (unicode::TrimSpace(name).empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const unicode::DecodedRune d = unicode::DecodeRune(name, i);
    const char32_t r = d.rune;
    // The ranges are tested on decoded code points, so a C1 control sent as two UTF-8 bytes such
    // as "\xC2\x85" is rejected as 0x85.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    if (r == '/' || r == '\\' || r == ',' || r == '"') return false;
    // Advancing by the decoded length keeps i on the first byte of a code point.
    i += d.size;
  }
  return true;
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '-';
}

// Every kind other than windows_service is checked as a systemd service unit; ValidSupervisor has
// already limited the kind to the three known ones.
bool ValidForKind(std::string_view kind, std::string_view id) {
  if (kind == kKindWindowsService) return ValidWindowsServiceName(id);
  return ValidSystemdUnit(id, ".service");
}

}  // namespace

bool ValidSystemdUnit(std::string_view name, std::string_view suffix) {
  // The 255-byte limit covers the suffix too, and the name must be longer than the suffix so the
  // stem is never empty, which rejects ".service" alone.
  if (name.size() > 255 || name.size() <= suffix.size()) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  bool at_seen = false;
  for (std::size_t i = 0; i < stem.size();) {
    const char c = stem[i];
    if (c == '\\') {
      // An escape needs four bytes "\xHH": for "a\x2.service" the stem is "a\x2" (4 bytes), and at
      // i = 1, 1 + 4 > 4 fails.
      if (i + 4 > stem.size()) return false;
      if (stem[i + 1] != 'x' || !IsHex(stem[i + 2]) || !IsHex(stem[i + 3])) return false;
      i += 4;
      continue;
    }
    if (c == '@') {
      if (i == 0 || at_seen) return false;
      at_seen = true;
    } else if (!IsUnitChar(c)) {
      return false;
    }
    ++i;
  }
  return true;
}

bool ValidSupervisor(const std::optional<Supervisor>& supervisor) {
  if (!supervisor) return false;
  const Supervisor& s = *supervisor;
  if (s.Identifiers.empty() || s.Identifiers.size() > 16) return false;
  const bool pair_ok = (s.Kind == kKindWindowsService && s.Scope == kScopeSystem) ||
                       (s.Kind == kKindSystemdSystem && s.Scope == kScopeSystem) ||
                       (s.Kind == kKindSystemdUser && s.Scope == kScopeUser);
  if (!pair_ok) return false;
  for (std::size_t i = 0; i < s.Identifiers.size(); ++i) {
    const std::string& id = s.Identifiers[i];
    // The 256-byte cap applies to every kind; systemd units are held to 255 by ValidSystemdUnit.
    if (id.empty() || id.size() > 256 || !unicode::ValidUtf8(id)) return false;
    // Strict std::string comparison is byte order, so this requires sorted and unique names; {"B",
    // "a"} passes because 'B' is below 'a'.
    if (i > 0 && !(s.Identifiers[i - 1] < id)) return false;
    if (!ValidForKind(s.Kind, id)) return false;
  }
  // The size is measured on the encoded text, so escaped characters count at their escaped length,
  // not their raw bytes.
  Result<std::string> encoded = json::Marshal(s, json::WriteOptions::Compact(false));
  return encoded.ok() && encoded->size() <= 4096;
}

std::optional<Supervisor> NormalizeSupervisorIdentifiers(std::string_view kind, std::string_view scope,
                                                         std::vector<std::string> names) {
  // The count is checked before duplicates are dropped, so 17 names with one repeat fail.
  if (names.empty() || names.size() > 16) return std::nullopt;
  std::sort(names.begin(), names.end());
  // After sorting, std::unique removes every repeat.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::optional<Supervisor> s = Supervisor{std::string(kind), std::string(scope), std::move(names)};
  if (!ValidSupervisor(s)) return std::nullopt;
  return s;
}

std::string ProcessName(std::string_view executable) {
  // The later of '\\' and '/' wins, so "C:/mixed\\dir/app.exe" gives "app.exe"; with no separator
  // the whole string is returned, and a trailing separator gives an empty name.
  const std::size_t cut = executable.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? executable : executable.substr(cut + 1));
}

}  // namespace korvex::occupant
