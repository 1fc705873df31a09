/*
 * Tests the usage client's contract: period normalisation and the credential-name check by table,
 * the strict body parser against accepted and refused bodies, and Fetch end to end against a local
 * test server. Body and ByModel build answers by splicing strings, so each refused case differs
 * from a valid answer in one place. UsageFetchTest's Serve replaces server_ with a newly started
 * server, and its Fetch always sends key "k" to that server's /v1/usage unless an endpoint is
 * given.
 */
#include "routerapi/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "httpclient/test_server.h"
#include "routerapi/api_error.h"

namespace korvex::routerapi {
namespace {

using namespace std::chrono_literals;

// A "summary" member rather than an object, with every required count at zero, so it can be
// spliced between other members of a hand-built body.
constexpr const char* kSummary = R"("summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":0})";

// A valid answer for 7d with extra members spliced in before by_model.
std::string Body(const std::string& extra = "", const std::string& by_model = "[]") {
  // extra lands right after the summary and must begin with a comma: Body(R"(,"api_key":"x")")
  // gives {"period":"7d","summary":{...},"api_key":"x","by_model":[]}.
  return std::string(R"({"period":"7d",)") + kSummary + extra + R"(,"by_model":)" + by_model + "}";
}

// Entries are named m0 to m(n-1) with identical counts; ByModel(0) gives "[]" and ByModel(2) gives
// "[{"model":"m0",...},{"model":"m1",...}]".
std::string ByModel(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // A comma goes only before the second and later entries.
    out += (i ? "," : "") + (R"({"model":"m)" + std::to_string(i) +
                             R"(","requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0.5})");
  }
  return out + "]";
}

// Trimming covers Unicode spaces such as the no-break and ideographic space, and all-blank input
// counts as empty and so defaults to 7d; matching is exact and case-sensitive, so "7D", "Today"
// and "7d7d" are refused.
TEST(NormalizePeriodTest, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", "7d"},          {"7d", "7d"},     {" 7d ", "7d"},   {"\u00a07d\u3000", "7d"}, {"  ", "7d"},
      {"30d", "30d"},      {"today", "today"}, {"7D", nullptr}, {"1d", nullptr},           {"week", nullptr},
      {"Today", nullptr},  {"7d7d", nullptr},
  };
  for (const auto& c : cases) {
    auto p = NormalizePeriod(c.in);
    // A null out marks a case that must fail with the fixed code and message.
    if (c.out != nullptr) {
      ASSERT_TRUE(p.ok()) << c.in;
      EXPECT_EQ(*p, c.out) << c.in;
    } else {
      ASSERT_FALSE(p.ok()) << c.in;
      EXPECT_EQ(CodeOf(p.error()), "INVALID_PARAMS");
      EXPECT_EQ(p.error().Message(), "usage period is invalid");
    }
  }
}

