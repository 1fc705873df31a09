/*
 * Tests the client against a local TestServer that records every request it receives and answers
 * with scripted raw bytes, so each test checks both what was sent and how the reply was read. The
 * NewClient tests cover body bounds, header checks, interim answers, failures, time-outs and
 * cancellation. The Connection tests count dials through a wrapping dialer and read the server's
 * connection number from the body to prove reuse, redial and idle replacement. Each case starts
 * its own server.
 */
#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "httpclient/response_reader.h"
#include "httpclient/test_server.h"

namespace korvex::httpclient {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TestServer> MustStart(TestServer::Handler handler) {
  auto s = TestServer::Start(std::move(handler));
  // EXPECT rather than ASSERT because the helper returns a value. The null result stops the caller
  // at its own ASSERT_TRUE.
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(ClientTest, GetReturnsStatusHeadersAndBody) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest&) {
    return TestServer::Respond(200, R"({"pid":7})", {{"X-Router", "fr-1"}});
  });
  ASSERT_TRUE(server);
  auto client = NewClient({});
  auto resp = client->Get(Background(), server->BaseURL() + "/version?x=1", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"pid":7})");
  // The lower-case lookup against the mixed-case "X-Router" shows that matching ignores case.
  EXPECT_EQ(resp->HeaderValue("x-router").value_or(""), "fr-1");
  EXPECT_FALSE(resp->HeaderValue("X-Missing").has_value());

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/version?x=1");
  // The Host header carries the port, so it equals the server's host:port address.
  EXPECT_EQ(reqs[0].HeaderValue("Host").value_or(""), server->Address());
  EXPECT_EQ(reqs[0].HeaderValue("Authorization").value_or(""), "Bearer k");
  // Compression is never requested.
  EXPECT_FALSE(reqs[0].HeaderValue("Accept-Encoding").has_value());
}

TEST(ClientTest, RedirectIsReturnedNotFollowed) {
  std::unique_ptr<TestServer> other = MustStart(
      [](const ContextPtr&, const ReceivedRequest&) { return TestServer::Respond(200, R"({"pid":1})"); });
  ASSERT_TRUE(other);
  // The 302 points at a second server, so zero requests there proves the redirect was not
  // followed.
  auto server = MustStart([&](const ContextPtr&, const ReceivedRequest&) {
    return TestServer::Respond(302, "", {{"Location", other->BaseURL() + "/version"}});
  });
  ASSERT_TRUE(server);
  auto resp = NewClient({})->Get(Background(), server->BaseURL() + "/version");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(other->Requests().size(), 0u);
}

// With a bound of 64: exactly 64 bytes fits and 65 fails. Two chunks of 40 bytes make 80, and 100
// bytes read until close, so both of those fail.
TEST(ClientTest, BodyBound) {
  struct Case {
    std::string name;
    std::string answer;
    size_t limit;
    bool ok;
  } cases[] = {
      {"exact length", TestServer::Respond(200, std::string(64, 'a')), 64, true},
      {"one byte over", TestServer::Respond(200, std::string(65, 'a')), 64, false},
      {"chunked over",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'b') + "\r\n28\r\n" +
           std::string(40, 'b') + "\r\n0\r\n\r\n",
       64, false},
      {"until close over", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100, 'c'), 64, false},
  };
  for (const auto& c : cases) {
    // The handler captures c by reference; it stays valid because the server lives only for this
    // iteration.
    auto server = MustStart([&](const ContextPtr&, const ReceivedRequest&) { return c.answer; });
    ASSERT_TRUE(server);
    Options opts;
    opts.max_body_bytes = c.limit;
    auto resp = NewClient(opts)->Get(Background(), server->BaseURL() + "/");
    EXPECT_EQ(resp.ok(), c.ok) << c.name << ": " << resp.error().Message();
    if (!c.ok && !resp.ok()) {
      EXPECT_TRUE(resp.error().Is(ErrBodyTooLarge)) << c.name << ": " << resp.error().Message();
    }
  }
}

