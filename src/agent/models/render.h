// agent.render: the managed fragment of every selected agent file as a
// write would produce it from the document alone, with the key replaced by
// "<redacted-api-key>". Reads no agent file and writes none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/render/fragments.h"
#include "base/context.h"
#include "base/result.h"

namespace korvex::agent {

struct RenderResult {
  std::string model_config;  // canonical
  std::vector<Fragment> fragments;
};

// Under the mutex and the operation lock, then the deadline check, then
// the existing signing key only (never created). The token is checked
// (VerifyCatalogToken), the normalised selection must be its agents
// (MODEL_CATALOG_STALE "model catalog Agent scope changed"), the document
// must read against its agents and models (MODEL_CONFIG_INVALID
// "canonical model configuration is invalid", without details), its router
// address must give an API address (MODEL_CATALOG_STALE "model catalog
// router address is invalid") and the target paths must be found
// (CONFIG_INVALID "Agent target paths are unavailable").
Result<RenderResult> Render(Service& service, const ContextPtr& ctx, const std::vector<Kind>& selection,
                            std::string_view catalog_token, std::string_view model_config);

}  // namespace korvex::agent
