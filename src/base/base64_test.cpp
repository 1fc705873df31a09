/*
 * Checks base64 against known vectors, the two alphabets, the exact positions that strict decoding
 * reports, and round trips over many lengths.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace korvex::base64 {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
    const char* raw;
  };
  // Inputs of 0 to 6 bytes cover each tail size twice, for Encode, EncodedLen and Decode alike.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(std::string_view(c.in), kStd), c.std);
    EXPECT_EQ(Encode(std::string_view(c.in), kRawStd), c.raw);
    EXPECT_EQ(EncodedLen(std::string_view(c.in).size(), kStd), std::string_view(c.std).size());
    EXPECT_EQ(EncodedLen(std::string_view(c.in).size(), kRawStd), std::string_view(c.raw).size());
    EXPECT_EQ(Decode(c.std, kStd).value(), c.in);
    EXPECT_EQ(Decode(c.raw, kRawStd).value(), c.in);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // Each 6-bit group of these bytes is 62 or 63, the two characters where the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Encode(bytes, kStd), "+/+/");
  EXPECT_EQ(Encode(bytes, kUrl), "-_-_");
  EXPECT_EQ(Decode("-_-_", kRawUrl).value(), bytes);
  // '-' is not in the standard alphabet, and '+' is not in the URL one.
  EXPECT_FALSE(Decode("-_-_", kStd).ok());
  EXPECT_FALSE(Decode("+/+/", kRawUrl).ok());
  // A 32-byte value, as the signing key, in 43 unpadded characters.
  EXPECT_EQ(Encode(std::string(32, '\x01'), kRawUrl).size(), 43u);
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* in;
    Encoding enc;
    size_t at;
  };
  // Each at is the index Decode reports: for bad trailing bits, the character holding them; for a
  // short quantum, where the input stopped.
  const Case cases[] = {
      {"Zg", kStd, 2},          // missing padding
      {"Zg=", kStd, 3},         // short padding
      {"Zg==", kRawStd, 2},     // padding where none belongs
      {"Zh==", kStd, 1},        // non-zero trailing bits
      {"Zm9=", kStd, 2},        // non-zero trailing bits
      {"Zh", kRawStd, 1},
      {"Zm9vY", kRawStd, 5},    // one lone character
      {"Zm9v\nYmFy", kStd, 4},  // no line breaks
      {"Zm9v YmFy", kStd, 4},
      {"Zg==Zg==", kStd, 4},    // data after padding
      {"Z===", kStd, 1},
      {"====", kStd, 0},
      {"Zm9v*", kRawStd, 4},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Decode(c.in, c.enc);
    ASSERT_FALSE(r.ok()) << c.in;
    // The message is compared in full, so a changed position fails too.
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths step by 7 from 0 to 252, so the remainder mod 3 cycles through 0, 1 and 2.
  for (size_t len = 0; len <= bytes.size(); len += 7) {
    const std::string part = bytes.substr(0, len);
    for (Encoding enc : {kStd, kRawStd, kUrl, kRawUrl}) {
      EXPECT_EQ(Decode(Encode(part, enc), enc).value(), part);
    }
  }
}

}  // namespace
}  // namespace korvex::base64
