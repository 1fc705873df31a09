/*
 * Pins the Unicode helpers to Go's results. The cases cover validity and one replacement per bad
 * byte in decoding, the U+FFFD substitutions of both UTF conversions, and simple fold orbits. They
 * also cover the three equality functions and the exact White_Space set used by trimming. Equality
 * rows run in both argument orders, because SameFoldOrbit swaps its pair and the loop checks the
 * two lengths at different points.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::unicode {
namespace {

TEST(Utf8, ValidFollowsGo) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"abc", true},
      {"\xC3\xA9", true},                 // é
      {"\xF0\x9F\x98\x80", true},         // U+1F600
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {std::string("a\0b", 3), true},     // NUL is valid UTF-8
      {"\xED\x9F\xBF", true},             // U+D7FF
      {"\xED\xA0\x80", false},            // encoded surrogate U+D800
      {"\xED\xBF\xBF", false},            // encoded surrogate U+DFFF
      {"\xC0\x80", false},                // overlong NUL
      {"\xC1\xBF", false},                // overlong
      {"\xE0\x80\x80", false},            // overlong
      {"\xF0\x80\x80\x80", false},        // overlong
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},                // truncated
      {"\x80", false},                    // lone continuation
      {"\xFF", false},
  };
  // PrintToString escapes the bytes, so a failing row stays readable even when it is not valid
  // UTF-8.
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, DecodeRuneGivesReplacementPerBadByte) {
  // A complete three-byte rune consumes all three bytes.
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC", 0).rune, U'\u20AC');
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC", 0).size, 3u);
  // The truncated sequence at position 1 reports one byte, so a caller's next step lands on the
  // continuation byte and replaces it separately.
  EXPECT_EQ(DecodeRune("x\xE2\x82", 1).rune, kReplacementChar);
  EXPECT_EQ(DecodeRune("x\xE2\x82", 1).size, 1u);
  // An encoded surrogate is refused at its second byte yet counts as one bad byte, not three.
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", 0).size, 1u);
  // Position at the end gives size 0, the only zero-size result. Every loop in unicode.cpp avoids
  // it by checking the position before decoding.
  EXPECT_EQ(DecodeRune("ab", 2).size, 0u);
  std::string out;
  AppendUtf8(out, U'\U0001F600');
  AppendUtf8(out, 0xD800);    // surrogate -> U+FFFD
  AppendUtf8(out, 0x110000);  // out of range -> U+FFFD
  // Each of the two refused values produces its own three-byte replacement.
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf16, ConversionsReplaceBadInput) {
  // The single 0xFF byte becomes one U+FFFD and decoding resumes right after it, so the valid
  // runes on both sides come through intact.
  EXPECT_EQ(Utf8ToUtf16("a\xFF\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\uFFFD\u00E9\U0001F600"));
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), std::u16string(u"\uFFFD\uFFFD"));  // one per byte
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600x"), "\xF0\x9F\x98\x80x");
  const char16_t lone_high[] = {0xD83D, u'x', 0};
  // A high surrogate followed by an ordinary unit is replaced on its own, and the next unit is
  // kept.
  EXPECT_EQ(Utf16ToUtf8(lone_high), "\xEF\xBF\xBDx");
  const char16_t lone_low[] = {0xDE00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xEF\xBF\xBD");
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  // A low surrogate followed by a high one is not a pair, so each is replaced separately.
  EXPECT_EQ(Utf16ToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CaseFold, SimpleFoldOrbits) {
  // Orbits climb and wrap: K goes to k, then U+212A, then back to K. U+0130 and U+0131 map to
  // themselves, which is why EqualFold keeps them apart from i.
  EXPECT_EQ(SimpleFold(U'A'), U'a');
  EXPECT_EQ(SimpleFold(U'a'), U'A');
  EXPECT_EQ(SimpleFold(U'K'), U'k');
  EXPECT_EQ(SimpleFold(U'k'), U'\u212A');
  EXPECT_EQ(SimpleFold(U'\u212A'), U'K');
  EXPECT_EQ(SimpleFold(U'1'), U'1');
  EXPECT_EQ(SimpleFold(U'\u0130'), U'\u0130');
  EXPECT_EQ(SimpleFold(U'\u0131'), U'\u0131');
  EXPECT_EQ(SimpleFold(U'\u01C4'), U'\u01C5');
  // In this three-member orbit the largest member wraps back to the smallest.
  EXPECT_EQ(SimpleFold(U'\u01C6'), U'\u01C4');
  EXPECT_EQ(SimpleFold(U'\U00010400'), U'\U00010428');  // Deseret
  // The last valid rune has no other case forms and maps to itself, which exercises the end of the
  // table search.
  EXPECT_EQ(SimpleFold(0x10FFFF), 0x10FFFFu);
}

TEST(CaseFold, EqualFoldLikeGo) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true},
      {"ABcd", "ABcd", true},
      {"123abc", "123ABC", true},
      {"\u03B1\u03B2\u03B4", "\u0391\u0392\u0394", true},  // Greek
      {"abc", "xyz", false},
      {"abc", "XYZ", false},
      {"abcdefghijk", "abcdefghij\u212A", true},  // Kelvin sign
      {"abcdefghijK", "abcdefghij\u212A", true},
      {"abcdefghijkz", "abcdefghij\u212Ay", false},
      {"s", "\u017F", true},  // long s
      {"S", "\u017F", true},
      {"i", "\u0130", false},  // dotted capital I folds with nothing
      {"I", "\u0131", false},  // dotless small i folds with nothing
      {"\u00DF", "\u1E9E", true},
      {"\u00DF", "ss", false},  // no full folding
      {"\u01C4", "\u01C6", true},
      {"\u03C3", "\u03C2", true},
      {"\u03A3", "\u03C2", true},
      {"owner", "OWNER", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"", "", true},
      {"\xFF", "\xFE", true},  // both decode as U+FFFD, as in Go
      {"1", "2", false},
      {"utf-8", "US-ASCII", false},
  };
  for (const Case& c : cases) {
    // Both orders run because SameFoldOrbit swaps its arguments and the loop checks the lengths of
    // s and t at different points.
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(CaseFold, EqualFoldASCIIFoldsOnlyASCIILetters) {
  // Non-letters must match byte for byte; only F against f is folded here.
  EXPECT_TRUE(EqualFoldASCII("::FFFF:", "::ffff:"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("on", "onn"));
  EXPECT_FALSE(EqualFoldASCII("\xE2\x84\xAA", "k"));  // the Kelvin sign is no ASCII K
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));
  // This row catches a lower() whose range check is off by one at either end of A..Z.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // one apart from A and a, but no letters
}

// Against EqualFold, the one difference these rows show is U+0130 and U+0131 matching i and I. The
// Kelvin sign, long s, sharp s and final sigma behave the same in both functions.
TEST(CaseFold, EqualFoldNameAlsoMatchesDottedAndDotlessI) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"id", "ID", true},
      {"id", "\u0130d", true},  // upper of lower of U+0130 is I
      {"id", "\u0131D", true},  // upper of U+0131 is I
      {"\u0130", "\u0131", true},
      {"id", "\u0130\u0307d", false},
      {"kind", "\u212Aind", true},
      {"pids", "PID\u017F", true},
      {"\u00DF", "\u1E9E", true},
      {"\u00DF", "ss", false},
      {"\u03A3", "\u03C2", true},
      {"owner", "owner_", false},
      {"\xFF", "\xEF\xBF\xBD", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldName(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFoldName(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  // Every code point up to kMaxRune is visited, so a rune added to or dropped from the switch
  // changes the count.
  for (char32_t r = 0; r <= kMaxRune; ++r) count += IsUnicodeWhiteSpace(r) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t r : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeWhiteSpace(r)) << static_cast<unsigned>(r);
  }
  // Near misses: the neighbours of the U+0009..U+000D block, the rune just past U+200A, and two
  // other characters that are not White_Space.
  for (char32_t r : {0x08, 0x0E, 0x180E, 0x200B, 0xFEFF}) EXPECT_FALSE(IsUnicodeWhiteSpace(r)) << static_cast<unsigned>(r);
}

TEST(WhiteSpace, TrimSpaceLikeGo) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n x\t\t\r\r\n\n ", "x"},
      {"\u2000\t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {"1 \t\r\n2", "1 \t\r\n2"},
      {"\u0085\u00A0 x \u2028\u2029\u202F\u205F", "x"},
      {" x\x80", "x\x80"},
      {" x\xC0", "x\xC0"},
      {"x \xC0\xC0 ", "x \xC0\xC0"},
      {"x \xC0 ", "x \xC0"},
      {"x \xE2\x98\xBA\xC0\xC0 ", "x \xE2\x98\xBA\xC0\xC0"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not white space
      {"  \t ", ""},
  };
  // The rows with lone 0x80 or 0xC0 bytes check that an invalid byte stops trimming from either
  // side rather than being skipped over.
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace korvex::unicode
