// How OpenCode reads its files, so that what the manager reads, writes and
// reports is what OpenCode will use: every file is JSON with comments and
// trailing commas whatever its extension, the files of its configuration
// folder are merged with a later one winning member by member, and the
// root provider filters can keep a provider out whatever it says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/fragments/json_document.h"

namespace korvex::agent {

// The document as OpenCode reads it: comments and trailing commas removed,
// then exactly one JSON object; nullopt otherwise.
std::optional<RawObject> DecodeOpenCodeObject(std::string_view bytes);

// Where the file of a "{file:...}" reference is found: "~/" leads to the
// home, a relative path to the folder of the file that holds it.
struct FileReferences {
  std::string home;
  std::string dir;
};

// A root "enabled_providers" that does not list korvex-router, a root
// "disabled_providers" that does, either one not a list of texts (OpenCode
// refuses such a file, so it cannot reach the router either), or either one
// holding a substitution, whose value only OpenCode's environment knows.
// An allow-list that lists korvex-router itself may hold substitutions
// beside it, as more names, each closed within the list: "{env:...}"
// values, and "{file:...}" references to files that open for reading
// (OpenCode stops at one that does not).
bool ProviderFiltersExcludeRouter(const RawObject& doc, const FileReferences& refs);

// A root "provider" that OpenCode refuses: no object, or an entry in it
// that is no object. In the file written a null provider and any managed
// entry stand, as the write replaces them.
bool ProvidersRefused(const RawObject& doc, bool written);

// Whether the raw JSON text holds what OpenCode replaces before it parses a
// file: "{env:" or "{file:" followed by anything but "}" (it takes the text
// up to the next "}", and leaves "{env:}" as it stands).
bool HoldsSubstitution(std::string_view raw);

// A root "model" or a provider "korvex-router": what a file that OpenCode
// merges after the written one takes over from it.
bool SetsManagedMembers(const RawObject& doc);

}  // namespace korvex::agent
