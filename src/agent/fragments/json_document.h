// Agent JSON documents held as objects whose members stay raw JSON text,
// so that members the manager does not manage pass through unchanged in
// meaning, and the three forms in which agent-file JSON is written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/files/config_read.h"
#include "base/result.h"
#include "json/encode.h"

namespace korvex::agent {

// Member name to the member's JSON text as it stood in the file, as the
// lenient object reader gives it (files::DecodeObject).
using RawObject = files::ObjectMembers;
using files::DecodeObject;

// What decoding a member into a text gives: the string's value, "" for
// null, nothing for every other kind of value.
std::optional<std::string> ReadsAsString(std::string_view raw);
// A non-empty text: ReadsAsString gives a value that is not empty.
bool ReadsAsNonEmptyString(std::string_view raw);
// The member's text, white space trimmed, is exactly null.
bool IsNullText(std::string_view raw);
// The member holds a JSON object (null does not).
bool IsObjectText(std::string_view raw);

// Writes into agent files: members in byte order, the indented form with
// two spaces for writes, the compact form for cleanups, both not HTML-safe
// and followed by one line feed. Raw members are checked and compacted or
// re-indented; the HTML-safe form escapes inside them too.
Result<std::string> MarshalIndentedObject(const RawObject& object);
Result<std::string> MarshalCleanupObject(const RawObject& object);
// The form of the managed objects nested in a document (the Claude Code
// env object, the OpenCode providers): compact and HTML-safe.
Result<std::string> MarshalInnerObject(const RawObject& object);

// The same forms for values that the JSON encoder writes (records, maps
// of texts, texts).
template <class T>
Result<std::string> MarshalIndentedJSON(const T& value) {
  auto out = json::Marshal(value, json::WriteOptions::Indented(false));
  if (out.ok()) out.value().push_back('\n');
  return out;
}
template <class T>
Result<std::string> MarshalCleanupJSON(const T& value) {
  auto out = json::Marshal(value, json::WriteOptions::Compact(false));
  if (out.ok()) out.value().push_back('\n');
  return out;
}
template <class T>
Result<std::string> MarshalInnerJSON(const T& value) {
  return json::Marshal(value, json::WriteOptions::Compact(true));
}

}  // namespace korvex::agent