// The name must equal one listed word after "_" and "-" are removed anywhere and it is
// lower-cased, so plurals ("tokens", "keys", "credentials") and names merely containing a word
// ("monkey", "prompt_tokens") are not sensitive. U+212A lower-cases to an ASCII k and so spells
// "key", while an accented e is not folded to e.
TEST(SensitiveFieldTest, Table) {
  struct Case {
    const char* name;
    bool sensitive;
  } cases[] = {
      {"key", true},          {"api_key", true},      {"Api-Key", true},        {"Token", true},
      {"Access-Token", true}, {"client_secret", true}, {"client-secret", true},  {"BEARER", true},
      {"pass_word", true},    {"Credential", true},    {"Authorization", true},  {"\u212Aey", true},
      {"secret__", true},     {"\u0130", false},       {"tokens", false},        {"prompt_tokens", false},
      {"keys", false},        {"monkey", false},       {"credentials", false},   {"k\u00e9y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SensitiveField(c.name), c.sensitive) << c.name;
  // U+0130 lower-cases to "i", so it can spell a word.
  EXPECT_TRUE(SensitiveField("author\u0130zation"));
}

// Member order is free, and unknown members are ignored: "ignored" holds "api_key" and "token"
// deeper down and is still accepted, so the credential check covers the members the parser reads,
// not the insides of ignored values.
TEST(ParseUsageTest, Accepted) {
  auto min = ParseUsage(Body(), "7d");
  ASSERT_TRUE(min.ok()) << min.error().Message();
  EXPECT_EQ(min->Period, "7d");
  EXPECT_EQ(min->AsOf, "");
  EXPECT_FALSE(min->Quota.has_value());
  EXPECT_TRUE(min->ByModel.empty());

  // "-0" reads as zero requests, INT64_MAX is the largest count accepted (one more is refused
  // below), a cost of -0.0 passes where -0.5 does not, a null limit leaves Limit empty, and
  // resets_at may carry fractional seconds and an offset.
  auto full = ParseUsage(
      R"({"by_model":[{"model":"a","requests":3,"prompt_tokens":4,"completion_tokens":5,"cost":1e-3,"extra":null}],)"
      R"("quota":{"used":1.5,"unit":"usd","limit":null,"resets_at":"2026-03-01T00:00:00.5+02:00"},)"
      R"("as_of":"2026-03-01T10:00:00Z","period":"30d","ignored":{"api_key":[1,{"token":2}]},)"
      R"("summary":{"requests":-0,"prompt_tokens":9223372036854775807,"completion_tokens":1,"cost":-0.0,"note":"x"}})",
      "30d");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->AsOf, "2026-03-01T10:00:00Z");
  EXPECT_EQ(full->Summary.Requests, 0);
  EXPECT_EQ(full->Summary.PromptTokens, INT64_MAX);
  ASSERT_TRUE(full->Quota.has_value());
  EXPECT_EQ(full->Quota->Used, 1.5);
  EXPECT_FALSE(full->Quota->Limit.has_value());
  EXPECT_EQ(full->Quota->Unit, "usd");
  EXPECT_EQ(full->Quota->ResetsAt, "2026-03-01T00:00:00.5+02:00");
  ASSERT_EQ(full->ByModel.size(), 1u);
  EXPECT_EQ(full->ByModel[0].Model, "a");
  EXPECT_EQ(full->ByModel[0].Cost, 0.001);

  // 64 entries, exactly kMaxUsageModels, are accepted; ByModel(65) is in the refused list.
  auto many = ParseUsage(Body("", ByModel(64)), "7d");
  ASSERT_TRUE(many.ok()) << many.error().Message();
  ASSERT_EQ(many->ByModel.size(), 64u);
  EXPECT_EQ(many->ByModel[63].Model, "m63");

  auto limited = ParseUsage(Body(R"(,"quota":{"used":0,"unit":"tokens","limit":100})"), "7d");
  ASSERT_TRUE(limited.ok()) << limited.error().Message();
  // value_or(-1) makes an absent Limit fail the comparison instead of throwing.
  EXPECT_EQ(limited->Quota->Limit.value_or(-1), 100);
  // An underflow reads as zero; only an overflow is refused.
  auto tiny = ParseUsage(R"({"period":"7d","summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":1e-400},"by_model":[]})", "7d");
  ASSERT_TRUE(tiny.ok()) << tiny.error().Message();
  EXPECT_EQ(tiny->Summary.Cost, 0);
}

// Counts must be plain integer literals, so 3.0 and 1e2 are refused although integral; unknown
// summary members may hold scalars but not an object or array; unit must be one of the three
// lower-case words; as_of needs a time and upper-case T and Z; and a resets_at day that does not
// exist in its month is refused. Every case must give the same code and message.
TEST(ParseUsageTest, Refused) {
  // Builds a body in which only the summary's members vary.
  auto summary = [](const std::string& members) { return R"({"period":"7d","summary":{)" + members + R"(},"by_model":[]})"; };
  const std::string counts = R"("prompt_tokens":0,"completion_tokens":0,"cost":0)";
  const std::string refused[] = {
      R"({"period":"30d",)" + std::string(kSummary) + R"(,"by_model":[]})",
      Body(R"(,"api_key":"x")"),
      Body(R"(,"Api-Key":"x")"),
      Body(R"(,"Token":null)"),
      Body(R"(,"client-secret":1)"),
      Body(R"(,"":1)"),
      Body(R"(,"other":1,"other":2)"),
      Body(R"(,"period":"7d")"),
      summary(R"("requests":3.0,)" + counts),
      summary(R"("requests":1e2,)" + counts),
      summary(R"("requests":-1,)" + counts),
      summary(R"("requests":"1",)" + counts),
      summary(R"("requests":9223372036854775808,)" + counts),
      summary(counts),
      summary(R"("requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":-0.5)"),
      summary(R"("requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":1e400)"),
      summary(R"("requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":null)"),
      summary(R"("requests":0,)" + counts + R"(,"bearer":1)"),
      summary(R"("requests":0,)" + counts + R"(,"requests":0)"),
      summary(R"("requests":0,)" + counts + R"(,"nested":{})"),
      summary(R"("requests":0,)" + counts + R"(,"nested":[])"),
      Body(R"(,"quota":{"used":1,"unit":"eur"})"),
      Body(R"(,"quota":{"used":1,"unit":"USD"})"),
      Body(R"(,"quota":{"unit":"usd"})"),
      Body(R"(,"quota":{"used":1,"unit":"usd","x":{}})"),
      Body(R"(,"quota":{"used":1,"unit":"usd","resets_at":""})"),
      Body(R"(,"quota":{"used":1,"unit":"usd","resets_at":5})"),
      Body(R"(,"quota":{"used":1,"unit":"usd","resets_at":"2026-02-30T00:00:00Z"})"),
      Body(R"(,"quota":{"used":1,"unit":"usd","limit":-1})"),
      Body(R"(,"quota":[])"),
      Body(R"(,"as_of":"2026-03-01")"),
      Body(R"(,"as_of":null)"),
      Body(R"(,"as_of":"")"),
      Body(R"(,"as_of":"2026-03-01t10:00:00z")"),
      Body("", ByModel(65)),
      Body("", R"([{"model":" a","requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0}])"),
      Body("", R"([{"model":"a","requests":1,"prompt_tokens":2,"completion_tokens":3}])"),
      Body("", R"([1])"),
      Body("", R"({})"),
      R"({"period":"7d",)" + std::string(kSummary) + "}",
      R"({"period":"7d","by_model":[]})",
      Body() + " {}",
      Body() + "x",
      "[]",
      "",
      "{\"period\":\"7d\",\"x\":\"\xff\"," + std::string(kSummary) + ",\"by_model\":[]}",
  };
  // Each body is parsed for "7d", so the first case fails only on its "30d" period.
  for (const std::string& body : refused) {
    auto got = ParseUsage(body, "7d");
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(CodeOf(got.error()), "USAGE_RESPONSE_INVALID") << body;
    EXPECT_EQ(got.error().Message(), "usage response is invalid");
  }
}

