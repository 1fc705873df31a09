// The model catalog client: one authenticated GET of the router's
// "/v1/models", read strictly into the sorted list of distinct model
// identifiers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "httpclient/client.h"

namespace korvex::routerapi {

inline constexpr const char* kModelDiscoveryFailed = "MODEL_DISCOVERY_FAILED";
inline constexpr const char* kModelAuthFailed = "MODEL_AUTH_FAILED";
inline constexpr const char* kModelResponseInvalid = "MODEL_RESPONSE_INVALID";
inline constexpr const char* kModelCatalogEmpty = "MODEL_CATALOG_EMPTY";

inline constexpr const char* kCatalogRequestFailedMessage = "model catalog request failed";

// At most this many distinct identifiers are accepted.
inline constexpr std::size_t kMaxCatalogModels = 1000;

class CatalogClient {
 public:
  // With simplify, identifiers holding "/" are left out.
  CatalogClient(std::shared_ptr<httpclient::Client> http, Clock::duration timeout, bool simplify)
      : http_(std::move(http)), timeout_(timeout), simplify_(simplify) {}

  // The identifiers the key may use, or a coded error (CodeOf):
  //   MODEL_DISCOVERY_FAILED "model catalog request failed"
  //   MODEL_AUTH_FAILED "model catalog authentication failed"
  //   MODEL_RESPONSE_INVALID "model catalog response is invalid"
  //   MODEL_CATALOG_EMPTY "model catalog is empty"
  Result<std::vector<std::string>> Fetch(const ContextPtr& ctx, std::string_view endpoint, const SecretBytes& key) const;

 private:
  std::shared_ptr<httpclient::Client> http_;
  Clock::duration timeout_;
  bool simplify_;
};

// Reads a "/v1/models" body: an object whose one "data" member is an array
// of objects, each with exactly one text "id" that passes ValidID; every
// other member is skipped whole. Identifiers come back in byte order, then
// without those holding "/" when simplify is set.
Result<std::vector<std::string>> ParseCatalog(std::string_view body, bool simplify);

}  // namespace korvex::routerapi
