#include "agent/fragments/claude_reach.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "json/decode.h"
#include "json/tokenizer.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

// String.prototype.trim's white space: Unicode's without U+0085, and the
// byte-order mark.
bool IsScriptSpace(char32_t r) { return r == 0xFEFF || (r != 0x85 && unicode::IsUnicodeWhiteSpace(r)); }

std::string_view TrimScriptSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < s.size();) {
    const unicode::DecodedRune r = unicode::DecodeRune(s, at);
    if (!IsScriptSpace(r.rune)) {
      begin = std::min(begin, at);
      end = at + r.size;
    }
    at += r.size;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// No letter outside ASCII lower-cases to a letter of these words, so an
// ASCII comparison is what toLowerCase() gives.
bool OnWord(std::string_view text) {
  text = TrimScriptSpace(text);
  for (std::string_view word : {"1", "true", "yes", "on"}) {
    if (unicode::EqualFoldASCII(text, word)) return true;
  }
  return false;
}

bool IsSwitch(std::string_view name) {
  return std::any_of(kClaudeProviderSwitches.begin(), kClaudeProviderSwitches.end(), [&](std::string_view s) {
    return platform::kWindows ? unicode::EqualFoldASCII(name, s) : name == s;
  });
}

}  // namespace

bool ClaudeEnvValueOn(std::string_view raw) {
  json::Tokenizer tz(raw);
  json::Token tok;
  // String() of an array joins its elements with commas, so only an array
  // of exactly one element can read as a word; nested ones unwrap alike.
  std::size_t arrays = 0;
  if (tz.Next(tok)) return false;
  while (tok.kind == json::TokenKind::kBeginArray) {
    ++arrays;
    if (tz.Next(tok)) return false;
  }
  bool on = false;
  if (tok.kind == json::TokenKind::kString) {
    on = OnWord(tok.value);
  } else if (tok.kind == json::TokenKind::kTrue) {
    on = true;
  } else if (tok.kind == json::TokenKind::kNumber) {
    double value = 0;
    on = !json::ParseDouble(tok.raw, &value) && value == 1.0;
  }
  if (!on) return false;
  for (; arrays > 0; --arrays) {
    if (tz.Next(tok) || tok.kind != json::TokenKind::kEndArray) return false;
  }
  return !tz.Next(tok) && tok.kind == json::TokenKind::kEndOfInput;
}

bool ClaudeEnvLeavesRouter(const RawObject& document) {
  auto env_member = document.find("env");
  if (env_member == document.end()) return false;
  std::optional<RawObject> env = DecodeObject(env_member->second);
  if (!env) return false;
  return std::any_of(env->begin(), env->end(),
                     [](const auto& member) { return IsSwitch(member.first) && ClaudeEnvValueOn(member.second); });
}

}  // namespace korvex::agent
