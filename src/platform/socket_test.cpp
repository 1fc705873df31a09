/*
 * Tests the TCP layer against real loopback sockets: address splitting, a large round trip, dial
 * refusals and failures, and waits ended by a deadline, by cancellation and by Close. MustListen
 * and Connected build a listener and a connected client and server pair. A failed step is reported
 * by EXPECT and leaves a null pointer, which each test checks with ASSERT before use. WaitReady is
 * also driven directly with a fake wait that counts how often it looks.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/socket_backend.h"

namespace korvex::platform {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, which is read back through Address.
std::unique_ptr<Listener> MustListen(const std::string& address = "127.0.0.1:0") {
  auto l = ListenTCP(address);
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return l.ok() ? std::move(l).value() : nullptr;
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

// Dialling before Accept on a single thread works because a loopback connect completes into the
// listen queue, and Accept then takes it from there.
Pair Connected() {
  Pair p;
  p.listener = MustListen();
  if (!p.listener) return p;
  auto c = DialTCP(Background(), p.listener->Address(), 2s);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return p;
  p.client = std::move(c).value();
  auto s = p.listener->Accept(Background());
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (s.ok()) p.server = std::move(s).value();
  return p;
}

// Reads until the peer closes or a read fails. Either way, the caller's comparison with what was
// sent catches a short result.
std::string ReadAll(Conn& conn) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = conn.Read(Background(), buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(SocketTest, SplitHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:19099", true, "::1", "19099"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"127.0.0.1", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  // Host and port are compared only when success was expected, since a refused address need not
  // write them.
  for (const auto& c : cases) {
    std::string host, port;
    Error err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(err.ok(), c.ok) << c.in << ": " << err.Message();
    if (c.ok && err.ok()) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(SocketTest, RoundTripAndPeerClose) {
  Pair p = Connected();
  ASSERT_TRUE(p.server && p.client);
  // The writer runs on its own thread because WriteAll blocks once the send buffer fills, until
  // the server's ReadAll drains it. Its Close is what ends ReadAll.
  std::string big(300000, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(p.client->WriteAll(Background(), big.data(), big.size()).ok());
    p.client->Close();
  });
  std::string got = ReadAll(*p.server);
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

TEST(SocketTest, DialRefusesNamesAndBadAddresses) {
  // Each address must be refused: a name, a missing port, port 0, a port above 65535, and a
  // bracketed host without a port.
  for (const char* addr : {"localhost:80", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "[::1]", "example.org:80"}) {
    auto c = DialTCP(Background(), addr, 1s);
    EXPECT_FALSE(c.ok()) << addr;
  }
}

TEST(SocketTest, DialClosedPortFails) {
  auto l = MustListen();
  ASSERT_TRUE(l);
  std::string addr = l->Address();
  // Dropping the listener frees its port, so the dial meets a closed port.
  l.reset();
  auto c = DialTCP(Background(), addr, 2s);
  ASSERT_FALSE(c.ok());
  // The failure must carry an OS error number, as a refused connect does.
  EXPECT_TRUE(c.error().OsErrorNumber().has_value()) << c.error().Message();
}

// A loopback connect is complete as soon as it is made: a dial whose time
// ran out before it could wait (a process kept off the processor, or under
// Wine a server too busy to report the connect in time) still finds it.
TEST(SocketTest, DialOutOfTimeFindsACompleteLoopbackConnect) {
  auto l = MustListen();
  ASSERT_TRUE(l);
  // Twenty dials are made with a 1 ns limit. Each connection is accepted before the next dial, so
  // the listen queue is emptied every round.
  for (int i = 0; i < 20; ++i) {
    auto c = DialTCP(Background(), l->Address(), 1ns);
    ASSERT_TRUE(c.ok()) << "dial " << i << ": " << c.error().Message();
    auto s = l->Accept(Background());
    ASSERT_TRUE(s.ok()) << s.error().Message();
  }
}

TEST(SocketTest, DialWithEndedContextFails) {
  auto l = MustListen();
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto c = DialTCP(ctx, l->Address(), 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().Message();
}

// A wait whose time has run out before it began, as when the process was
// kept off the processor, still takes one look without waiting; a
// cancelled one does not look.
TEST(SocketTest, WaitOutOfTimeLooksOnceWithoutWaiting) {
  enum class Ends { kLimit, kDeadline, kCancel };
  struct Case {
    const char* name;
    Ends ends;
    bool ready;
    Error want;  // empty: ready
    int looks;
  } cases[] = {
      {"limit passed, ready", Ends::kLimit, true, Error(), 1},
      {"limit passed, not ready", Ends::kLimit, false, ErrIoTimeout, 1},
      {"deadline passed, ready", Ends::kDeadline, true, Error(), 1},
      {"deadline passed, not ready", Ends::kDeadline, false, ErrDeadlineExceeded, 1},
      {"cancelled, ready", Ends::kCancel, true, ErrCanceled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kDeadline gets a 1 ms timeout and waits below until the context is done, so the context
    // reports ErrDeadlineExceeded. The other cases get a plain cancellable context.
    auto [ctx, cancel] = c.ends == Ends::kDeadline ? WithTimeout(Background(), 1ms) : WithCancel(Background());
    if (c.ends == Ends::kCancel) cancel();
    if (c.ends == Ends::kDeadline) {
      while (!ctx->Done()) std::this_thread::sleep_for(1ms);
    }
    std::optional<Clock::time_point> limit;
    // A step limit one second in the past is already out of time before the first wait.
    if (c.ends == Ends::kLimit) limit = Clock::now() - 1s;
    std::atomic<bool> closed{false};
    int looks = 0;
    // wake does nothing. The fake wait counts looks and requires a 0 ms timeout for each, so no
    // look may block.
    Error err = detail::WaitReady(ctx, limit, closed, [] {}, [&](int timeout_ms) -> Result<bool> {
      ++looks;
      EXPECT_EQ(timeout_ms, 0);
      return c.ready;
    });
    EXPECT_EQ(looks, c.looks);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    cancel();
  }
}

TEST(SocketTest, DeadlineEndsBlockedRead) {
  Pair p = Connected();
  ASSERT_TRUE(p.server && p.client);
  // The server writes nothing, so the read can only end at the 100 ms deadline.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  char buf[8];
  auto n = p.client->Read(ctx, buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrDeadlineExceeded)) << n.error().Message();
  cancel();
}

TEST(SocketTest, CancelAndCloseWakeBlockedRead) {
  Pair p = Connected();
  ASSERT_TRUE(p.server && p.client);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancellation, and later Close, come from other threads after 50 ms, so that they arrive while
  // Read is already waiting.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  char buf[8];
  auto n = p.client->Read(ctx, buf, sizeof buf);
  t.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrCanceled)) << n.error().Message();

  // A later step with a fresh context still works on the same socket.
  ASSERT_TRUE(p.server->WriteAll(Background(), "hi", 2).ok());
  auto got = p.client->Read(Background(), buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(buf, *got), "hi");

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.client->Close();
  });
  auto closed = p.client->Read(Background(), buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrConnClosed)) << closed.error().Message();
}

TEST(SocketTest, CloseWakesAccept) {
  auto l = MustListen();
  ASSERT_TRUE(l);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    l->Close();
  });
  auto c = l->Accept(Background());
  closer.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrConnClosed)) << c.error().Message();
}

TEST(SocketTest, IPv6Loopback) {
  auto l = ListenTCP("[::1]:0");
  // Skipped rather than failed on hosts without an IPv6 loopback.
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Message();
  // The listener reports the bracketed IPv6 form together with the port it was given.
  EXPECT_EQ((*l)->Address(), "[::1]:" + std::to_string((*l)->Port()));
  auto c = DialTCP(Background(), (*l)->Address(), 2s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = (*l)->Accept(Background());
  ASSERT_TRUE(s.ok()) << s.error().Message();
}

}  // namespace
}  // namespace korvex::platform
