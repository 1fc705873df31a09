// Fuzzes the JSON tokenizer: any input must tokenize without crashing, with
// token spans inside the input, decoded strings valid UTF-8 that survive a
// write and re-read, and Compact idempotent on valid input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "json/tokenizer.h"
#include "json/writer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Tokenizer tz(input, 64);
  std::size_t last = 0;
  // The loop stops after at most size + 2 calls, so a tokenizer that stops advancing ends the run
  // instead of hanging it.
  for (int guard = 0; guard <= static_cast<int>(size) + 1; ++guard) {
    const bool more = tz.More();
    Result<json::Token> t = tz.Next();
    if (!t.ok()) {
      const json::SyntaxError* where = t.error().As<json::SyntaxError>();
      Check(where != nullptr && where->offset <= size);
      // Once failed, the tokenizer must stay failed rather than resume past the error.
      Check(!tz.Next().ok());
      break;
    }
    // Offsets may stay put between tokens but never move back or past the input.
    Check(tz.Offset() >= last && tz.Offset() <= size);
    last = tz.Offset();
    if (t->kind == json::TokenKind::kEndOfInput) {
      Check(!more && tz.Depth() == 0);
      break;
    }
    // Each token's raw text must be the exact slice of the input at its offset.
    Check(t->offset + t->raw.size() <= size);
    Check(input.substr(t->offset, t->raw.size()) == t->raw);
    if (t->kind == json::TokenKind::kString) {
      Check(unicode::ValidUtf8(t->value));
      std::string again;
      // The decoded string is quoted again and tokenized on its own; it must come back as a string
      // with the same decoded value.
      json::AppendQuoted(again, t->value, true);
      json::Tokenizer back(again);
      Result<json::Token> b = back.Next();
      Check(b.ok() && b->kind == json::TokenKind::kString && b->value == t->value);
    }
    Check(tz.Depth() <= 64);
  }
  // Validate also returns an error on failure, so this branch runs only for valid input, where
  // Compact applied twice must give the bytes it gave once.
  if (!json::Validate(input)) {
    Result<std::string> once = json::Compact(input, true);
    Check(once.ok());
    Result<std::string> twice = json::Compact(*once, true);
    Check(twice.ok() && *twice == *once);
  }
  return 0;
}
