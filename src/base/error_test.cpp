/*
 * Checks the text, identity and chain searches of Error, how Join joins and drops errors, and how
 * Result and KORVEX_ASSIGN_OR_RETURN pass a value or an error on.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace korvex {
namespace {

// One node made once, so Is matches it by identity alone.
const Error kSentinel = Error::New("sentinel");

struct Payload {
  int code;
};

TEST(Error, WrapKeepsCauseReachable) {
  Error os = Error::Os("access denied", 5);
  // Each Wrap puts its step in front of the text, and OsErrorNumber finds 5 two levels down.
  Error wrapped = Error::Wrap("replace state file", Error::Wrap("open", os));
  EXPECT_EQ(wrapped.Message(), "replace state file: open: access denied");
  EXPECT_TRUE(wrapped.Is(os));
  EXPECT_FALSE(wrapped.Is(kSentinel));
  EXPECT_EQ(wrapped.OsErrorNumber(), 5);
  EXPECT_FALSE(Error::New("x").OsErrorNumber());
}

TEST(Error, SentinelIdentityNotText) {
  Error same_text = Error::New("sentinel");
  // The same text in a different node is not the sentinel.
  EXPECT_FALSE(same_text.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("step", kSentinel).Is(kSentinel));
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(Error().Is(kSentinel));
}

TEST(Error, PayloadAndJoin) {
  Error p = Error::WithPayload(Payload{7}, "coded", kSentinel);
  // The empty error is dropped, which leaves two joined by a newline. The payload and kSentinel
  // are both reached through the cause of the second one.
  Error j = Error::Join({Error(), Error::New("first"), Error::Wrap("w", p)});
  EXPECT_EQ(j.Message(), "first\nw: coded");
  ASSERT_NE(j.As<Payload>(), nullptr);
  EXPECT_EQ(j.As<Payload>()->code, 7);
  EXPECT_TRUE(j.Is(kSentinel));
  EXPECT_EQ(Error::New("x").As<Payload>(), nullptr);
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

// Traced: 8 halves to 4, then to 2, and *out is set to 2. For 6, the first half gives 3, and
// halving 3 returns "odd" from Quarter.
Error Quarter(int v, int* out) {
  KORVEX_ASSIGN_OR_RETURN(int h, Half(v));
  KORVEX_ASSIGN_OR_RETURN(*out, Half(h));
  return Error();
}

TEST(Result, ValueOrError) {
  int out = 0;
  EXPECT_FALSE(Quarter(8, &out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(Quarter(6, &out).Message(), "odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

}  // namespace
}  // namespace korvex
