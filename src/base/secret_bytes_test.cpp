/*
 * Checks that SecretBytes cannot be copied implicitly, that a move leaves the source empty, and
 * that TakeFrom and SecureZero overwrite the bytes they give up.
 */
#include "base/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace korvex {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

TEST(SecretBytes, HoldsCopiesAndMoves) {
  const char key[] = "0123456789abcdef";
  SecretBytes a(key, 16);
  EXPECT_EQ(a.view(), "0123456789abcdef");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(b.size(), 16u);
  EXPECT_TRUE(b.Equals(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key), 16)));
  // The 15-byte span fails on length alone, before any byte is compared.
  EXPECT_FALSE(b.Equals(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key), 15)));
  SecretBytes c = b.Clone();
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.view(), "0123456789abcdef");
  EXPECT_EQ(SecretBytes(4).view(), std::string_view("\0\0\0\0", 4));
}

TEST(SecretBytes, TakeFromZerosTheSource) {
  // The text is longer than a typical small-string buffer, so its bytes sit in allocated storage
  // that clear() keeps in place.
  std::string s = "secret-value-long-enough-to-live-on-the-heap";
  const char* storage = s.data();
  const size_t cap = s.capacity();
  SecretBytes b = SecretBytes::TakeFrom(s);
  EXPECT_EQ(b.view(), "secret-value-long-enough-to-live-on-the-heap");
  EXPECT_TRUE(s.empty());
  // The string keeps its buffer after clear(), so the old bytes can be inspected.
  ASSERT_EQ(s.data(), storage);
  // All cap bytes are checked, not only the old size, because SecureZero(std::string&) zeroes the
  // whole capacity.
  for (size_t i = 0; i < cap; ++i) EXPECT_EQ(storage[i], '\0') << i;
}

TEST(SecureZero, ClearsMemory) {
  unsigned char buf[32];
  std::memset(buf, 0xAB, sizeof buf);
  SecureZero(buf, sizeof buf);
  for (unsigned char c : buf) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace korvex
