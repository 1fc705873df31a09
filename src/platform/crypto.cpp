// The backend-independent parts of crypto.h.
#include "platform/crypto.h"

namespace korvex::platform {

// Wraps the view in a one-element list, so a single input takes the same path as concatenated
// parts.
Result<Digest256> Sha256(ByteView data) { return Sha256({data}); }

Result<Digest256> HmacSha256(ByteView key, ByteView data) { return HmacSha256(key, {data}); }

Result<Digest256> HmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  // Copies only the views, not the bytes they point at, into a vector for the vector overload.
  return HmacSha256(key, std::vector<ByteView>(parts));
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  return ConstantTimeEqual(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // The string is sized before filling; when FillRandom fails, its error is returned and the
  // string is dropped.
  if (Error err = FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()))) return err;
  return out;
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so the byte 0xA5 gives "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace korvex::platform
