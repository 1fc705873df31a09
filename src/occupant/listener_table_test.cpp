#include "occupant/listener_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "occupant/errors.h"
#include "platform/owner_pid_table_for_tests.h"

namespace korvex::occupant {
namespace {

// Only "http" is known (80); every other name gives 0, so "gopher-nonesuch" fails.
std::uint16_t FakeLookup(std::string_view name) { return name == "http" ? 80 : 0; }

TEST(ListenAddressTest, OnlyIPv4Loopback) {
  struct Case {
    const char* listen;
    bool ok;
    ListenAddress want;
  };
  const Case cases[] = {
      {"127.0.0.1:19099", true, {{127, 0, 0, 1}, 19099}},
      {" 127.0.0.2 :1", true, {{127, 0, 0, 2}, 1}},
      {"[::ffff:127.0.0.1]:5", true, {{127, 0, 0, 1}, 5}},
      {"127.0.0.1:http", true, {{127, 0, 0, 1}, 80}},
      {"127.0.0.1:gopher-nonesuch", false, {}},
      {"[::1]:19099", false, {}},
      {"10.0.0.1:80", false, {}},
      {"127.0.0.01:80", false, {}},
      {"127.0.0.1:0", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1", false, {}},
      {"localhost:80", false, {}},
      {"127.0.0.1:80x", false, {}},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> got = ParseListenAddress(c.listen, FakeLookup);
    // ASSERT ends the test at the first case whose success or failure is wrong, with the listen
    // text in the message.
    ASSERT_EQ(got.ok(), c.ok) << c.listen;
    if (!c.ok) {
      EXPECT_TRUE(got.error().Is(ErrOccupantIdentityUnavailable)) << c.listen;
      continue;
    }
    EXPECT_EQ(got->Addr, c.want.Addr) << c.listen;
    EXPECT_EQ(got->Port, c.want.Port) << c.listen;
  }
}

// A TCP_TABLE_OWNER_PID_LISTENER buffer built byte by byte.
struct Row {
  // The cases use 2 for a listening row and 5 for one that is not.
  std::uint32_t state;
  std::array<std::uint8_t, 4> addr;
  std::uint32_t port_word;  // as the bytes of the word: first two = network-order port
  // For a listener the remote fields are filled only to check that selection ignores them.
  std::array<std::uint8_t, 4> remote;
  std::uint32_t remote_port;
  // The owner field; 0 is the value selection refuses.
  std::uint32_t pid;
};

using platform::tables_for_tests::PortWord;
using platform::tables_for_tests::PutLE;
using platform::tables_for_tests::Table6;
using Row6 = platform::tables_for_tests::Row6;

// The table is a count word followed by six 4-byte fields per row, 24 bytes each. A non-negative
// count replaces the real one: Table({exact}, 2) claims two rows but carries 24 bytes of rows,
// which must fail.
std::vector<std::uint8_t> Table(const std::vector<Row>& rows, int count = -1) {
  std::vector<std::uint8_t> b;
  PutLE(b, count < 0 ? static_cast<std::uint32_t>(rows.size()) : static_cast<std::uint32_t>(count));
  for (const Row& r : rows) {
    PutLE(b, r.state);
    b.insert(b.end(), r.addr.begin(), r.addr.end());
    PutLE(b, r.port_word);
    b.insert(b.end(), r.remote.begin(), r.remote.end());
    PutLE(b, r.remote_port);
    PutLE(b, r.pid);
  }
  return b;
}

constexpr std::array<std::uint8_t, 4> kLoop{127, 0, 0, 1};
constexpr std::array<std::uint8_t, 4> kLoop2{127, 0, 0, 2};
constexpr std::array<std::uint8_t, 4> kAny{0, 0, 0, 0};
constexpr std::uint16_t kPort = 0x4A1B;  // both bytes differ, so a swapped port never matches

// owner > 0: that owner; 0: ErrOccupantNotFound; -1: ErrOccupantIdentityUnavailable.
void ExpectOwner(const Result<std::uint64_t>& got, std::int64_t owner, const char* name) {
  if (owner > 0) {
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, static_cast<std::uint64_t>(owner)) << name;
  } else {
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().Is(owner == 0 ? ErrOccupantNotFound : ErrOccupantIdentityUnavailable)) << name;
  }
}

TEST(WindowsTCPTableTest, SelectsTheSingleListener) {
  const ListenAddress want{kLoop, kPort};
  const Row exact{2, kLoop, PortWord(kPort), {}, 0, 4242};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> table;
    std::int64_t pid;  // 0: not found; -1: identity unavailable
  };
  // PortWord(kPort, 0xBEEF) sets the word's high bytes; the case expects only the first two bytes
  // to count. {1, 0, 0} is 3 bytes, too short even for the count word.
  const Case cases[] = {
      {"empty table", Table({}), 0},
      {"the listener", Table({exact}), 4242},
      {"among others", Table({{2, kLoop, PortWord(80), {}, 0, 7}, exact, {5, kLoop, PortWord(kPort), kLoop, 999, 8}}),
       4242},
      {"only the high port bytes differ", Table({{2, kLoop, PortWord(kPort, 0xBEEF), {}, 0, 4242}}), 4242},
      {"remote fields of a listener carry nothing", Table({{2, kLoop, PortWord(kPort), kLoop2, 77, 4242}}), 4242},
      {"swapped port bytes are another port", Table({{2, kLoop, PortWord(0x1B4A), {}, 0, 4242}}), 0},
      {"another loopback address", Table({{2, kLoop2, PortWord(kPort), {}, 0, 4242}}), 0},
      {"not listening", Table({{5, kLoop, PortWord(kPort), kLoop, 5000, 4242}}), 0},
      {"PID 0 on another port", Table({{2, kLoop, PortWord(80), {}, 0, 0}, exact}), 4242},
      {"PID 0 on the address", Table({{2, kLoop, PortWord(kPort), {}, 0, 0}}), -1},
      {"wildcard before", Table({{2, kAny, PortWord(kPort), {}, 0, 9}, exact}), -1},
      {"wildcard after", Table({exact, {2, kAny, PortWord(kPort), {}, 0, 9}}), -1},
      {"wildcard on another port", Table({{2, kAny, PortWord(80), {}, 0, 9}, exact}), 4242},
      {"two listeners", Table({exact, {2, kLoop, PortWord(kPort), {}, 0, 4343}}), -1},
      {"count beyond the rows", Table({exact}, 2), -1},
      {"shorter than a count", {1, 0, 0}, -1},
  };
  // Every case runs the decode-then-select path with the same wanted address.
  for (const Case& c : cases) ExpectOwner(SelectTCP4ListenerOwner(c.table, want), c.pid, c.name);
  // A table with trailing bytes past its rows is fine.
  std::vector<std::uint8_t> padded = Table({exact});
  // The 7 extra bytes are fewer than a row and come after the counted rows. value_or(0) makes any
  // failure show as 0.
  padded.resize(padded.size() + 7);
  EXPECT_EQ(SelectTCP4ListenerOwner(padded, want).value_or(0), 4242u);
}

