// The built-in model preset: a build-time value (the KORVEX_PRESET cache
// variable), standard padded base64 of a model configuration document.
// Empty means the build carries no preset.
#pragma once

#include <optional>
#include <string_view>

#include "agent/modelconfig/config.h"
#include "base/error.h"
#include "base/result.h"

namespace korvex::preset {

// "invalid embedded Agent model preset"; the cause is not kept.
const Error& ErrInvalidPreset();

// The build's preset, absent when the build value is empty.
Result<std::optional<modelconfig::Config>> Load();

// Load's rules applied to a given value.
Result<std::optional<modelconfig::Config>> LoadFrom(std::string_view value);

}  // namespace korvex::preset
