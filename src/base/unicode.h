// Unicode helpers with Go's semantics: UTF-8 validation and decoding
// (unicode/utf8), UTF-8 <-> UTF-16 conversion for the Windows layer,
// simple case folding for strings.EqualFold (and the JSON member-name
// variant), and White_Space trimming
// for strings.TrimSpace. Everything here is pure computation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex::unicode {

inline constexpr char32_t kReplacementChar = U'\uFFFD';
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Whether s is entirely valid UTF-8 (no overlong forms, no encoded
// surrogates such as ED A0 80, nothing above U+10FFFF).
bool ValidUtf8(std::string_view s);

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only when pos >= s.size()
};

// Decodes the rune starting at s[pos]. An invalid or truncated sequence
// gives {U+FFFD, 1}; pos at or past the end gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF are
// written as U+FFFD.
void AppendUtf8(std::string& out, char32_t r);

// UTF-8 to UTF-16; each invalid byte becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; each lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// The simple case folding orbit successor of r (Go unicode.SimpleFold): the
// smallest rune > r that folds to the same value, wrapping around; r itself
// when r has no other case forms.
char32_t SimpleFold(char32_t r);

// Go strings.EqualFold: equal under Unicode simple case folding (K, k and
// U+212A KELVIN SIGN are all equal; U+0130/U+0131 do not match i). Invalid
// bytes are compared as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Member-name matching of Go's encoding/json: equal once every rune is
// mapped to the upper case of its lower case. That is EqualFold except that
// U+0130 and U+0131 also match i and I (their lower and upper cases).
bool EqualFoldName(std::string_view a, std::string_view b);

// Equal once ASCII letters are lower-cased; every other byte as it is.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// One of the 25 White_Space code points (U+0009..000D, 0020, 0085, 00A0,
// 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000).
bool IsUnicodeWhiteSpace(char32_t r);

// Go strings.TrimSpace: drops leading and trailing White_Space runes.
std::string_view TrimSpace(std::string_view s);

}  // namespace korvex::unicode
