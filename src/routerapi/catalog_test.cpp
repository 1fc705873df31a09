/*
 * Tests the catalog at two levels: ParseCatalog against a table of bodies, and
 * CatalogClient::Fetch against a local test server that answers each request with a canned raw
 * HTTP response. Body cases cover sorting, deduplication, the simplify filter, strictness about
 * shape and trailing bytes, and the 1000-identifier and 256-byte limits. Fetch cases cover the one
 * request sent, how statuses and body-read outcomes map to codes and messages, the 1 MiB bound,
 * that redirects are not followed, and that bad endpoints or keys are refused before any
 * connection.
 */
#include "routerapi/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "httpclient/test_server.h"
#include "routerapi/api_error.h"

namespace korvex::routerapi {
namespace {

using namespace std::chrono_literals;
using Models = std::vector<std::string>;

constexpr const char* kInvalid = "MODEL_RESPONSE_INVALID";
constexpr const char* kEmpty = "MODEL_CATALOG_EMPTY";

// Builds a body of n distinct ids; Ids(2) gives {"data":[{"id":"m0"},{"id":"m1"}]}.
std::string Ids(int n, const std::string& prefix = "m") {
  std::string out = R"({"data":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + (R"({"id":")" + prefix + std::to_string(i) + R"("})");
  return out + "]}";
}

// Each case names either the sorted list expected or the code expected; a null code means the body
// must be accepted.
TEST(ParseCatalogTest, Bodies) {
  struct Case {
    std::string name;
    std::string body;
    bool simplify;
    Models models;     // when the body is accepted
    const char* code;  // otherwise
  } cases[] = {
      {"sorted and distinct", R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"}]})", false, {"a", "b"}, nullptr},
      {"other members skipped",
       R"({"object":"list","x":null,"n":{"a":[1,{"b":[]}]},"data":[{"id":"b"},{"id":"a","meta":{"x":[1]}}],"object":"again"})",
       false, {"a", "b"}, nullptr},
      {"simplify drops slashes", R"({"data":[{"id":"b"},{"id":"x/y"},{"id":"a"}]})", true, {"a", "b"}, nullptr},
      {"slashes kept without simplify", R"({"data":[{"id":"x/y"},{"id":"a"}]})", false, {"a", "x/y"}, nullptr},
      {"byte order", R"({"data":[{"id":"\u00e9"},{"id":"Z"},{"id":"a"}]})", false, {"Z", "a", "\u00e9"}, nullptr},
      {"escaped key and id", R"({"d\u0061ta":[{"\u0069d":"\u0061"}]})", false, {"a"}, nullptr},
      {"lone surrogate escape", R"({"data":[{"id":"a\ud800"}]})", false, {"a\ufffd"}, nullptr},
      {"trailing blanks", "{\"data\":[{\"id\":\"a\"}]} \t\r\n", false, {"a"}, nullptr},
      {"empty data", R"({"data":[]})", false, {}, kEmpty},
      {"only slashes with simplify", R"({"data":[{"id":"x/y"}]})", true, {}, kEmpty},
      {"second value", R"({"data":[{"id":"a"}]} {})", false, {}, kInvalid},
      {"stray bytes", R"({"data":[{"id":"a"}]}x)", false, {}, kInvalid},
      {"data twice", R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", false, {}, kInvalid},
      {"id twice", R"({"data":[{"id":"a","id":"b"}]})", false, {}, kInvalid},
      {"id missing", R"({"data":[{"name":"a"}]})", false, {}, kInvalid},
      {"id a number", R"({"data":[{"id":1}]})", false, {}, kInvalid},
      {"id null", R"({"data":[{"id":null}]})", false, {}, kInvalid},
      {"item not an object", R"({"data":["a"]})", false, {}, kInvalid},
      {"data not an array", R"({"data":{"id":"a"}})", false, {}, kInvalid},
      {"data missing", R"({"object":"list"})", false, {}, kInvalid},
      {"top level an array", R"([{"id":"a"}])", false, {}, kInvalid},
      {"empty body", "", false, {}, kInvalid},
      {"leading space in id", R"({"data":[{"id":" a"}]})", false, {}, kInvalid},
      {"tab in id", R"({"data":[{"id":"a\tb"}]})", false, {}, kInvalid},
      {"invalid UTF-8 elsewhere", "{\"x\":\"\xff\",\"data\":[{\"id\":\"a\"}]}", false, {}, kInvalid},
      {"malformed skipped value", R"({"x":[1,],"data":[{"id":"a"}]})", false, {}, kInvalid},
      {"closing delimiter as value", R"({"x":],"data":[{"id":"a"}]})", false, {}, kInvalid},
      {"bad literal", R"({"x":tru,"data":[{"id":"a"}]})", false, {}, kInvalid},
      {"deep nesting", "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"data\":[{\"id\":\"a\"}]}",
       false, {}, kInvalid},
      {"1000 distinct", Ids(1000), false, {}, nullptr},
      {"1001 distinct", Ids(1001), false, {}, kInvalid},
  };
  // All cases run in one test, so a failed ASSERT stops the ones after it.
  for (const auto& c : cases) {
    auto got = ParseCatalog(c.body, c.simplify);
    if (c.code == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      // An empty expected list only skips the comparison, as for "1000 distinct", whose list is
      // too long to write out.
      if (!c.models.empty()) {
        EXPECT_EQ(*got, c.models) << c.name;
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
    }
  }
}

// Checks that 3000 repeats of one id count once against the 1000 limit, and that 256 bytes is the
// longest id accepted.
TEST(ParseCatalogTest, RepeatsCountOnceAndLongIDs) {
  std::string body = R"({"data":[)";
  for (int i = 0; i < 3000; ++i) body += (i ? "," : "") + std::string(R"({"id":"same"})");
  // The long id sorts after "same" because 's' comes before 'x' in byte order.
  body += R"(,{"id":")" + std::string(256, 'x') + R"("}]})";
  auto got = ParseCatalog(body, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Models{"same", std::string(256, 'x')}));
  // One byte more, 257, fails ValidID and so rejects the whole body.
  EXPECT_FALSE(ParseCatalog(R"({"data":[{"id":")" + std::string(257, 'x') + R"("}]})", false).ok());
}

class CatalogFetchTest : public ::testing::Test {
 protected:
  // Starts a fresh server on each call, replacing the one held in server_; the handler sees only
  // the received request.
  void Serve(std::function<std::string(const httpclient::ReceivedRequest&)> answer) {
    auto s = httpclient::TestServer::Start(
        [answer](const ContextPtr&, const httpclient::ReceivedRequest& r) { return answer(r); });
    // An ASSERT inside this helper returns from Serve only, not from the calling test.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
  }
  // Builds a new client per call with a 15-second time-out; simplify defaults to on, so "x/y" is
  // dropped in the first test.
  Result<Models> Fetch(const std::string& endpoint, std::string_view key = "k", bool simplify = true) {
    CatalogClient client(httpclient::NewClient({}), 15s, simplify);
    return client.Fetch(Background(), endpoint, SecretBytes(key.data(), key.size()));
  }
  std::string Endpoint() const { return server_->BaseURL() + "/v1/models"; }

  std::unique_ptr<httpclient::TestServer> server_;
};

TEST_F(CatalogFetchTest, SendsOneAuthorizedRequest) {
  Serve([](const httpclient::ReceivedRequest&) {
    return httpclient::TestServer::Respond(200, R"({"object":"list","data":[{"id":"b"},{"id":"a"},{"id":"x/y"}]})");
  });
  auto got = Fetch(Endpoint(), "secret-key");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Models{"a", "b"}));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compares only the request line, the head up to its first CR.
  EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find('\r')), "GET /v1/models HTTP/1.1");
  EXPECT_EQ(reqs[0].HeaderValue("Authorization").value_or(""), "Bearer secret-key");
  // The request asks for no encoding, so the body is read as sent.
  EXPECT_FALSE(reqs[0].HeaderValue("Accept-Encoding").has_value());
}

