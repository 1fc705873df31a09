/*
 * UTF-8 decoding and encoding with Go's rules, UTF-8/UTF-16 conversion, and rune-by-rune
 * comparison and trimming. DecodeRune is the one decoder: validation, UTF-16 conversion,
 * case-insensitive comparison and trimming all step through text with it. Its rule that a bad
 * sequence costs exactly one byte therefore fixes how many U+FFFD each of them sees. Case folding
 * searches the range table from case_fold_table.h in SimpleFold, and SameFoldOrbit follows those
 * successors around an orbit.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/case_fold_table.h"

namespace korvex::unicode {
namespace {

// Bytes below this value are one-byte ASCII runes and skip full decoding.
constexpr unsigned char kRuneSelf = 0x80;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The last rune ending at s.size() (Go utf8.DecodeLastRune).
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < kRuneSelf) return {static_cast<char32_t>(s[start]), 1};
  // A rune has at most four bytes, so the backward scan over continuation bytes stops no more than
  // three bytes before the last one.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s, start);
  // If the rune decoded from start does not end exactly at end, the last byte is not the tail of a
  // valid rune. It then counts alone as one U+FFFD, as in " x\x80".
  if (start + d.size != end) return {kReplacementChar, 1};
  return d;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t avail = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  std::size_t need;
  // lo and hi bound the second byte. The lead-byte cases below narrow them to refuse overlong
  // forms (E0, F0), encoded surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only start overlong two-byte forms. A stray continuation byte (80..BF) also
  // lands here.
  if (c0 < 0xC2) {
    return bad;
  } else if (c0 < 0xE0) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A sequence cut short by the end of s, or with a byte out of range, gives {U+FFFD, 1}. Only the
  // lead byte is consumed and the next call decodes the rest afresh, so "\xE2\x82" yields two
  // replacements.
  if (avail < 2) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (avail <= i || !IsContinuation(b(i))) return bad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, need};
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // A genuine U+FFFD in the input decodes with size 3, so only the one-byte form signals an
    // error.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Values that UTF-8 may not encode are swapped for U+FFFD before the length is chosen.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit (four bytes give two), so s.size() is an upper
  // bound.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    i += d.size;
    // Runes above U+FFFF are split after subtracting 0x10000: the top ten bits go to D800.., the
    // low ten to DC00... For U+1F600, v is 0xF600, giving D83D then DE00.
    if (d.rune >= 0x10000) {
      char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.rune));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate directly followed by a low one is combined. A low first, or a high at
    // the end or before a non-surrogate, falls through and is replaced.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

char32_t SimpleFold(char32_t r) {
  using internal::FoldRange;
  const FoldRange* begin = internal::kFoldRanges;
  const FoldRange* end = begin + internal::kFoldRangeCount;
  // upper_bound finds the first range starting above r, so the range before it is the only one
  // that could contain r.
  const FoldRange* it = std::upper_bound(begin, end, r, [](char32_t v, const FoldRange& fr) { return v < fr.lo; });
  if (it == begin) return r;
  --it;
  if (r > it->hi) return r;
  // The addition is done in signed 64 bits so that a negative delta subtracts rather than wrapping
  // in char32_t. In the other kind of range, members alternate: an even offset from lo steps up
  // one and an odd offset steps down one.
  if (it->kind == 0) return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
  return ((r - it->lo) % 2 == 0) ? r + 1 : r - 1;
}

namespace {

// Whether two runes lie in one simple case folding orbit.
bool SameFoldOrbit(char32_t sr, char32_t tr) {
  if (sr == tr) return true;
  // Ordering the pair lets the walk start from the smaller rune and stop as soon as it reaches or
  // passes the larger.
  if (tr < sr) std::swap(sr, tr);
  // Two ASCII runes fold together only as an upper and a lower letter, which spares the table
  // walk.
  if (tr < kRuneSelf) return sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A');
  char32_t r = SimpleFold(sr);
  while (r != sr && r < tr) r = SimpleFold(r);
  return r == tr;
}

// U+0130 lower-cases to i and U+0131 upper-cases to I.
char32_t DottedIToI(char32_t r) { return r == 0x130 || r == 0x131 ? U'i' : r; }

// kDottedI selects EqualFoldName's extra mapping at compile time, leaving the plain EqualFold loop
// without it.
template <bool kDottedI>
bool EqualFoldImpl(std::string_view s, std::string_view t) {
  std::size_t i = 0, j = 0;
  while (i < s.size()) {
    // t running out first means s still has runes left, so the strings differ.
    if (j >= t.size()) return false;
    DecodedRune ds = DecodeRune(s, i);
    DecodedRune dt = DecodeRune(t, j);
    i += ds.size;
    j += dt.size;
    if constexpr (kDottedI) {
      ds.rune = DottedIToI(ds.rune);
      dt.rune = DottedIToI(dt.rune);
    }
    if (!SameFoldOrbit(ds.rune, dt.rune)) return false;
  }
  // Runes left in t once s is finished also mean the strings differ.
  return j == t.size();
}

}  // namespace

bool EqualFold(std::string_view s, std::string_view t) { return EqualFoldImpl<false>(s, t); }

bool EqualFoldName(std::string_view s, std::string_view t) { return EqualFoldImpl<true>(s, t); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The four-iterator std::equal compares lengths too, so "on" and "onn" differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsUnicodeWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The eleven runes U+2000..U+200A bring the fourteen listed cases to 25.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsUnicodeWhiteSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Decoding covers only the part not yet trimmed from the front, so the backward scan cannot
    // reach into leading white space already dropped.
    DecodedRune d = DecodeLastRune(s.substr(start, end - start));
    if (!IsUnicodeWhiteSpace(d.rune)) break;
    // A bad trailing byte decodes as U+FFFD, which is not white space, so trimming stops there: "x
    // \xC0 " keeps "x \xC0".
    end -= d.size;
  }
  return s.substr(start, end - start);
}

}  // namespace korvex::unicode
