#include "platform/listener_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/owner_pid_table_for_tests.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/target.h"

namespace korvex::platform {
namespace {

using Addr6 = std::array<std::uint8_t, 16>;

constexpr Addr6 kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Addr6 kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::uint16_t kPort = 0x4A1B;  // both bytes differ, so a swapped port never matches

using tables_for_tests::PortWord;
using tables_for_tests::Table6;

TEST(ListenerTableTest, DecodesTheWindowsIPv6Layout) {
  Result<std::vector<TCP6ListenerRow>> rows =
      DecodeTCP6OwnerPIDTable(Table6({{kLoop6, PortWord(kPort, 0xBEEF), 2, 4242}, {kMapped, PortWord(80), 5, 0}}));
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].Listening);
  EXPECT_EQ((*rows)[0].LocalAddr, kLoop6);
  EXPECT_EQ((*rows)[0].LocalPort, kPort);
  EXPECT_EQ((*rows)[0].Owner, 4242u);
  EXPECT_FALSE((*rows)[1].Listening);
  EXPECT_EQ((*rows)[1].LocalAddr, kMapped);
  EXPECT_EQ((*rows)[1].LocalPort, 80);
  EXPECT_EQ((*rows)[1].Owner, 0u);
  EXPECT_EQ((*rows)[1].RemoteAddr, kMapped);
  EXPECT_EQ((*rows)[1].RemotePort, 0xBEEF);