TEST_F(CatalogFetchTest, StatusesAndBounds) {
  // A second server as the 302 target; its connection count, checked at the end, shows whether the
  // redirect was followed.
  auto other = httpclient::TestServer::Start(
      [](const ContextPtr&, const httpclient::ReceivedRequest&) { return httpclient::TestServer::Respond(200, "{}"); });
  ASSERT_TRUE(other.ok());
  // The padding cases below fill this body with spaces to exactly 1048576 bytes, which is
  // accepted, or 1048577, which is invalid.
  const std::string good = R"({"data":[{"id":"a"}]})";
  struct Case {
    std::string name;
    std::string answer;
    const char* code;  // nullptr: accepted
    std::string message;
  } cases[] = {
      {"200", httpclient::TestServer::Respond(200, good), nullptr, ""},
      {"exactly 1 MiB", httpclient::TestServer::Respond(200, good + std::string(1048576 - good.size(), ' ')), nullptr, ""},
      {"one byte more", httpclient::TestServer::Respond(200, good + std::string(1048577 - good.size(), ' ')),
       "MODEL_RESPONSE_INVALID", "model catalog response is invalid"},
      {"401", httpclient::TestServer::Respond(401, good), "MODEL_AUTH_FAILED", "model catalog authentication failed"},
      {"403 with a huge body", httpclient::TestServer::Respond(403, std::string(2000000, 'x')), "MODEL_AUTH_FAILED",
       "model catalog authentication failed"},
      {"404", httpclient::TestServer::Respond(404, good), "MODEL_DISCOVERY_FAILED", "model catalog request failed"},
      {"500", httpclient::TestServer::Respond(500, good), "MODEL_DISCOVERY_FAILED", "model catalog request failed"},
      {"302", httpclient::TestServer::Respond(302, "", {{"Location", (*other)->BaseURL() + "/v1/models"}}),
       "MODEL_DISCOVERY_FAILED", "model catalog request failed"},
      {"not JSON", httpclient::TestServer::Respond(200, "<html>"), "MODEL_RESPONSE_INVALID",
       "model catalog response is invalid"},
      {"no answer", "", "MODEL_DISCOVERY_FAILED", "model catalog request failed"},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"data\"", "MODEL_DISCOVERY_FAILED",
       "model catalog request failed"},
      {"declared past 1 MiB, cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n{\"data\"", "MODEL_DISCOVERY_FAILED",
       "model catalog request failed"},
      {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n",
       "MODEL_DISCOVERY_FAILED", "model catalog request failed"},
      {"401 declared past 1 MiB, cut short",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\nx", "MODEL_AUTH_FAILED",
       "model catalog authentication failed"},
      {"no reason phrase, LF alone", "HTTP/1.1 200\nContent-Length: " + std::to_string(good.size()) + "\n\n" + good,
       nullptr, ""},
  };
  // Each case starts a new server, so Endpoint is read after Serve to pick up its address.
  for (const auto& c : cases) {
    // The handler sends the case's raw bytes as they stand, so truncated or malformed responses
    // can be tried.
    Serve([&c](const httpclient::ReceivedRequest&) { return c.answer; });
    auto got = Fetch(Endpoint());
    if (c.code == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, Models{"a"});
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
      // The message is checked as well as the code, since the message is the text a client is
      // shown.
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  EXPECT_EQ((*other)->Connections(), 0) << "a redirect was followed";
}