// The bound is judged on the bytes read; a body that ends early is a read
// failure that still names its status; heads are read as Go reads them.
TEST(ClientTest, BodiesCutShortAndGoHeads) {
  // A declared length of 2000000 with only "abc" before close fails as an early end, not as too
  // large. A chunked body cut after one chunk ends early too. A 401 that sends 65 bytes fails as
  // too large. A missing reason phrase and bare LF line ends are both accepted.
  struct Case {
    std::string name;
    std::string answer;
    const Error* want;  // nullptr: answered
    int status;
  } cases[] = {
      {"declared past the bound, cut short",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2000000\r\n\r\nabc", &ErrUnexpectedEOF, 200},
      {"chunked, cut short", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       &ErrUnexpectedEOF, 200},
      {"declared past the bound, sent past it",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2000000\r\n\r\n" + std::string(65, 'a'), &ErrBodyTooLarge, 401},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", nullptr, 200},
      {"LF alone", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nok", nullptr, 404},
  };
  for (const auto& c : cases) {
    auto server = MustStart([&](const ContextPtr&, const ReceivedRequest&) { return c.answer; });
    ASSERT_TRUE(server);
    Options opts;
    opts.max_body_bytes = 64;
    auto resp = NewClient(opts)->Get(Background(), server->BaseURL() + "/");
    if (c.want == nullptr) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
      EXPECT_EQ(resp->status, c.status) << c.name;
      EXPECT_EQ(resp->body, "ok") << c.name;
      continue;
    }
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(resp.error().Is(*c.want)) << c.name << ": " << resp.error().Message();
    // Every failing case must still carry the head's status in its BodyFailure payload.
    ASSERT_NE(resp.error().As<BodyFailure>(), nullptr) << c.name;
    EXPECT_EQ(resp.error().As<BodyFailure>()->status, c.status) << c.name;
  }
}

TEST(ClientTest, HeadersWithControlCharactersAreNeverSent) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest&) { return TestServer::Respond(200, "x"); });
  ASSERT_TRUE(server);
  auto client = NewClient({});
  // The bad headers are a CRLF injection, a bare LF, a NUL, a DEL, a space in the name and an
  // empty name.
  const std::vector<Header> bad = {
      {"Authorization", "Bearer k\r\nX-Evil: 1"}, {"Authorization", "Bearer k\n"}, {"Authorization", std::string("k\0", 2)},
      {"Authorization", "k\x7f"},                 {"Bad Name", "v"},              {"", "v"},
  };
  for (const Header& h : bad) {
    auto resp = client->Get(Background(), server->BaseURL() + "/", {h});
    ASSERT_FALSE(resp.ok()) << h.name;
    EXPECT_TRUE(resp.error().Is(ErrInvalidHeader)) << resp.error().Message();
    // The refusal never repeats the value.
    EXPECT_EQ(resp.error().Message().find("Bearer"), std::string::npos) << resp.error().Message();
  }
  // Zero connections shows that the check runs before dialling.
  EXPECT_EQ(server->Connections(), 0);
  // A tab is allowed, as in any header value.
  ASSERT_TRUE(client->Get(Background(), server->BaseURL() + "/", {{"X-Note", "a\tb"}}).ok());
}

// The body is 100 bytes, so a bound of 99 fails while keeping status 401, 100 fits exactly, and 0
// falls back to the client's 1000.
TEST(ClientTest, PerRequestBodyBoundKeepsTheStatus) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) {
    return TestServer::Respond(req.target == "/denied" ? 401 : 200, std::string(100, 'a'));
  });
  ASSERT_TRUE(server);
  Options opts;
  opts.max_body_bytes = 1000;
  auto client = NewClient(opts);
  Request req;
  req.url = server->BaseURL() + "/denied";
  req.max_body_bytes = 99;
  auto small = client->Do(Background(), req);
  ASSERT_FALSE(small.ok());
  ASSERT_TRUE(small.error().Is(ErrBodyTooLarge));
  ASSERT_NE(small.error().As<BodyFailure>(), nullptr);
  EXPECT_EQ(small.error().As<BodyFailure>()->status, 401);
  req.max_body_bytes = 100;
  EXPECT_TRUE(client->Do(Background(), req).ok());
  req.max_body_bytes = 0;  // the client's own bound
  EXPECT_TRUE(client->Do(Background(), req).ok());
}

TEST(ClientTest, BodyUntilCloseAndInterimAnswers) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) -> std::string {
    if (req.target == "/close") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
    // The interim 100 Continue head is skipped, and the 204 that follows is returned.
    return "HTTP/1.1 100 Continue\r\n\r\n" + TestServer::Respond(204, "");
  });
  ASSERT_TRUE(server);
  auto client = NewClient({});
  auto resp = client->Get(Background(), server->BaseURL() + "/close");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "all of it");
  auto interim = client->Get(Background(), server->BaseURL() + "/interim");
  ASSERT_TRUE(interim.ok()) << interim.error().Message();
  EXPECT_EQ(interim->status, 204);
}

TEST(ClientTest, PostSendsBody) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) { return TestServer::Respond(200, req.body); });
  ASSERT_TRUE(server);
  Request req;
  req.method = "POST";
  req.url = server->BaseURL() + "/echo";
  req.body = "payload";
  auto resp = NewClient({})->Do(Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "payload");
  EXPECT_EQ(server->Requests().at(0).HeaderValue("Content-Length").value_or(""), "7");
}

