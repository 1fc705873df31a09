// The API key usage client: one authenticated GET of the router's
// "/v1/usage?period=..." read strictly, with every number kept as its
// literal text until checked, and any member whose name looks like a
// credential refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "httpclient/client.h"

namespace korvex::routerapi {

inline constexpr const char* kInvalidParams = "INVALID_PARAMS";
inline constexpr const char* kUsageRequestFailed = "USAGE_REQUEST_FAILED";
inline constexpr const char* kUsageAuthFailed = "USAGE_AUTH_FAILED";
inline constexpr const char* kUsageUnavailable = "USAGE_UNAVAILABLE";
inline constexpr const char* kUsageResponseInvalid = "USAGE_RESPONSE_INVALID";

inline constexpr const char* kPeriodInvalidMessage = "usage period is invalid";

// "today", "7d" or "30d".
using Period = std::string;
inline constexpr const char* kPeriodToday = "today";
inline constexpr const char* kPeriod7d = "7d";
inline constexpr const char* kPeriod30d = "30d";

// At most this many per-model entries are accepted.
inline constexpr std::size_t kMaxUsageModels = 64;

struct UsageSummary {
  std::int64_t Requests = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  double Cost = 0;
};

struct UsageQuota {
  double Used = 0;
  std::optional<double> Limit;  // absent when not given or null
  std::string Unit;             // "usd", "tokens" or "requests"
  std::string ResetsAt;         // as given, or empty
};

struct ModelUsage {
  std::string Model;
  std::int64_t Requests = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  double Cost = 0;
};

struct Snapshot {
  std::string Period;  // a Period
  std::string AsOf;  // as given, or empty
  UsageSummary Summary;
  std::optional<UsageQuota> Quota;
  std::vector<ModelUsage> ByModel;  // in the answer's order
};

// Trimmed of Unicode white space: "" and "7d" give "7d", "30d" and "today"
// themselves; anything else (another case included) INVALID_PARAMS "usage
// period is invalid".
Result<Period> NormalizePeriod(std::string_view text);

// Whether a member name looks like a credential: with "_" and "-" removed
// and lower-cased as Unicode does it, one of key, token, apikey, bearer,
// secret, password, credential, accesstoken, clientsecret, authorization.
bool SensitiveField(std::string_view name);

class UsageClient {
 public:
  UsageClient(std::shared_ptr<httpclient::Client> http, Clock::duration timeout)
      : http_(std::move(http)), timeout_(timeout) {}

  // The key's usage over period, or a coded error (CodeOf):
  //   INVALID_PARAMS "usage period is invalid"
  //   USAGE_REQUEST_FAILED "usage request failed"
  //   USAGE_AUTH_FAILED "usage authentication failed"
  //   USAGE_UNAVAILABLE "usage is unavailable"
  //   USAGE_RESPONSE_INVALID "usage response is invalid"
  Result<Snapshot> Fetch(const ContextPtr& ctx, std::string_view endpoint, std::string_view period,
                         const SecretBytes& key) const;

 private:
  std::shared_ptr<httpclient::Client> http_;
  Clock::duration timeout_;
};

// Reads a "/v1/usage" body that must repeat the expected period.
Result<Snapshot> ParseUsage(std::string_view body, std::string_view period);

}  // namespace korvex::routerapi