// Every refused endpoint and the header-breaking key must fail with MODEL_DISCOVERY_FAILED before
// a connection reaches the server.
TEST_F(CatalogFetchTest, RefusedBeforeAnyRequest) {
  Serve([](const httpclient::ReceivedRequest&) { return httpclient::TestServer::Respond(200, R"({"data":[{"id":"a"}]})"); });
  const std::string base = server_->BaseURL();
  // Each one differs from exactly "/v1/models" with no query: an empty or real query, a fragment,
  // a trailing slash, an escaped slash or letter, a short path, user info, or no scheme or host.
  const std::string refused[] = {
      base + "/v1/models?",
      base + "/v1/models?x=1",
      base + "/v1/models#f",
      base + "/v1/models/",
      base + "/v1%2Fmodels",
      base + "/v1/%6Dodels",
      base + "/v1/model",
      "http://user@" + server_->Address() + "/v1/models",
      "/v1/models",
      "http:///v1/models",
      "not a url at all",
  };
  for (const std::string& e : refused) {
    auto got = Fetch(e);
    ASSERT_FALSE(got.ok()) << e;
    EXPECT_EQ(CodeOf(got.error()), "MODEL_DISCOVERY_FAILED") << e;
  }
  // A key that would add a header line is never sent.
  auto evil = Fetch(Endpoint(), "k\r\nX-Evil: 1");
  ASSERT_FALSE(evil.ok());
  EXPECT_EQ(CodeOf(evil.error()), "MODEL_DISCOVERY_FAILED");
  // The fixed message shows that no part of the key reaches the error text.
  EXPECT_EQ(evil.error().Message(), "model catalog request failed");
  // The count covers every refused endpoint and the bad key together.
  EXPECT_EQ(server_->Connections(), 0);
  // A good request then succeeds, so the zero count came from the refusals and not from an
  // unreachable server.
  ASSERT_TRUE(Fetch(Endpoint()).ok());
}

}  // namespace
}  // namespace korvex::routerapi
