/*
 * Turns the preset string compiled into the build into a model configuration. An empty value means
 * no preset; otherwise the value must pass a length limit, contain no whitespace, decode as
 * standard base64 within a byte limit, and parse structurally. Every refusal returns the same
 * shared error.
 */
#include "preset/preset.h"

#include <string>

#include "base/base64.h"
#include "preset/embedded_preset.h"

namespace korvex::preset {
namespace {

constexpr std::size_t kMaxDecodedBytes = 2'097'152;
// The padded base64 length of kMaxDecodedBytes.
constexpr std::size_t kMaxEncodedChars = 2'796'204;

}  // namespace

// One static Error object, so callers can match any refusal with Is.
const Error& ErrInvalidPreset() {
  static const Error err = Error::New("invalid embedded Agent model preset");
  return err;
}

Result<std::optional<modelconfig::Config>> LoadFrom(std::string_view value) {
  if (value.empty()) return std::optional<modelconfig::Config>();
  // Checked before decoding, so an oversized value is never decoded.
  if (value.size() > kMaxEncodedChars) return ErrInvalidPreset();
  if (value.find_first_of("\n\r \t") != std::string_view::npos) return ErrInvalidPreset();
  Result<std::string> bytes = base64::Decode(value, base64::kStd);
  if (!bytes.ok() || bytes->size() > kMaxDecodedBytes) return ErrInvalidPreset();
  Result<modelconfig::Config> config = modelconfig::DecodeStructural(*bytes);
  if (!config.ok()) return ErrInvalidPreset();
  return std::optional<modelconfig::Config>(std::move(config).value());
}

Result<std::optional<modelconfig::Config>> Load() {
  // sizeof minus one leaves out the array's terminating NUL.
  return LoadFrom(std::string_view(kEmbeddedPreset, sizeof(kEmbeddedPreset) - 1));
}

}  // namespace korvex::preset
