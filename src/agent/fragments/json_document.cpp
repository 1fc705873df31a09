#include "agent/fragments/json_document.h"

#include "base/unicode.h"
#include "json/decode.h"
#include "json/tokenizer.h"

namespace korvex::agent {

std::optional<RawObject> DecodeObject(std::string_view bytes) {
  bytes = json::SkipUtf8Bom(bytes);
  // Only an object counts; null would decode into an empty map.
  std::size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || bytes[first] != '{') return std::nullopt;
  RawObject object;
  if (json::DecodeLenient(bytes, &object)) return std::nullopt;
  return object;
}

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

bool IsNullText(std::string_view raw) { return unicode::TrimSpace(raw) == "null"; }

bool IsObjectText(std::string_view raw) { return DecodeObject(raw).has_value(); }

}  // namespace korvex::agent
