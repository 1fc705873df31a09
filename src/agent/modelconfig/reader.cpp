#include "agent/modelconfig/reader.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/validation_error.h"
#include "base/unicode.h"
#include "json/tokenizer.h"

namespace korvex::modelconfig {
namespace {

Error Fault(std::string path, std::string rule) { return MakeValidationError(std::move(path), std::move(rule)); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at s[pos], or -1.
int HexQuad(std::string_view s, std::size_t pos) {
  if (s.size() < pos + 4) return -1;
  int unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// One open container of the reader, with the pointer of the container and,
// for objects, the member whose value is being read.
struct Frame {
  bool is_object = false;
  std::string path;
  Array array;
  Object object;
  std::string member;
};

// readValue without recursion: the container stack is explicit, and the
// tokenizer refuses nesting beyond kMaxNestingDepth.
Result<Value> ReadValue(json::Tokenizer& tz) {
  std::vector<Frame> stack;
  Value result;
  std::string path;  // pointer of the value read next
  bool read_next = true;

  auto deliver = [&](Value v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (stack.back().is_object) {
      Frame& f = stack.back();
      f.object.emplace(std::move(f.member), std::move(v));
    } else {
      stack.back().array.push_back(std::move(v));
    }
  };

  for (;;) {
    if (read_next) {
      Result<json::Token> next = tz.Next();
      if (!next.ok()) return Fault(path, "json");
      json::Token& t = next.value();
      switch (t.kind) {
        case json::TokenKind::kBeginArray:
        case json::TokenKind::kBeginObject: {
          Frame f;
          f.is_object = t.kind == json::TokenKind::kBeginObject;
          f.path = std::move(path);
          stack.push_back(std::move(f));
          break;
        }
        case json::TokenKind::kString:
          if (t.value.size() > kMaxStringBytes) return Fault(path, "string_size");
          deliver(Value::String(std::move(t.value)));
          break;
        case json::TokenKind::kNumber:
          if (!ParseNumberText(t.raw)) return Fault(path, "number");
          deliver(Value::Number(std::string(t.raw)));
          break;
        case json::TokenKind::kTrue:
          deliver(Value::Bool(true));
          break;
        case json::TokenKind::kFalse:
          deliver(Value::Bool(false));
          break;
        case json::TokenKind::kNull:
          deliver(Value());
          break;
        case json::TokenKind::kEndArray:
        case json::TokenKind::kEndObject:
        case json::TokenKind::kEndOfInput:
          return Fault(path, "json");
      }
    }
    if (stack.empty()) return result;
    Frame& f = stack.back();
    if (tz.More()) {
      if (f.is_object) {
        Result<json::Token> key = tz.Next();
        if (!key.ok() || key->kind != json::TokenKind::kString) return Fault(f.path, "json");
        path = Pointer(f.path, key->value);
        if (f.object.find(key->value) != f.object.end()) return Fault(path, "duplicate_key");
        f.member = std::move(key.value().value);
      } else {
        if (f.array.size() >= kMaxArrayElements) return Fault(f.path, "array_size");
        path = Pointer(f.path, f.array.size());
      }
      read_next = true;
      continue;
    }
    Result<json::Token> end = tz.Next();
    const json::TokenKind want = f.is_object ? json::TokenKind::kEndObject : json::TokenKind::kEndArray;
    if (!end.ok() || end->kind != want) return Fault(f.path, "json");
    Value done = f.is_object ? Value(std::move(f.object)) : Value(std::move(f.array));
    stack.pop_back();
    deliver(std::move(done));
    read_next = false;
  }
}

}  // namespace

bool ValidUnicodeEscapes(std::string_view s) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    if (s[i + 1] != 'u') {
      i += 2;  // the escaped byte never toggles the string state
      continue;
    }
    const int unit = HexQuad(s, i + 2);
    if (unit < 0) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (s.size() < i + 8 || s[i + 6] != '\\' || s[i + 7] != 'u') return false;
      const int low = HexQuad(s, i + 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 12;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    i += 6;
  }
  return true;
}

Result<Value> DecodeValue(std::string_view bytes) {
  json::Tokenizer tz(bytes, kMaxNestingDepth);
  KORVEX_ASSIGN_OR_RETURN(Value value, ReadValue(tz));
  Result<json::Token> after = tz.Next();
  if (!after.ok()) return Fault("", "json");
  if (after->kind != json::TokenKind::kEndOfInput) return Fault("", "trailing_json");
  return value;
}

Result<Object> DecodeConfigObject(std::string_view bytes) {
  if (bytes.size() > kMaxDocumentBytes) return Fault("", "size");
  if (!unicode::ValidUtf8(bytes)) return Fault("", "utf8");
  if (!ValidUnicodeEscapes(bytes)) return Fault("", "unicode");
  KORVEX_ASSIGN_OR_RETURN(Value value, DecodeValue(bytes));
  if (!value.is_object()) return Fault("", "object");
  return std::move(value.as_object());
}

}  // namespace korvex::modelconfig
