/*
 * Table tests for the RFC 3339 formatter and parser. The cases pin the exact text for given
 * instants, the carrying and borrowing of seconds and nanoseconds, and the inputs Parse must take
 * or refuse. The round-trip tests tie the formatter and the parser together. A change to the
 * formatter's digit trimming, or to the parser's year range, must keep FormatNano output reading
 * back unchanged. kMinSeconds and kMaxSeconds mark where that agreement ends.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvex::rfc3339 {
namespace {

// One instant with its expected FormatNano and FormatSeconds text, so the fraction rule and the
// truncation rule are checked on the same value.
struct FormatCase {
  Instant instant;
  const char* nano;
  const char* seconds;
};

TEST(Rfc3339, FormatTable) {
  // The rows cover the epoch, a one-nanosecond fraction, and a negative second with the largest
  // fraction. That row is 1969, not 1970, because seconds round towards -infinity. Trailing zeros
  // are trimmed, so 123456700 gives .1234567 and 100000000 gives .1. The rows also cover a leap
  // day and both edges of the four-digit year range, plus one step past each edge.
  const FormatCase cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {{0, 1}, "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {{-1, 999999999}, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {{1772360130, 123456700}, "2026-03-01T10:15:30.1234567Z", "2026-03-01T10:15:30Z"},
      {{1772360130, 100000000}, "2026-03-01T10:15:30.1Z", "2026-03-01T10:15:30Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      // A Windows file time of zero.
      {{-11644473600, 0}, "1601-01-01T00:00:00Z", "1601-01-01T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {{253402300799, 990000000}, "9999-12-31T23:59:59.99Z", "9999-12-31T23:59:59Z"},
      {{253402300800, 0}, "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
  };
  // The seconds value is streamed on failure so the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNano(c.instant), c.nano) << c.instant.seconds;
    EXPECT_EQ(FormatSeconds(c.instant), c.seconds) << c.instant.seconds;
  }
}

TEST(Rfc3339, InstantConstruction) {
  // -1 ns lies before the epoch, so seconds drop to -1 and the nanos take the complement
  // 999999999. Exactly -1e9 ns leaves no remainder and gives {-1, 0}.
  EXPECT_EQ(Instant::FromUnixNanos(-1), (Instant{-1, 999999999}));
  EXPECT_EQ(Instant::FromUnixNanos(-1000000000), (Instant{-1, 0}));
  EXPECT_EQ(Instant::FromUnixNanos(1772360130123456700), (Instant{1772360130, 123456700}));
  // 10 s and -1 ns borrow a second, giving 9 s and 999999999 ns. 2500000000 ns carries two whole
  // seconds, giving 12 s with 500000000 ns left.
  EXPECT_EQ(Instant::FromSecondsAndNanos(10, -1), (Instant{9, 999999999}));
  EXPECT_EQ(Instant::FromSecondsAndNanos(10, 2500000000), (Instant{12, 500000000}));
  // The count ends in three zeros, so it converts without loss to a clock that ticks in
  // microseconds, hundreds of nanoseconds or nanoseconds.
  const auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1772360130123456000)));
  EXPECT_EQ(FormatNano(tp), "2026-03-01T10:15:30.123456Z");
  EXPECT_EQ(FormatSeconds(tp), "2026-03-01T10:15:30Z");
}

TEST(Rfc3339, ParseAccepts) {
  // Every accepted spelling below must land on this instant. The zone rows shift the wall-clock
  // time by their offset: 12:45:30 at +02:30 is 10:15:30 UTC, and 10:15:30 on the next day at
  // +24:00 is the same instant.
  const Instant base{1772360130, 123456700};
  const struct {
    const char* text;
    Instant want;
  } cases[] = {
      {"2026-03-01T10:15:30.1234567Z", base},
      {"2026-03-01T10:15:30.123456700Z", base},
      {"2026-03-01T10:15:30.1234567+00:00", base},
      {"2026-03-01T10:15:30.1234567-00:00", base},
      {"2026-03-01T12:45:30.1234567+02:30", base},
      {"2026-03-01T05:15:30.1234567-05:00", base},
      {"2026-03-01T10:15:30,1234567Z", base},
      // Digits past the ninth are cut off, not rounded.
      {"2026-03-01T10:15:30.1234567009999Z", base},
      {"2026-03-01T10:15:30Z", {1772360130, 0}},
      // Go reads an unpadded hour, and zone offsets up to 24:00 / xx:60.
      {"2026-03-01T5:15:30Z", {1772360130 - 5 * 3600, 0}},
      {"2026-03-02T10:15:30+24:00", {1772360130, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
      {"1601-01-01T00:00:00Z", {-11644473600, 0}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999}},
  };
  for (const auto& c : cases) {
    Result<Instant> got = Parse(c.text);
    // ASSERT stops this case here, so *got is only read once got holds a value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Rfc3339, ParseRefuses) {
  // The test checks only that Parse fails, not why. Unannotated rows differ from an accepted form
  // in one respect: April 31, month 13, month or day 00, a zone without its colon or minutes, a
  // leading sign, or a five-digit year.
  const char* cases[] = {
      "",
      "2026-03-01",
      "2026-03-01T10:15:30",          // no zone
      "2026-03-01t10:15:30Z",         // lowercase t
      "2026-03-01T10:15:30z",         // lowercase z
      "2026-03-01 10:15:30Z",         // space for T
      "2026-03-01T24:00:00Z",         // hour 24
      "2026-03-01T10:60:00Z",         // minute 60
      "2026-03-01T10:15:60Z",         // leap second
      "2026-02-29T00:00:00Z",         // not a leap year
      "1900-02-29T00:00:00Z",         // century, not a leap year
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-03-00T00:00:00Z",
      "2026-3-01T10:15:30Z",          // unpadded month
      "2026-03-01T10:5:30Z",          // unpadded minute
      "2026-03-01T10:15:30.Z",        // point without digits
      "2026-03-01T10:15:30.5",        // fraction without zone
      "2026-03-01T10:15:30Zjunk",
      "2026-03-01T10:15:30Z ",
      " 2026-03-01T10:15:30Z",
      "2026-03-01T10:15:30+0000",
      "2026-03-01T10:15:30+00",
      "2026-03-01T10:15:30+25:00",
      "2026-03-01T10:15:30+00:61",
      "2026-03-01T10:15:30 +00:00",
      "+2026-03-01T10:15:30Z",
      "20260-03-01T10:15:30Z",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(Parse(c).ok()) << c;
  }
}

TEST(Rfc3339, RoundTrip) {
  // The rows include a negative second with a one-nanosecond fraction and a full nine-digit
  // fraction. These exercise the borrow below the epoch and the widest fraction the formatter
  // writes.
  const Instant cases[] = {{0, 0}, {-1, 1}, {1772360130, 123456789}, {-11644473600, 100}, {253402300799, 0}};
  for (const auto& c : cases) {
    Result<Instant> back = Parse(FormatNano(c));
    ASSERT_TRUE(back.ok()) << FormatNano(c);
    EXPECT_EQ(*back, c);
  }
}

// The range bounds are the first and last instants that read back.
TEST(Rfc3339, RangeIsWhatReadsBack) {
  // The lower bound with no fraction and the upper bound with the largest fraction must both come
  // back equal.
  for (const Instant& in : {Instant{kMinSeconds, 0}, Instant{kMaxSeconds, 999999999}}) {
    Result<Instant> back = Parse(FormatNano(in));
    ASSERT_TRUE(back.ok()) << FormatNano(in);
    EXPECT_EQ(*back, in);
  }
  // One second outside either bound formats as -0001 or 10000. Parse refuses both because it reads
  // only four-digit years.
  for (const Instant& out : {Instant{kMinSeconds - 1, 0}, Instant{kMaxSeconds + 1, 0}}) {
    EXPECT_FALSE(Parse(FormatNano(out)).ok()) << FormatNano(out);
  }
}

}  // namespace
}  // namespace korvex::rfc3339
