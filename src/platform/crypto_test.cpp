/*
 * Checks the crypto functions against fixed known answers: SHA-256 on inputs from empty to a
 * million bytes, and HMAC-SHA-256 with keys shorter and longer than the block size, including an
 * empty key. It also checks that hashing parts equals hashing their concatenation, that
 * ConstantTimeEqual counts length as well as content, and that RandomBytes returns buffers of the
 * asked size that differ between calls.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace korvex::platform {
namespace {

// Turns pairs of hex digits into bytes; a trailing odd digit is ignored because the loop needs i +
// 1 inside the string, so "0a1" gives one byte 0x0a.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha256, Fips180Vectors) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // A std::string converts to a single view here, so this takes the one-input overload, not the
    // parts list.
    Result<Digest256> d = Sha256(c.in);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // Only the first 60 input characters are printed, keeping a failure of the million-byte case
    // readable.
    EXPECT_EQ(HexLower(*d), c.want) << c.in.substr(0, 60);
  }
  // Parts hash as their concatenation.
  EXPECT_EQ(HexLower(Sha256({"ab", "", "c"}).value()), cases[1].want);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // A key longer than the block size.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    Result<Digest256> mac = HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac.ok()) << mac.error().Message();
    EXPECT_EQ(HexLower(*mac), c.want);
  }
  // Three parts whose concatenation is case 1's data must give case 1's MAC.
  EXPECT_EQ(HexLower(HmacSha256("Jefe", {"what do ya ", "want ", "for nothing?"}).value()), cases[1].want);
  // An empty key is a valid HMAC key.
  EXPECT_EQ(HexLower(HmacSha256("", "").value()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(ConstantTimeEqual(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("abc"), std::string_view("ab")));
  // A NUL byte still counts: a one-byte view differs from an empty one, so length is compared even
  // when the content is zero.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("\0", 1), std::string_view("")));
}

TEST(Random, FillsDistinctBuffers) {
  Result<std::string> a = RandomBytes(32);
  Result<std::string> b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws are expected to differ; equal ones would point at a broken
  // random source.
  EXPECT_NE(*a, *b);
  // Asking for zero bytes is not an error and yields an empty string.
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace korvex::platform
