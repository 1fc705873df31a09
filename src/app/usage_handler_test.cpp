/*
 * Drives apiKeyUsage through a fake coordinator that records its inputs, checking the order of the
 * parameter checks, that coordinator errors pass unchanged and how a snapshot is written as JSON.
 */
#include "app/usage_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "app/usage_params.h"
#include "routerapi/api_error.h"

namespace korvex::app {
namespace {

// Records what it was asked and answers as told.
class FakeTrusted : public trustedrouter::Service {
 public:
  Result<trustedrouter::CatalogResult> Fetch(const ContextPtr&, std::string_view, const SecretBytes&) const override {
    return Error::New("unused");
  }
  Result<trustedrouter::UsageResult> FetchUsage(const ContextPtr&, std::string_view owner, const routerapi::Period& period,
                                                const SecretBytes& key) const override {
    // Mutable members let the const override record each call; ChecksInOrder reads calls to show
    // that no rejected request reached the coordinator.
    ++calls;
    lastOwner = std::string(owner);
    lastPeriod = period;
    lastKey = std::string(key.view());
    // A set fail is answered instead of the snapshot, as CoordinatorErrorsPassUnchanged needs.
    if (fail) return *fail;
    return trustedrouter::UsageResult{snapshot, {}};
  }
  Result<std::vector<std::string>> Revalidate(const ContextPtr&, std::string_view, const SecretBytes&,
                                              const trustedrouter::Binding&) const override {
    return Error::New("unused");
  }

  routerapi::Snapshot snapshot;
  std::optional<Error> fail;
  mutable int calls = 0;
  mutable std::string lastOwner, lastPeriod, lastKey;
};

std::string Answer(const trustedrouter::Service* trusted, const std::string& params) {
  protocol::Reply r = apiKeyUsage(trusted, Background(), params);
  // Flattens a failure to its code and message, so each case compares one string.
  if (r.failed()) return r.error().code + " " + r.error().message;
  auto json = r.Encode();
  return json.ok() ? *json : "encode failed";
}

TEST(UsageHandlerTest, ChecksInOrder) {
  FakeTrusted fake;
  fake.snapshot.Period = "7d";
  // Each case breaks the earliest check it reaches: "Desktop" fails on owner although its period
  // and key are bad too, and "7D" fails on period before the empty key, so owner comes before
  // period, and period before key; the key cases cover a missing key, 16,385 bytes, CR LF, NUL,
  // DEL and tab.
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {R"({"owner":"cli","api_key":"k","x":1})", "INVALID_PARAMS invalid method parameters"},
      {R"({"owner":"cli","api_key":"k","api_key":"k"})", "INVALID_PARAMS invalid method parameters"},
      {R"({"owner":"Desktop","period":"week","api_key":""})", "INVALID_PARAMS owner must be cli or desktop"},
      {R"({"period":"7d","api_key":"k"})", "INVALID_PARAMS owner must be cli or desktop"},
      {R"({"owner":"cli","period":"7D","api_key":""})", "INVALID_PARAMS usage period is invalid"},
      {R"({"owner":"cli","period":"week","api_key":"k"})", "INVALID_PARAMS usage period is invalid"},
      {R"({"owner":"cli","period":"  "})", "INVALID_PARAMS bounded api_key is required"},
      {R"({"owner":"cli","api_key":")" + std::string(16385, 'k') + R"("})", "INVALID_PARAMS bounded api_key is required"},
      {R"({"owner":"cli","api_key":"k\r\nX-Evil: 1"})", "INVALID_PARAMS bounded api_key is required"},
      {R"({"owner":"cli","api_key":"k\u0000"})", "INVALID_PARAMS bounded api_key is required"},
      {R"({"owner":"cli","api_key":"k\u007f"})", "INVALID_PARAMS bounded api_key is required"},
      {R"({"owner":"cli","api_key":"a\tb"})", "INVALID_PARAMS bounded api_key is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(&fake, c.params), c.want) << c.params;
  EXPECT_EQ(fake.calls, 0);
  // Without a coordinator, a well-formed request ends in USAGE_UNAVAILABLE.
  EXPECT_EQ(Answer(nullptr, R"({"owner":"cli","api_key":"k"})"), "USAGE_UNAVAILABLE usage is unavailable");

  // A blank period asks for 7d; the key is handed on untrimmed; a key of
  // the largest size passes.
  const std::string big(16384, 'k');
  for (const std::string& key : {std::string(" k "), big}) {
    std::string params = R"({"owner":"desktop","period":"  ","api_key":")" + key + R"("})";
    // The reply's period comes from fake.snapshot, set to 7d above; as_of and quota are empty and
    // so omitted, and the empty by_model is written as [].
    EXPECT_EQ(Answer(&fake, params), R"({"period":"7d","summary":{"requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":0},"by_model":[]})");
    EXPECT_EQ(fake.lastKey, key);
    EXPECT_EQ(fake.lastOwner, "desktop");
    // lastPeriod is the normalized request period, the blank value turned into 7d.
    EXPECT_EQ(fake.lastPeriod, "7d");
  }
}

TEST(UsageHandlerTest, CoordinatorErrorsPassUnchanged) {
  FakeTrusted fake;
  for (const auto& [code, message] : std::vector<std::pair<std::string, std::string>>{
           {"MODEL_CATALOG_STALE", "trusted router identity changed"},
           {"PORT_OCCUPIED", "router port is occupied"},
           {"USAGE_AUTH_FAILED", "usage authentication failed"},
       }) {
    // Each coded error reaches the reply with its code and message as given.
    fake.fail = routerapi::CodedError(code, message);
    EXPECT_EQ(Answer(&fake, R"({"owner":"cli","api_key":"k"})"), code + " " + message);
  }
}

TEST(UsageHandlerTest, MapsTheSnapshot) {
  FakeTrusted fake;
  routerapi::Snapshot& s = fake.snapshot;
  s.Period = "30d";
  s.AsOf = "2026-03-01T10:00:00Z";
  // The -0.0 cost checks that the sign survives as -0 in the JSON.
  s.Summary = {3, 4, 5, -0.0};
  // An absent limit is written as null, and the empty resets_at is left out.
  s.Quota = routerapi::UsageQuota{1.5, std::nullopt, "usd", ""};
  s.ByModel = {{"a<b", 1, 2, 3, 1e-7}, {"c", 0, 0, 0, 1e21}};
  EXPECT_EQ(Answer(&fake, R"({"owner":"cli","period":"30d","api_key":"k"})"),
            R"({"period":"30d","as_of":"2026-03-01T10:00:00Z","summary":{"requests":3,"prompt_tokens":4,"completion_tokens":5,"cost":-0},)"
            R"("quota":{"used":1.5,"limit":null,"unit":"usd"},"by_model":[{"model":"a\u003cb","requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":1e-7},)"
            R"({"model":"c","requests":0,"prompt_tokens":0,"completion_tokens":0,"cost":1e+21}]})");
  s.Quota = routerapi::UsageQuota{0, 10, "tokens", "2026-04-01T00:00:00Z"};
  s.ByModel.clear();
  // Checked with find, as only the tail matters: a set limit and resets_at are both written, after
  // used and unit.
  EXPECT_NE(Answer(&fake, R"({"owner":"cli","period":"30d","api_key":"k"})")
                .find(R"("quota":{"used":0,"limit":10,"unit":"tokens","resets_at":"2026-04-01T00:00:00Z"},"by_model":[]})"),
            std::string::npos);
}

}  // namespace
}  // namespace korvex::app
