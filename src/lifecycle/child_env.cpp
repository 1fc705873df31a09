#include "lifecycle/child_env.h"

#include <string_view>

#include "base/unicode.h"

namespace korvex::lifecycle {

namespace {

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Only the ASCII letters k, o, r, v, e and x upper-case to the letters of
// the prefix, so an ASCII comparison of the first seven bytes is exact.
bool HasKorvexPrefix(std::string_view name) {
  constexpr std::string_view kPrefix = "KORVEX_";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (!unicode::EqualFold(EnvName(entry), "KORVEX_BACKEND")) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> DesktopChildEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (!HasKorvexPrefix(EnvName(entry))) out.push_back(entry);
  }
  return out;
}

}  // namespace korvex::lifecycle
