/*
 * Answers apikey.usage: apiKeyUsage decodes and checks the parameters, hands the key to the
 * coordinator's FetchUsage and maps the snapshot into the reply, with trustedError turning a
 * coordinator failure into a protocol error; registerUsage binds it into the handler table.
 */
#include "app/usage_handler.h"

#include "app/usage_params.h"
#include "base/secret_bytes.h"
#include "routerapi/api_error.h"

namespace korvex::app {

protocol::Error trustedError(const korvex::Error& err) {
  std::string code = routerapi::CodeOf(err);
  // Every coordinator failure is coded; an uncoded one is a fault of ours.
  if (code.empty()) return protocol::Error{"MODEL_DISCOVERY_FAILED", "model catalog request failed", std::nullopt};
  // A coded failure keeps its code and message, so the client sees the coordinator's own answer.
  return protocol::Error{std::move(code), err.Message(), std::nullopt};
}

protocol::Reply apiKeyUsage(const trustedrouter::Service* trusted, const ContextPtr& ctx, std::string_view params) {
  APIKeyUsageParams p;
  // Whatever happens after decoding, the key does not stay behind.
  struct ClearKey {
    std::string& key;
    ~ClearKey() { SecureZero(key); }
  } clear{p.api_key};
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  if (auto bad = checkOwner(p.owner)) return *bad;
  Result<routerapi::Period> period = routerapi::NormalizePeriod(p.period.value_or(""));
  if (!period.ok()) return protocol::Error{protocol::kInvalidParams, routerapi::kPeriodInvalidMessage, std::nullopt};
  if (!boundedAPIKey(p.api_key)) {
    return protocol::Error{protocol::kInvalidParams, "bounded api_key is required", std::nullopt};
  }
  if (trusted == nullptr) return protocol::Error{routerapi::kUsageUnavailable, "usage is unavailable", std::nullopt};
  SecretBytes key = SecretBytes::TakeFrom(p.api_key);
  Result<trustedrouter::UsageResult> usage = trusted->FetchUsage(ctx, p.owner, *period, key);
  // Cleared as soon as the call returns rather than at the end of the scope.
  key.Clear();
  if (!usage.ok()) return trustedError(usage.error());
  return protocol::Reply::Ok(mapUsage(usage->Snapshot));
}

void registerUsage(std::shared_ptr<const trustedrouter::Service> trusted, protocol::HandlerTable& table) {
  // The lambda owns the service for as long as the table entry lives; a null service reaches
  // apiKeyUsage as nullptr.
  table[kMethodAPIKeyUsage] = [trusted = std::move(trusted)](const ContextPtr& ctx, std::string_view params) {
    return apiKeyUsage(trusted.get(), ctx, params);
  };
}

}  // namespace korvex::app