class UsageFetchTest : public ::testing::Test {
 protected:
  // answer is the raw text returned for every request; Respond builds a whole HTTP response, while
  // the cut cases pass hand-written responses to control headers and length.
  void Serve(std::string answer) {
    auto s = httpclient::TestServer::Start(
        [answer](const ContextPtr&, const httpclient::ReceivedRequest&) { return answer; });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
  }
  Result<Snapshot> Fetch(std::string_view period, const std::string& endpoint = "") {
    UsageClient client(httpclient::NewClient({}), 25s);
    // 25 s timeout, background context and a one-byte key "k"; an empty endpoint means this
    // server's /v1/usage.
    return client.Fetch(Background(), endpoint.empty() ? server_->BaseURL() + "/v1/usage" : endpoint, period,
                        SecretBytes("k", 1));
  }
  std::unique_ptr<httpclient::TestServer> server_;
};

TEST_F(UsageFetchTest, AsksForTheNormalisedPeriod) {
  Serve(httpclient::TestServer::Respond(200, Body()));
  // The spaces are trimmed before the period goes into the query, and the key is sent as a bearer
  // token with no Accept-Encoding asked for.
  auto got = Fetch(" 7d ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/usage?period=7d");
  EXPECT_EQ(reqs[0].HeaderValue("Authorization").value_or(""), "Bearer k");
  EXPECT_FALSE(reqs[0].HeaderValue("Accept-Encoding").has_value());

  auto bad = Fetch("7D");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.error()), "INVALID_PARAMS");
  // An endpoint that already has a query (even an empty "?"), a fragment or a percent-escape is
  // refused as USAGE_REQUEST_FAILED.
  for (const std::string& e : {server_->BaseURL() + "/v1/usage?period=7d", server_->BaseURL() + "/v1/usage?",
                              server_->BaseURL() + "/v1/usage#x", server_->BaseURL() + "/v1/usag%65"}) {
    auto refused = Fetch("7d", e);
    ASSERT_FALSE(refused.ok()) << e;
    EXPECT_EQ(CodeOf(refused.error()), "USAGE_REQUEST_FAILED") << e;
  }
  // Still one request: neither the invalid period nor any refused endpoint reached the server.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// 401 and 403 mean authentication failed, 404, 405 and 501 mean unavailable, and any other failing