// Ten zero bytes, then ff ff, then the IPv4 bytes: the mapped form that IPv4View keeps.
constexpr std::array<std::uint8_t, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kMapped2{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
constexpr std::array<std::uint8_t, 16> kMappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 16> kAny6{};
constexpr std::array<std::uint8_t, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The IPv4 address in the last four bytes, without the mapped prefix.
constexpr std::array<std::uint8_t, 16> kCompat{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};

// A dual-stack listener is in the IPv6 table only: an IPv4-mapped row of the
// address is the holder as an IPv4 row is, :: is a wildcard, and every other
// IPv6 row holds nothing of the IPv4 address.
TEST(WindowsTCPTableTest, SelectsOverBothFamilies) {
  const ListenAddress want{kLoop, kPort};
  const Row exact{2, kLoop, PortWord(kPort), {}, 0, 4242};
  // Row6 fields in order: address, port word, state, owner.
  const Row6 mapped{kMapped, PortWord(kPort), 2, 5151};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> table4, table6;
    std::int64_t pid;  // 0: not found; -1: identity unavailable
  };
  const Case cases[] = {
      {"both empty", Table({}), Table6({}), 0},
      {"mapped listener", Table({}), Table6({mapped}), 5151},
      {"mapped, high port bytes set", Table({}), Table6({{kMapped, PortWord(kPort, 0xBEEF), 2, 5151}}), 5151},
      {"IPv4 holder, IPv6 empty", Table({exact}), Table6({}), 4242},
      {"IPv4 and mapped listener both", Table({exact}), Table6({mapped}), -1},
      {"dual-stack wildcard", Table({}), Table6({{kAny6, PortWord(kPort), 2, 77}}), -1},
      {"wildcard beside the IPv4 holder", Table({exact}), Table6({{kAny6, PortWord(kPort), 2, 77}}), -1},
      {"wildcard on another port", Table({exact}), Table6({{kAny6, PortWord(80), 2, 77}}), 4242},
      {"mapped wildcard", Table({}), Table6({{kMappedAny, PortWord(kPort), 2, 77}}), -1},
      {"IPv6 loopback", Table({}), Table6({{kLoop6, PortWord(kPort), 2, 77}}), 0},
      {"IPv4-compatible form", Table({}), Table6({{kCompat, PortWord(kPort), 2, 77}}), 0},
      {"another mapped address", Table({}), Table6({{kMapped2, PortWord(kPort), 2, 77}}), 0},
      {"mapped, not listening", Table({}), Table6({{kMapped, PortWord(kPort), 5, 77}}), 0},
      {"mapped, swapped port bytes", Table({}), Table6({{kMapped, PortWord(0x1B4A), 2, 77}}), 0},
      {"mapped, PID 0", Table({}), Table6({{kMapped, PortWord(kPort), 2, 0}}), -1},
      {"IPv6 count beyond the rows", Table({exact}), Table6({}, 1), -1},
      // IPv4 rows are too short for the IPv6 layout.
      {"IPv4 rows in the IPv6 place", Table({}), Table({exact, exact}), -1},
  };
  // Both tables are decoded by the Windows path, so a decode error in either one fails the case.
  for (const Case& c : cases) ExpectOwner(SelectTCPListenerOwner(c.table4, c.table6, want), c.pid, c.name);
}

