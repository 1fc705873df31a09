// SHA-256, HMAC-SHA-256, constant-time comparison and the system's
// cryptographic random source. Backends: OpenSSL libcrypto on POSIX, CNG
// (bcrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvex::platform {

using Digest256 = std::array<uint8_t, 32>;

// Bytes given as text; the views are only read.
using ByteView = std::string_view;

Result<Digest256> Sha256(ByteView data);
// The digest of the concatenation of the parts.
Result<Digest256> Sha256(std::initializer_list<ByteView> parts);

Result<Digest256> HmacSha256(ByteView key, ByteView data);
// The MAC of the concatenation of the parts.
Result<Digest256> HmacSha256(ByteView key, std::initializer_list<ByteView> parts);
Result<Digest256> HmacSha256(ByteView key, const std::vector<ByteView>& parts);

// Equal length and bytes; the time depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Fills the buffer from the cryptographic random source.
Error FillRandom(std::span<uint8_t> out);
// n random bytes.
Result<std::string> RandomBytes(size_t n);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::span<const uint8_t> bytes);
inline std::string HexLower(const Digest256& d) { return HexLower(std::span<const uint8_t>(d)); }
// A digest as a byte string.
inline std::string_view AsBytes(const Digest256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace korvex::platform
