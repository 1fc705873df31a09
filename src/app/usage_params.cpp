/*
 * Holds the checks on apikey.usage parameters and the copy of a coordinator snapshot into the
 * reply record.
 */
#include "app/usage_params.h"

namespace korvex::app {

std::optional<protocol::Error> checkOwner(std::string_view owner) {
  // Exact, case-sensitive match, so "Desktop" is rejected.
  if (owner == protocol::kOwnerCLI || owner == protocol::kOwnerDesktop) return std::nullopt;
  return protocol::Error{protocol::kInvalidParams, "owner must be cli or desktop", std::nullopt};
}

bool boundedAPIKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxAPIKeyBytes) return false;
  for (unsigned char c : key) {
    // Bytes are read unsigned, so bytes from 0x80 up pass, and only C0 controls, tab included, and
    // DEL fail.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

APIKeyUsageResult mapUsage(const routerapi::Snapshot& s) {
  APIKeyUsageResult r;
  r.period = s.Period;
  r.as_of = s.AsOf;
  r.summary = {s.Summary.Requests, s.Summary.PromptTokens, s.Summary.CompletionTokens, s.Summary.Cost};
  if (s.Quota) r.quota = APIKeyUsageQuota{s.Quota->Used, s.Quota->Limit, s.Quota->Unit, s.Quota->ResetsAt};
  // Reserved once, as each model yields one entry.
  r.by_model.reserve(s.ByModel.size());
  for (const routerapi::ModelUsage& m : s.ByModel) {
    r.by_model.push_back({m.Model, m.Requests, m.PromptTokens, m.CompletionTokens, m.Cost});
  }
  return r;
}

}  // namespace korvex::app
