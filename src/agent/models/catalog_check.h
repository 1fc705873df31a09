// The check of a catalog token that render, preview, write and the catalog
// binding all repeat before they trust what a token says.
#pragma once

#include <string_view>

#include "agent/core/service.h"
#include "agent/modelconfig/token.h"
#include "base/result.h"

namespace korvex::agent {

// The protocol version a catalog token must carry.
inline constexpr std::string_view kCatalogProtocolVersion = "4";

// The claims of a token signed by the service's installed signer (the
// caller loads it first): MODEL_CATALOG_STALE "model catalog token is
// invalid" for a bad signature, form or key generation (or no signer), and
// "Agent model catalog is stale" when the protocol version is not "4" or
// the simplify flag differs from the service's. No cause is kept.
Result<modelconfig::CatalogClaims> VerifyCatalogToken(const Service& service, std::string_view token);

}  // namespace korvex::agent
