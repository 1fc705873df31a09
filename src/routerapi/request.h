// What the catalog and usage clients share: the check of their endpoint
// URL and the one authenticated GET.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "httpclient/client.h"
#include "httpclient/url.h"

namespace korvex::routerapi {

// Largest API answer body read.
inline constexpr std::size_t kMaxBodyBytes = 1048576;

// The endpoint parsed, when it has a scheme and a host, no user
// information, exactly path (no escaped spelling of it), and neither a query
// (not even a bare "?") nor a fragment.
std::optional<httpclient::URL> CheckEndpoint(std::string_view endpoint, std::string_view path);

// How much of an answer's body was read.
enum class BodyRead {
  kWhole,     // all of it, at most kMaxBodyBytes
  kTooLarge,  // kMaxBodyBytes + 1 bytes were read
  kFailed,    // the read failed (or the stream ended) before either
};

struct Answer {
  int status = 0;
  BodyRead read = BodyRead::kWhole;
  std::string body;  // empty unless read is kWhole
};

// GETs url through client under a time-out derived from ctx, with
// "Authorization: Bearer <key>". The copies of the key made for the request
// are zeroed before returning. A failure to send or to read the head is an
// error (its text never holds the key); once the status is in, the body's
// fate is the Answer's, so that the status is judged first.
Result<Answer> AuthorizedGet(const ContextPtr& ctx, httpclient::Client& client, Clock::duration timeout,
                             const std::string& url, const SecretBytes& key);

}  // namespace korvex::routerapi
