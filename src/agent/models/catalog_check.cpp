/*
 * Checks a catalog token with the service's signer and rejects it unless its claims match the
 * current protocol and the service's simplify setting.
 */
#include "agent/models/catalog_check.h"

#include "agent/core/operation_error.h"

namespace korvex::agent {

Result<modelconfig::CatalogClaims> VerifyCatalogToken(const Service& service, std::string_view token) {
  const modelconfig::TokenSigner* signer = service.signer();
  modelconfig::CatalogClaims claims;
  // A missing signer counts as an invalid token.
  if (signer == nullptr || signer->VerifyCatalog(token, claims)) {
    return OperationError(ErrorCode::kModelCatalogStale, "model catalog token is invalid");
  }
  if (claims.protocol_version != kCatalogProtocolVersion || claims.simplify != service.simplify()) {
    return OperationError(ErrorCode::kModelCatalogStale, "Agent model catalog is stale");
  }
  return claims;
}

}  // namespace korvex::agent
