#include "metadata/metadata.h"

#include "metadata/build_values.h"

namespace korvex::metadata {

std::string_view Version() { return KORVEX_BUILD_VERSION; }
std::string_view Commit() { return KORVEX_BUILD_COMMIT; }
std::string_view BuildDate() { return internal::kBuildDate; }
std::string_view DeploymentID() { return KORVEX_BUILD_DEPLOYMENT_ID; }
std::string_view Target() { return KORVEX_BUILD_TARGET; }
std::string_view SimplifyText() { return KORVEX_BUILD_SIMPLIFY; }

protocol::ManagerInfoResult Info() {
  protocol::ManagerInfoResult r;
  r.version = std::string(Version());
  r.commit = std::string(Commit());
  r.build_date = std::string(BuildDate());
  r.target = std::string(Target());
  r.deployment_id = std::string(DeploymentID());
  r.management_protocol_version = std::string(kManagementProtocolVersion);
  return r;
}

namespace {

// ASCII-only letter-case comparison; no locale.
bool EqualAsciiFold(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

}  // namespace

Result<bool> ParseSimplifyText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return Error::New("invalid embedded simplify value");
  }
  if (EqualAsciiFold(text, "true")) return true;
  if (EqualAsciiFold(text, "false")) return false;
  return Error::New("invalid embedded simplify value");
}

Result<bool> ParseSimplify() { return ParseSimplifyText(SimplifyText()); }

}  // namespace korvex::metadata
