/*
 * Turns a router's "/v1/models" answer into its sorted, distinct model identifiers. Fetch checks
 * the endpoint, sends one authorized GET, and maps the status to a coded error before handing a
 * whole body to ParseCatalog. ParseCatalog walks the tokenizer through ParseData and ParseItem,
 * which share one Token and collect into a std::set, so repeats collapse and the result comes out
 * in byte order. A true result from Next or SkipValue, or a false one from NextIs, makes the whole
 * body invalid.
 */
#include "routerapi/catalog.h"

#include <set>

#include "base/unicode.h"
#include "json/tokenizer.h"
#include "routerapi/api_error.h"
#include "routerapi/model_id.h"
#include "routerapi/request.h"

namespace korvex::routerapi {
namespace {

Error RequestFailed() { return CodedError(kModelDiscoveryFailed, kCatalogRequestFailedMessage); }
Error Invalid() { return CodedError(kModelResponseInvalid, "model catalog response is invalid"); }

// One element of "data": its identifier, or false.
bool ParseItem(json::Tokenizer& tz, json::Token& t, std::string& id) {
  if (!tz.NextIs(t, json::TokenKind::kBeginObject)) return false;
  bool seen = false;
  while (tz.More()) {
    // Reads the member name; its value is then either skipped whole or, for "id", read as a text.
    if (tz.Next(t)) return false;
    if (t.value != "id") {
      if (tz.SkipValue()) return false;
      continue;
    }
    // A second "id", a non-text id, or one failing ValidID rejects the whole catalog, not only
    // this item.
    if (seen || !tz.NextIs(t, json::TokenKind::kString) || !ValidID(t.value)) return false;
    id = std::move(t.value);
    seen = true;
  }
  // An item with no "id", such as {"name":"a"}, is invalid.
  return seen && tz.NextIs(t, json::TokenKind::kEndObject);
}

bool ParseData(json::Tokenizer& tz, json::Token& t, std::set<std::string>& ids) {
  if (!tz.NextIs(t, json::TokenKind::kBeginArray)) return false;
  while (tz.More()) {
    std::string id;
    if (!ParseItem(tz, t, id)) return false;
    ids.insert(std::move(id));
    // The size is checked after insert, so repeats never count: 3000 copies of "same" stay one
    // entry, while a 1001st distinct id fails.
    if (ids.size() > kMaxCatalogModels) return false;
  }
  return tz.NextIs(t, json::TokenKind::kEndArray);
}

}  // namespace

Result<std::vector<std::string>> ParseCatalog(std::string_view body, bool simplify) {
  // UTF-8 is checked over the whole body first, so bad bytes even inside a skipped member reject
  // it.
  if (!unicode::ValidUtf8(body)) return Invalid();
  json::Tokenizer tz(body);
  json::Token t;
  if (!tz.NextIs(t, json::TokenKind::kBeginObject)) return Invalid();
  std::set<std::string> ids;
  bool seen_data = false;
  while (tz.More()) {
    if (tz.Next(t)) return Invalid();
    if (t.value != "data") {
      if (tz.SkipValue()) return Invalid();
      continue;
    }
    if (seen_data || !ParseData(tz, t, ids)) return Invalid();
    seen_data = true;
  }
  if (!tz.NextIs(t, json::TokenKind::kEndObject) || !seen_data) return Invalid();
  // Anything after the closing brace other than blanks, such as a second value or a stray byte, is
  // invalid.
  if (!tz.NextIs(t, json::TokenKind::kEndOfInput)) return Invalid();

  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // The filter runs after collecting, so with simplify a catalog holding only "x/y" ends as
    // empty rather than invalid.
    if (simplify && id.find('/') != std::string::npos) continue;
    out.push_back(id);
  }
  if (out.empty()) return CodedError(kModelCatalogEmpty, "model catalog is empty");
  return out;
}

Result<std::vector<std::string>> CatalogClient::Fetch(const ContextPtr& ctx, std::string_view endpoint,
                                                      const SecretBytes& key) const {
  std::optional<httpclient::URL> url = CheckEndpoint(endpoint, "/v1/models");
  // A bad endpoint or a missing HTTP client fails before any connection is made.
  if (!url || !http_) return RequestFailed();
  Result<Answer> answer = AuthorizedGet(ctx, *http_, timeout_, url->String(), key);
  if (!answer.ok()) return RequestFailed();
  // The status is judged before the body's fate, so a 401 or 403 whose body was cut short or too
  // large still reads as an auth failure.
  if (answer->status == 401 || answer->status == 403) {
    return CodedError(kModelAuthFailed, "model catalog authentication failed");
  }
  if (answer->status != 200 || answer->read == BodyRead::kFailed) return RequestFailed();
  // A body over kMaxBodyBytes reaches here only with status 200, and counts as invalid rather than
  // failed.
  if (answer->read == BodyRead::kTooLarge) return Invalid();
  return ParseCatalog(answer->body, simplify_);
}

}  // namespace korvex::routerapi
