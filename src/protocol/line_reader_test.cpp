/*
 * Tests LineReader mostly through ReadAll, which drains a StringReader fed in chunks (7 bytes
 * unless given) and collects every line until the end or the first error. The tests cover
 * splitting, the exact size limit, refusing an over-long line early, and wiping the last line.
 */
#include "protocol/line_reader.h"

#include <gtest/gtest.h>

#include "protocol/test_io.h"

namespace korvex::protocol {
namespace {

using testing::StringReader;

std::vector<std::string> ReadAll(const std::string& input, korvex::Error* final_error = nullptr, std::size_t chunk = 7) {
  StringReader in(input, chunk);
  LineReader lines(in);
  std::vector<std::string> out;
  for (;;) {
    auto next = lines.Next();
    if (!next.ok()) {
      if (final_error != nullptr) *final_error = next.error();
      return out;
    }
    if (!*next) return out;
    out.emplace_back(**next);
  }
}

TEST(LineReaderTest, SplitsOnLineFeedAndDropsOneCarriageReturn) {
  // The line "b" loses its CR, the pair of CRs keeps one, and the unterminated "last" still loses
  // its trailing CR.
  EXPECT_EQ(ReadAll("a\nb\r\n\r\r\n\n  \nlast\r"),
            (std::vector<std::string>{"a", "b", "\r", "", "  ", "last"}));
  EXPECT_EQ(ReadAll(""), std::vector<std::string>{});
  EXPECT_EQ(ReadAll("\n"), std::vector<std::string>{""});
  EXPECT_EQ(ReadAll("x\r"), std::vector<std::string>{"x"});
}

TEST(LineReaderTest, ExactLimitIsServedAndOneMoreByteRefused) {
  std::string max(kMaxLineBytes, 'x');
  // Chunks of 7919 bytes and of 2^22 bytes reach the limit across many reads and within nearly a
  // single read.
  for (std::size_t chunk : {std::size_t{7919}, std::size_t{1} << 22}) {
    korvex::Error err;
    auto lines = ReadAll(max + "\nok\n", &err, chunk);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), kMaxLineBytes);
    EXPECT_EQ(lines[1], "ok");
    EXPECT_FALSE(err);
  }
  // The carriage return counts: limit - 1 bytes + CR + LF fits, limit + CR does not.
  auto lines = ReadAll(std::string(kMaxLineBytes - 1, 'y') + "\r\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxLineBytes - 1);
  korvex::Error err;
  EXPECT_TRUE(ReadAll(max + "\r\n", &err).empty());
  EXPECT_TRUE(err.Is(ErrRequestTooLong));
  // Also as an unterminated last line.
  err = korvex::Error();
  EXPECT_TRUE(ReadAll(max + "z", &err).empty());
  EXPECT_TRUE(err.Is(ErrRequestTooLong));
}

TEST(LineReaderTest, OverLongLineIsRefusedWithoutReadingToItsEnd) {
  // Far more input than the limit; the reader must stop at the buffer bound.
  std::string input(3 * kMaxLineBytes, 'x');
  StringReader in(input, 65536);
  LineReader lines(in);
  auto next = lines.Next();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(ErrRequestTooLong));
  // Both bounds hold because Next refuses as soon as the full 4194305-byte buffer has no line
  // feed, before reading further.
  EXPECT_LE(in.consumed(), kMaxLineBuffer);
  EXPECT_LE(lines.capacity(), kMaxLineBuffer);
}

TEST(LineReaderTest, WipeLastClearsTheLineBytes) {
  StringReader in("secret-key\nnext\n");
  LineReader lines(in);
  auto first = lines.Next();
  ASSERT_TRUE(first.ok() && *first);
  std::string_view view = **first;
  lines.WipeLast();
  // The view still points into the reader's buffer, so it sees the ten zeroed bytes; the following
  // line is unaffected.
  EXPECT_EQ(view, std::string(10, '\0'));
  auto second = lines.Next();
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ(**second, "next");
}

}  // namespace
}  // namespace korvex::protocol