// /proc/net/tcp6 prints an address as four 32-bit words, each the host's
// number for network-order bytes: the mapped 127.0.0.1 is
// 0000000000000000FFFF00000100007F on a little-endian host.
TEST(ProcNetTCPTest, TCP6RowsOfTheIPv4Address) {
  // Builds one /proc/net/tcp6 line with local port 4A1B (kPort), an all-zero remote, the given
  // state and the given inode as owner.
  const auto row = [](const char* local, const char* st, const char* inode) {
    return std::string("   0: ") + local + ":4A1B 00000000000000000000000000000000:0000 " + st +
           " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 0\n";
  };
  const std::string header = "  sl  local_address remote_address st tx_queue rx_queue tr tm->when retrnsmt uid timeout inode\n";
  struct Case {
    const char* name;
    std::string rows;
    std::int64_t owner;  // 0: not found; -1: identity unavailable
  };
  // State 0A marks a listener here and 01 does not. On a little-endian host the words 0000FFFF
  // 7F000001 give bytes ff ff 00 00 before the address, not the mapped prefix, so that row is
  // dropped.
  const Case cases[] = {
      {"mapped listener", row("0000000000000000FFFF00000100007F", "0A", "6001"), 6001},
      {"wildcard", row("00000000000000000000000000000000", "0A", "6001"), -1},
      {"mapped wildcard", row("0000000000000000FFFF000000000000", "0A", "6001"), -1},
      {"IPv6 loopback", row("00000000000000000000000001000000", "0A", "6001"), 0},
      // The mapped address written as network-order bytes is another address.
      {"bytes in network order", row("00000000000000000000FFFF7F000001", "0A", "6001"), 0},
      {"another mapped address", row("0000000000000000FFFF00000200007F", "0A", "6001"), 0},
      {"mapped, not listening", row("0000000000000000FFFF00000100007F", "01", "6001"), 0},
      {"wildcard and the mapped holder", row("0000000000000000FFFF00000100007F", "0A", "6001") +
                                             row("00000000000000000000000000000000", "0A", "6002"), -1},
  };
  for (const Case& c : cases) {
    Result<std::vector<ListenerRow6>> rows6 = DecodeProcNetTCP6(header + c.rows);
    ASSERT_TRUE(rows6.ok()) << c.name;
    // No IPv4 rows are passed, so every match comes through IPv4View.
    ExpectOwner(SelectListenerOwner({}, *rows6, {kLoop, kPort}), c.owner, c.name);
  }
  // A single malformed line fails the table, as in /proc/net/tcp; an IPv4
  // row is one of them.
  for (const char* bad : {"h\n   0: 0100007F:4A1B 00000000:0000 0A 0:0 0:0 0 0 0 1 1 0\n",
                          "h\n   0: 0000000000000000FFFF00000100007F:4A1B 00000000000000000000000000000000:0000 0A\n"}) {
    // Calling .error() directly relies on each line failing; the message names the line.
    EXPECT_TRUE(DecodeProcNetTCP6(bad).error().Is(ErrOccupantIdentityUnavailable)) << bad;
  }
}

TEST(ProcNetTCPTest, DecodesListenersInHostOrder) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:4A1B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5551 1 0\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5552 1 0\n"
      "   2: 0100007F:4A1B 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "\n";
  Result<std::vector<ListenerRow>> rows = DecodeProcNetTCP(text);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE((*rows)[0].Listening);
  EXPECT_EQ((*rows)[0].LocalAddr, kLoop);
  EXPECT_EQ((*rows)[0].LocalPort, kPort);
  EXPECT_EQ((*rows)[0].Owner, 5551u);
  EXPECT_FALSE((*rows)[2].Listening);
  EXPECT_EQ(SelectListenerOwner(*rows, {kLoop, kPort}).value_or(0), 5551u);
  EXPECT_TRUE(SelectListenerOwner(*rows, {kLoop, 80}).error().Is(ErrOccupantIdentityUnavailable));  // 0.0.0.0:80
  EXPECT_TRUE(SelectListenerOwner(*rows, {kLoop2, kPort}).error().Is(ErrOccupantNotFound));

  // In order: a line ending after the state, a 7-digit address, and "x" where the inode goes.
  for (const char* bad : {"h\n   0: 0100007F:4A1B 00000000:0000 0A\n",
                          "h\n   0: 100007F:4A1B 00000000:0000 0A 0:0 0:0 0 0 0 1 1 0\n",
                          "h\n   0: 0100007F:4A1B 00000000:0000 0A 0:0 0:0 0 0 0 x 1 0\n"}) {
    EXPECT_TRUE(DecodeProcNetTCP(bad).error().Is(ErrOccupantIdentityUnavailable)) << bad;
  }
}

}  // namespace
}  // namespace korvex::occupant
