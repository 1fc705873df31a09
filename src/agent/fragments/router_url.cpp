/*
 * Checks that a router base URL is plain http to a numeric loopback host with an explicit port and
 * no path beyond "/", and derives the "/v1" API URL. The checks on API text run that derivation
 * and compare.
 */
#include "agent/fragments/router_url.h"

#include "agent/fragments/json_document.h"
#include "base/ip_text.h"
#include "httpclient/url.h"

namespace korvex::agent {

Result<std::string> ApiURL(std::string_view router_base_url) {
  auto parsed = httpclient::ParseURL(router_base_url);
  if (!parsed.ok()) return Error::New("invalid router URL");
  const httpclient::URL& u = *parsed;
  // User info, a query, a fragment or a deeper path all make the URL invalid.
  if (u.scheme != "http" || u.host.empty() || u.has_user_info || !u.raw_query.empty() || !u.fragment.empty() ||
      (!u.path.empty() && u.path != "/")) {
    return Error::New("invalid router URL");
  }
  if (!ip::IsLoopback(u.Hostname()) || u.Port().empty()) {
    return Error::New("router URL is not numeric loopback");
  }
  // An empty fragment is not written again; a bare "?" is.
  std::string out = "http://" + u.host + "/v1";
  if (u.has_query) out += "?";
  return out;
}

bool ValidAPIText(std::string_view text) {
  constexpr std::string_view kSuffix = "/v1";
  // Strips "/v1", rebuilds the URL and compares, so only the exact derived form passes.
  if (text.size() < kSuffix.size() || text.substr(text.size() - kSuffix.size()) != kSuffix) return false;
  auto api = ApiURL(text.substr(0, text.size() - kSuffix.size()));
  return api.ok() && *api == text;
}

bool ValidAPIValue(std::string_view raw_member) {
  // The member must read as a JSON string.
  auto text = ReadsAsString(raw_member);
  return text.has_value() && ValidAPIText(*text);
}

bool ValidRouterBaseURL(std::string_view text) { return ApiURL(text).ok(); }

}  // namespace korvex::agent