// status, 302 and 429 included, is a request failure.
TEST_F(UsageFetchTest, Statuses) {
  struct Case {
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {401, "USAGE_AUTH_FAILED", "usage authentication failed"},
      {403, "USAGE_AUTH_FAILED", "usage authentication failed"},
      {404, "USAGE_UNAVAILABLE", "usage is unavailable"},
      {405, "USAGE_UNAVAILABLE", "usage is unavailable"},
      {501, "USAGE_UNAVAILABLE", "usage is unavailable"},
      {429, "USAGE_REQUEST_FAILED", "usage request failed"},
      {302, "USAGE_REQUEST_FAILED", "usage request failed"},
      {500, "USAGE_REQUEST_FAILED", "usage request failed"},
  };
  for (const auto& c : cases) {
    Serve(httpclient::TestServer::Respond(c.status, Body()));
    auto got = Fetch("7d");
    ASSERT_FALSE(got.ok()) << c.status;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.status;
    EXPECT_EQ(got.error().Message(), c.message) << c.status;
  }
  const std::string body = Body();
  // Trailing spaces are valid JSON, so padding to exactly 1048576 bytes is accepted while one more
  // byte is refused as an invalid response, not a failed request.
  Serve(httpclient::TestServer::Respond(200, body + std::string(1048576 - body.size(), ' ')));
  EXPECT_TRUE(Fetch("7d").ok());
  Serve(httpclient::TestServer::Respond(200, body + std::string(1048577 - body.size(), ' ')));
  auto big = Fetch("7d");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(CodeOf(big.error()), "USAGE_RESPONSE_INVALID");

  // Judged on the bytes read: a long declared body that ends early failed
  // to arrive; its status still counts first.
  const struct {
    std::string answer;
    const char* code;
  } cut[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n" + body, "USAGE_REQUEST_FAILED"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\n{\r\n", "USAGE_REQUEST_FAILED"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n{", "USAGE_AUTH_FAILED"},
      {"HTTP/1.1 404\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n{", "USAGE_UNAVAILABLE"},
  };
  // A 200 whose body stops short of its Content-Length, or a chunked stream cut mid-way, is a
  // request failure rather than a parse failure, while a 403 or 404 keeps its own code.
  for (const auto& c : cut) {
    Serve(c.answer);
    auto got = Fetch("7d");
    ASSERT_FALSE(got.ok()) << c.answer.substr(0, 40);
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.answer.substr(0, 40);
  }
  // Bare line feeds and a status line without a reason phrase still read as a valid 200.
  Serve("HTTP/1.1 200\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body);
  EXPECT_TRUE(Fetch("7d").ok());
}

}  // namespace
}  // namespace korvex::routerapi