TEST(ClientTest, FailuresAreErrors) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) -> std::string {
    if (req.target == "/garbage") return "NOT HTTP AT ALL\r\n\r\n";
    // "/truncated" sends 3 of 10 declared bytes, and "/silent" closes with no bytes at all.
    if (req.target == "/truncated") return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc";
    return "";  // closes without an answer
  });
  ASSERT_TRUE(server);
  auto client = NewClient({});
  for (const char* path : {"/garbage", "/truncated", "/silent"}) {
    auto resp = client->Get(Background(), server->BaseURL() + path);
    EXPECT_FALSE(resp.ok()) << path;
  }
  // These are rejected before any dial: an https scheme, no host, user information, and an
  // unparseable string.
  for (const char* url : {"https://127.0.0.1:1/", "http:///x", "http://user@127.0.0.1:1/", "not a url"}) {
    EXPECT_FALSE(client->Get(Background(), url).ok()) << url;
  }
}

TEST(ClientTest, TimeoutAndCancellation) {
  auto server = MustStart([](const ContextPtr& stop, const ReceivedRequest&) {
    // The handler blocks until the server stops, or 10 seconds pass, so the client has to give up
    // on its own.
    stop->WaitDone(Clock::now() + 10s);
    return std::string();
  });
  ASSERT_TRUE(server);

  Options opts;
  opts.timeout = 100ms;
  auto resp = NewClient(opts)->Get(Background(), server->BaseURL() + "/hang");
  ASSERT_FALSE(resp.ok());
  // The 100ms overall time-out surfaces as ErrDeadlineExceeded.
  EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded)) << resp.error().Message();

  // Another thread cancels after 50ms, which surfaces as ErrCanceled.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto canceled = NewClient({})->Get(ctx, server->BaseURL() + "/hang");
  t.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled)) << canceled.error().Message();
}

TEST(ConnectionTest, ReusesOneConnection) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) {
    // The body names the server's connection number, so "on 1" for both requests proves they
    // shared one socket.
    return TestServer::Respond(200, req.target + " on " + std::to_string(req.connection));
  });
  ASSERT_TRUE(server);
  std::atomic<int> dials{0};
  Options opts;
  opts.dialer = [&](const ContextPtr& ctx, std::string_view network, std::string_view address) {
    ++dials;
    return TCPDialer(1s)(ctx, network, address);
  };
  Connection conn(server->Address(), opts);
  auto a = conn.Get(Background(), server->BaseURL() + "/version");
  auto b = conn.Get(Background(), server->BaseURL() + "/v1/models");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->body, "/version on 1");
  EXPECT_EQ(b->body, "/v1/models on 1");
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(server->Connections(), 1);

  // A request for another authority is rejected before any dial; the dial count of 2 after
  // CloseIdle confirms this.
  auto other = conn.Get(Background(), "http://127.0.0.1:1/version");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrWrongAuthority));

  conn.CloseIdle();
  // CloseIdle forces a second dial, which the server numbers 2.
  auto c = conn.Get(Background(), server->BaseURL() + "/again");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->body, "/again on 2");
  EXPECT_EQ(dials.load(), 2);
}

TEST(ConnectionTest, LostConnectionNeedsTheDialer) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) {
    // Connection: close makes the kept socket unusable, so the second request must dial. The
    // refusal text comes back inside the wrapped error.
    return TestServer::Respond(200, req.target, {{"Connection", "close"}});
  });
  ASSERT_TRUE(server);
  std::atomic<int> dials{0};
  Options opts;
  opts.dialer = [&](const ContextPtr& ctx, std::string_view network,
                    std::string_view address) -> Result<std::unique_ptr<platform::Conn>> {
    if (++dials > 1) return Error::New("cannot redial");
    return TCPDialer(1s)(ctx, network, address);
  };
  Connection conn(server->Address(), opts);
  ASSERT_TRUE(conn.Get(Background(), server->BaseURL() + "/version").ok());
  auto second = conn.Get(Background(), server->BaseURL() + "/v1/models");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("cannot redial"), std::string::npos) << second.error().Message();
}

TEST(ConnectionTest, IdleConnectionIsReplaced) {
  auto server = MustStart([](const ContextPtr&, const ReceivedRequest& req) {
    return TestServer::Respond(200, std::to_string(req.connection));
  });
  ASSERT_TRUE(server);
  Options opts;
  // After a 20ms sleep the 1ms idle limit has passed, so the second request arrives on connection
  // "2".
  opts.idle_timeout = 1ms;
  Connection conn(server->Address(), opts);
  ASSERT_TRUE(conn.Get(Background(), server->BaseURL() + "/").ok());
  std::this_thread::sleep_for(20ms);
  auto b = conn.Get(Background(), server->BaseURL() + "/");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->body, "2");
}

}  // namespace
}  // namespace korvex::httpclient
