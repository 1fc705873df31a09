// The coordinator's and the channel's own refusals, as coded errors
// (routerapi::CodeOf gives the code, the text is the client's message).
#pragma once

#include "base/error.h"

namespace korvex::trustedrouter {

inline constexpr const char* kModelCatalogStale = "MODEL_CATALOG_STALE";

// MODEL_CATALOG_STALE "trusted router identity changed".
Error IdentityChanged();
// MODEL_DISCOVERY_FAILED "model catalog request failed".
Error ChannelRequestFailed();

}  // namespace korvex::trustedrouter