  Result<std::vector<TCP6ListenerRow>> empty = DecodeTCP6OwnerPIDTable(Table6({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(DecodeTCP6OwnerPIDTable(Table6({{kLoop6, 0, 2, 1}}, 2)).error().Is(ErrMalformedListenerTable));
  EXPECT_TRUE(DecodeTCP6OwnerPIDTable(std::vector<std::uint8_t>{0, 0, 0}).error().Is(ErrMalformedListenerTable));
  // An IPv6 table read as IPv4 rows would be twice as long: the layouts do
  // not mix.
  std::vector<std::uint8_t> one = Table6({{kLoop6, PortWord(kPort), 2, 4242}});
  one.resize(4 + 24);
  EXPECT_TRUE(DecodeTCP6OwnerPIDTable(one).error().Is(ErrMalformedListenerTable));
}

TEST(ListenerTableTest, ProcNetTCP6AndMalformedLines) {
  const std::string header =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n";
  const std::string loop =
      "   0: 00000000000000000000000001000000:4A1B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 6661 1 0\n";
  const std::string mapped =
      "   1: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 6662 1 0\n";
  const std::string connection =
      "   2: 0000000000000000FFFF00000100007F:4A1B 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 6663 1 0\n";
  // The listening state as the listener read tells it, line by line.
  for (const auto& [line, listens] : std::vector<std::pair<std::string, bool>>{
           {header, false}, {loop, true}, {connection, false}, {"", false}, {"   3: 0:0 0:0", false}}) {
    EXPECT_EQ(ProcNetRowListens(line), listens) << line;
  }
  Result<std::vector<TCP6ListenerRow>> rows =
      DecodeProcNetTCP6(header + loop + "\n" + mapped + connection, MalformedLine::kFail);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE((*rows)[0].Listening);
  EXPECT_EQ((*rows)[0].LocalAddr, kLoop6);
  EXPECT_EQ((*rows)[0].LocalPort, kPort);
  EXPECT_EQ((*rows)[0].Owner, 6661u);
  EXPECT_EQ((*rows)[1].LocalAddr, kMapped);
  EXPECT_EQ((*rows)[1].LocalPort, 80);
  EXPECT_EQ((*rows)[1].RemoteAddr, Addr6{});
  EXPECT_FALSE((*rows)[2].Listening);
  EXPECT_EQ((*rows)[2].LocalAddr, kMapped);
  EXPECT_EQ((*rows)[2].RemoteAddr, kMapped);
  EXPECT_EQ((*rows)[2].RemotePort, 0x9C40);
  EXPECT_EQ((*rows)[2].Owner, 6663u);

  // Each of these fails a strict read and is passed over by a lenient one.
  const char* malformed[] = {
      "   2: 00000000000000000000000001000000:4A1B 00000000000000000000000000000000:0000 0A\n",  // short
      "   2: 00000000000000000000000001000000:4A1B 0:0 0A 0:0 0:0 0 0 0 1 1 0\n",  // remote address
      "   2: 0100007F:4A1B 00000000:0000 0A 0:0 0:0 0 0 0 1 1 0\n",  // an IPv4 address
      "   2: 0000000000000000000000000100000:4A1B 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 1 1 0\n",  // 31 digits
      "   2: 0000000000000000000000000100000G:4A1B 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 1 1 0\n",
      "   2: 00000000000000000000000001000000:4A1 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 1 1 0\n",
      "   2: 00000000000000000000000001000000:4A1B 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 x 1 0\n",  // inode
      "   2: 00000000000000000000000001000000:4A1B 00000000000000000000000000000000:0000 zz 0:0 0:0 0 0 0 1 1 0\n",  // state
  };
  for (const char* bad : malformed) {
    const std::string text = header + loop + bad + mapped;
    EXPECT_TRUE(DecodeProcNetTCP6(text, MalformedLine::kFail).error().Is(ErrMalformedListenerTable)) << bad;
    Result<std::vector<TCP6ListenerRow>> lenient = DecodeProcNetTCP6(text, MalformedLine::kSkip);
    ASSERT_TRUE(lenient.ok()) << bad;
    ASSERT_EQ(lenient->size(), 2u) << bad;
    EXPECT_EQ((*lenient)[1].Owner, 6662u) << bad;
  }
  // The IPv4 decoder holds to its own address length.
  EXPECT_TRUE(DecodeProcNetTCP4(header + loop, MalformedLine::kFail).error().Is(ErrMalformedListenerTable));
  Result<std::vector<TCP4ListenerRow>> none = DecodeProcNetTCP4(header + loop, MalformedLine::kSkip);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// This system's table as its reader gives it.
Result<std::vector<TCP4ListenerRow>> LiveRows4(const ContextPtr& ctx, const ListenerTableRead& read = {}) {
  KORVEX_ASSIGN_OR_RETURN(std::string table, ReadTCPListenerTable(ctx, ListenerFamily::kV4, read));
  if (kPosix) return DecodeProcNetTCP4(table, MalformedLine::kFail);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.data());
  return DecodeTCP4OwnerPIDTable(std::span<const std::uint8_t>(bytes, table.size()));
}

const TCP4ListenerRow* Find(const std::vector<TCP4ListenerRow>& rows, std::uint16_t port) {
  for (const TCP4ListenerRow& row : rows) {
    if (row.Listening && row.LocalPort == port && row.LocalAddr == std::array<std::uint8_t, 4>{127, 0, 0, 1}) {
      return &row;
    }
  }
  return nullptr;
}

TEST(ListenerTableTest, ReadsThisSystemsListeners) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const std::string address = (*listener)->Address();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  // Under Wine the table is the whole machine's: one that grows between the
  // two calls of a read fails that read, so a busy machine may need another.
  Result<std::vector<TCP4ListenerRow>> rows = LiveRows4(Background());
  for (int again = 0; !rows.ok() && kWindows && again < 50; ++again) rows = LiveRows4(Background());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  const TCP4ListenerRow* mine = Find(*rows, port);
  ASSERT_NE(mine, nullptr) << address;
  // A read that leaves room for a growing table finds the same listener.
  Result<std::vector<TCP4ListenerRow>> roomy = LiveRows4(Background(), {4, 1024});
  ASSERT_TRUE(roomy.ok()) << roomy.error().Message();
  EXPECT_NE(Find(*roomy, port), nullptr);

  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(ReadTCPListenerTable(done, ListenerFamily::kV4).ok());
  EXPECT_FALSE(ReadTCPListenerTable(done, ListenerFamily::kV6).ok());

#if !defined(_WIN32)
  // The row's inode is a socket this process holds, and no other inode is.
  const auto self = static_cast<std::int64_t>(CurrentProcessId());
  const std::uint64_t inode = mine->Owner;
  EXPECT_EQ(ProcessHoldsSocket(self, [inode](std::uint64_t n) { return n == inode; }).value_or(false), true);
  EXPECT_EQ(ProcessHoldsSocket(self, [](std::uint64_t) { return false; }).value_or(true), false);
  for (std::int64_t none : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_TRUE(ProcessHoldsSocket(none, [](std::uint64_t) { return true; }).error().Is(ErrProcessNotFound)) << none;
  }
  Result<std::string> text6 = ReadTCPListenerTable(Background(), ListenerFamily::kV6);
  if (text6.ok()) {
    EXPECT_TRUE(DecodeProcNetTCP6(*text6, MalformedLine::kFail).ok());
  }
#endif
}

#if !defined(_WIN32)
// The kernel prints the listeners before every other socket: their read ends
// at the first row of another state, while the connections' read holds them all.
TEST(ListenerTableTest, ListenersReadEndsWhereTheConnectionsBegin) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const std::string address = (*listener)->Address();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::uint16_t> ours;  // the dialling ends' ports
  for (int i = 0; i < 20; ++i) {
    auto conn = DialTCP(Background(), address, std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    const std::string local = (*conn)->LocalAddress();
    ours.push_back(static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
    conns.push_back(std::move(*conn));
  }
  auto not_listening = [](const std::vector<TCP4ListenerRow>& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const TCP4ListenerRow& r) { return !r.Listening; });
  };
  // The connections dialled here that a read shows, each once however many
  // rows it has: the system's table is printed in pieces, so a row can come
  // twice when other sockets come and go meanwhile. A time-wait of an
  // earlier connection may name the same two ports (the dialling ports for
  // one destination port are picked in the same order again), but no
  // descriptor holds it: its inode is 0.
  auto dialled_here = [&](const std::vector<TCP4ListenerRow>& rows) {
    std::set<std::uint16_t> seen;
    for (const TCP4ListenerRow& r : rows) {
      if (!r.Listening && r.RemotePort == port && r.Owner != 0 &&
          std::find(ours.begin(), ours.end(), r.LocalPort) != ours.end()) {
        seen.insert(r.LocalPort);
      }
    }
    return seen.size();
  };

  Result<std::string> listeners = ReadTCPListenerTable(Background(), ListenerFamily::kV4);
  ASSERT_TRUE(listeners.ok()) << listeners.error().Message();
  ASSERT_FALSE(listeners->empty());
  EXPECT_EQ(listeners->back(), '\n');
  Result<std::vector<TCP4ListenerRow>> rows = DecodeProcNetTCP4(*listeners, MalformedLine::kFail);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_NE(Find(*rows, port), nullptr);
  EXPECT_LE(not_listening(*rows), 1);

  Result<std::string> all = ReadTCPConnectionTable(Background(), ListenerFamily::kV4);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  Result<std::vector<TCP4ListenerRow>> every = DecodeProcNetTCP4(*all, MalformedLine::kFail);
  ASSERT_TRUE(every.ok()) << every.error().Message();
  EXPECT_NE(Find(*every, port), nullptr);
  EXPECT_EQ(dialled_here(*every), 20u);
}
#endif

}  // namespace
}  // namespace korvex::platform
