/*
 * Encodes and decodes base64 with either alphabet, padded or not: Encode packs three bytes into
 * four characters and writes a short tail, and Decode reads four-character quanta through a
 * 256-entry lookup table, rejecting any byte outside the alphabet, wrong padding or non-zero
 * unused bits with the input position.
 */
#include "base/base64.h"

#include <array>

namespace korvex::base64 {

namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Chars(Encoding enc) { return enc.alphabet == Alphabet::kUrl ? kUrlChars : kStdChars; }

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(const char* chars) {
  DecodeTable t{};
  // Every byte outside the alphabet, '=' among them, maps to -1; Decode checks for '=' before the
  // lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdChars);
constexpr DecodeTable kUrlTable = MakeTable(kUrlChars);

Error Illegal(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

// The unpadded length rounds the bit count up to 6-bit characters: 4 bytes give (32+5)/6 = 6, and
// 32 bytes give 43; padded, 4 bytes give 8.
size_t EncodedLen(size_t n, Encoding enc) { return enc.padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

std::string Encode(std::string_view bytes, Encoding enc) {
  const char* chars = Chars(enc);
  std::string out;
  out.reserve(EncodedLen(bytes.size(), enc));
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    out.push_back(chars[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One leftover byte gives two characters and "==", two give three characters and "=".
  uint32_t v = b(i) << 16;
  if (rest == 2) v |= b(i + 1) << 8;
  out.push_back(chars[v >> 18 & 63]);
  out.push_back(chars[v >> 12 & 63]);
  if (rest == 2) {
    out.push_back(chars[v >> 6 & 63]);
    if (enc.padded) out.push_back('=');
  } else if (enc.padded) {
    out.append("==");
  }
  return out;
}

std::string Encode(std::span<const uint8_t> bytes, Encoding enc) {
  return Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), enc);
}

Result<std::string> Decode(std::string_view text, Encoding enc) {
  const DecodeTable& table = enc.alphabet == Alphabet::kUrl ? kUrlTable : kStdTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of up to four characters.
    uint32_t v = 0;
    size_t n = 0;
    for (; n < 4 && i < text.size(); ++n, ++i) {
      const char c = text[i];
      if (c == '=') break;
      const int8_t d = table[static_cast<uint8_t>(c)];
      if (d < 0) return Illegal(i);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    if (n == 4) {
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>(v >> 8 & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
      continue;
    }
    // A short final quantum: 2 or 3 characters, then padding or the end.
    if (n < 2) return Illegal(i);
    if (enc.padded) {
      const size_t pads = 4 - n;
      for (size_t p = 0; p < pads; ++p) {
        if (i + p >= text.size() || text[i + p] != '=') return Illegal(i + p);
      }
      i += pads;
      // Nothing may follow the padding, so "Zg==Zg==" fails at 4.
      if (i != text.size()) return Illegal(i);
    } else if (i != text.size()) {
      return Illegal(i);  // padding in an unpadded encoding
    }
    // The unused low bits of the last character must be zero.
    if (n == 2) {
      // Two characters carry 12 bits, of which the top 8 form the byte; the reported index is that
      // of the second character, found behind two pads or at the end.
      if (v & 0xF) return Illegal(i - (enc.padded ? 3 : 1));
      out.push_back(static_cast<char>(v >> 4));
    } else {
      // Three characters carry 18 bits for two bytes, leaving 2 unused, and the index names the
      // third character.
      if (v & 0x3) return Illegal(i - (enc.padded ? 2 : 1));
      out.push_back(static_cast<char>(v >> 10));
      out.push_back(static_cast<char>(v >> 2 & 0xFF));
    }
    break;
  }
  return out;
}

}  // namespace korvex::base64
