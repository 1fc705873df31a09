// Base64 (RFC 4648) with the standard and URL-safe alphabets, padded or not.
// Decoding is strict: only alphabet bytes (no line breaks or spaces), the
// exact padding of the encoding, and zero bits in the unused low bits of
// the last character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvex::base64 {

enum class Alphabet { kStandard, kUrl };

struct Encoding {
  Alphabet alphabet;
  bool padded;
};

inline constexpr Encoding kStd{Alphabet::kStandard, true};     // "+/" with "="
inline constexpr Encoding kRawStd{Alphabet::kStandard, false};  // "+/" without padding
inline constexpr Encoding kUrl{Alphabet::kUrl, true};           // "-_" with "="
inline constexpr Encoding kRawUrl{Alphabet::kUrl, false};       // "-_" without padding

size_t EncodedLen(size_t n, Encoding enc);

std::string Encode(std::string_view bytes, Encoding enc);
std::string Encode(std::span<const uint8_t> bytes, Encoding enc);

// The decoded bytes, or "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text, Encoding enc);

}  // namespace korvex::base64
