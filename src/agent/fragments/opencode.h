// The OpenCode settings the manager owns: the provider "korvex-router" of
// the root "provider" object, and the root "model" pointing at it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/fragments/cleanup_transform.h"
#include "agent/fragments/json_document.h"
#include "agent/modelconfig/config.h"
#include "agent/modelconfig/value.h"
#include "base/result.h"

namespace korvex::agent {

inline constexpr std::string_view kOpenCodeProviderID = "korvex-router";
inline constexpr std::string_view kOpenCodeProviderNpm = "@ai-sdk/openai-compatible";
inline constexpr std::string_view kManagedProviderName = "VelmorantRouter";
// "korvex-router/" followed by the default model.
inline constexpr std::string_view kOpenCodeRootModelPrefix = "korvex-router/";
inline constexpr std::string_view kOpenCodeProviderPath = "provider.korvex-router";
inline constexpr std::string_view kOpenCodeModelPath = "model";

std::string OpenCodeRootModel(const modelconfig::OpenCodeConfig& section);

// The managed provider entry.
modelconfig::Value OpenCodeProvider(const modelconfig::OpenCodeConfig& section, std::string_view api_base_url,
                                    std::string_view key);

// A fresh configuration: the root model and the one managed provider.
Result<std::string> RenderOpenCodeFragment(const modelconfig::OpenCodeConfig& section, std::string_view api_base_url,
                                           std::string_view key);

// The managed provider merged into an existing document (none when the
// file does not exist); the root model is set when the document has none
// or own_root_model is set.
Result<std::string> MergeOpenCode(const std::optional<RawObject>& document, const modelconfig::OpenCodeConfig& section,
                                  std::string_view api_base_url, std::string_view key, bool own_root_model);

// The document without the managed provider, and without a root model that
// points at it when the last apply owned the root model.
Result<CleanupTransform> CleanupOpenCode(const RawObject& document, bool owned_root_model);

}  // namespace korvex::agent
