/*
 * Gives the catalog and usage clients their shared endpoint check and their one authorized GET.
 */
#include "routerapi/request.h"

#include <utility>

namespace korvex::routerapi {

std::optional<httpclient::URL> CheckEndpoint(std::string_view endpoint, std::string_view path) {
  Result<httpclient::URL> u = httpclient::ParseURL(endpoint);
  if (!u.ok()) return std::nullopt;
  // User info is refused as a whole, whatever it holds.
  if (u->scheme.empty() || u->host.empty() || u->has_user_info) return std::nullopt;
  // raw_path equal to path also rules out an escaped spelling of it.
  if (u->path != path || u->raw_path != path) return std::nullopt;
  if (u->has_query || u->has_fragment) return std::nullopt;
  return std::move(u).value();
}

Result<Answer> AuthorizedGet(const ContextPtr& ctx, httpclient::Client& client, Clock::duration timeout,
                             const std::string& url, const SecretBytes& key) {
  // run carries the time-out for the request; cancel is called after Do, on every path.
  auto [run, cancel] = WithTimeout(ctx, timeout);
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.max_body_bytes = kMaxBodyBytes;
  std::string auth;
  // 7 is the length of "Bearer ".
  auth.reserve(7 + key.size());
  auth.append("Bearer ").append(key.view());
  req.headers.push_back({"Authorization", std::move(auth)});
  Result<httpclient::Response> resp = client.Do(run, req);
  // The header copy of the key is zeroed as soon as Do returns, whether it succeeded or not.
  SecureZero(req.headers.back().value);
  cancel();
  if (!resp.ok()) {
    // A body failure that carries a positive status keeps that status, so the caller judges it
    // before the body; a too-large body is told apart from other failures.
    if (const auto* cut = resp.error().As<httpclient::BodyFailure>(); cut != nullptr && cut->status > 0) {
      return Answer{cut->status,
                    resp.error().Is(httpclient::ErrBodyTooLarge) ? BodyRead::kTooLarge : BodyRead::kFailed, ""};
    }
    // With no status, the failure to send or to read the head is passed on as it is.
    return resp.error();
  }
  return Answer{resp->status, BodyRead::kWhole, std::move(resp->body)};
}

}  // namespace korvex::routerapi
