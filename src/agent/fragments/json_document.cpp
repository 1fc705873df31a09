/*
 * Writes RawObject documents in the three agent-file forms through one json::Writer routine, and
 * reads single member values as text, null or object. Each member's raw text goes through
 * Writer::Raw under the chosen form. The two whole-file forms then gain a line feed. The inner
 * form stays bare, so it can be nested as another member's raw text.
 */
#include "agent/fragments/json_document.h"

#include "base/unicode.h"
#include "json/tokenizer.h"

namespace korvex::agent {

namespace {

Result<std::string> WriteObject(const RawObject& object, const json::WriteOptions& options) {
  json::Writer writer(options);
  writer.BeginObject();
  for (const auto& [name, raw] : object) {
    writer.Key(name);
    writer.Raw(raw);
  }
  writer.EndObject();
  return writer.Finish();
}

}  // namespace

Result<std::string> MarshalIndentedObject(const RawObject& object) {
  auto out = WriteObject(object, json::WriteOptions::Indented(false));
  if (out.ok()) out.value().push_back('\n');
  return out;
}

Result<std::string> MarshalCleanupObject(const RawObject& object) {
  auto out = WriteObject(object, json::WriteOptions::Compact(false));
  if (out.ok()) out.value().push_back('\n');
  return out;
}

Result<std::string> MarshalInnerObject(const RawObject& object) {
  return WriteObject(object, json::WriteOptions::Compact(true));
}

// Reads one token and then demands end of input, so a string followed by anything, or a tokenizer
// error, gives nothing. A null yields an empty text, which callers cannot tell from "".
std::optional<std::string> ReadsAsString(std::string_view raw) {
  json::Tokenizer tz(raw);
  auto token = tz.Next();
  if (!token.ok()) return std::nullopt;
  std::string value;
  if (token->kind == json::TokenKind::kString) {
    value = std::move(token->value);
  } else if (token->kind != json::TokenKind::kNull) {
    return std::nullopt;
  }
  auto end = tz.Next();
  if (!end.ok() || end->kind != json::TokenKind::kEndOfInput) return std::nullopt;
  return value;
}

bool ReadsAsNonEmptyString(std::string_view raw) {
  auto s = ReadsAsString(raw);
  return s.has_value() && !s->empty();
}

// Trims and compares text, so a null with surrounding white space counts, but no other spelling or
// nested null does.
bool IsNullText(std::string_view raw) { return unicode::TrimSpace(raw) == "null"; }

bool IsObjectText(std::string_view raw) { return DecodeObject(raw).has_value(); }

}  // namespace korvex::agent
