// The parameter and result records of apikey.usage and the checks its
// parameters pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/schema.h"
#include "protocol/records.h"
#include "routerapi/usage.h"

namespace korvex::app {

inline constexpr const char* kMethodAPIKeyUsage = "apikey.usage";

// Longest API key accepted, in bytes.
inline constexpr std::size_t kMaxAPIKeyBytes = 16384;

struct APIKeyUsageParams {
  protocol::RouterOwner owner;
  std::optional<std::string> period;  // may be absent
  std::string api_key;
  static json::Fields JsonFields() {
    return {
        json::Field<&APIKeyUsageParams::owner>("owner"),
        json::Field<&APIKeyUsageParams::period>("period"),
        json::Field<&APIKeyUsageParams::api_key>("api_key"),
    };
  }
};

struct APIKeyUsageSummary {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  static json::Fields JsonFields() {
    return {
        json::Field<&APIKeyUsageSummary::requests>("requests"),
        json::Field<&APIKeyUsageSummary::prompt_tokens>("prompt_tokens"),
        json::Field<&APIKeyUsageSummary::completion_tokens>("completion_tokens"),
        json::Field<&APIKeyUsageSummary::cost>("cost"),
    };
  }
};

struct APIKeyUsageQuota {
  double used = 0;
  std::optional<double> limit;  // written as null when absent
  std::string unit;
  std::string resets_at;  // omitted when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&APIKeyUsageQuota::used>("used"),
        json::Field<&APIKeyUsageQuota::limit>("limit"),
        json::Field<&APIKeyUsageQuota::unit>("unit"),
        json::Field<&APIKeyUsageQuota::resets_at>("resets_at", json::kOmitEmpty),
    };
  }
};

struct APIKeyUsageModel {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  static json::Fields JsonFields() {
    return {
        json::Field<&APIKeyUsageModel::model>("model"),
        json::Field<&APIKeyUsageModel::requests>("requests"),
        json::Field<&APIKeyUsageModel::prompt_tokens>("prompt_tokens"),
        json::Field<&APIKeyUsageModel::completion_tokens>("completion_tokens"),
        json::Field<&APIKeyUsageModel::cost>("cost"),
    };
  }
};

struct APIKeyUsageResult {
  std::string period;
  std::string as_of;  // omitted when empty
  APIKeyUsageSummary summary;
  std::optional<APIKeyUsageQuota> quota;  // omitted when absent
  std::vector<APIKeyUsageModel> by_model;  // [] when empty
  static json::Fields JsonFields() {
    return {
        json::Field<&APIKeyUsageResult::period>("period"),
        json::Field<&APIKeyUsageResult::as_of>("as_of", json::kOmitEmpty),
        json::Field<&APIKeyUsageResult::summary>("summary"),
        json::Field<&APIKeyUsageResult::quota>("quota", json::kOmitEmpty),
        json::Field<&APIKeyUsageResult::by_model>("by_model"),
    };
  }
};

// INVALID_PARAMS "owner must be cli or desktop" unless owner is exactly one
// of them.
std::optional<protocol::Error> checkOwner(std::string_view owner);

// An API key of 1 to 16,384 bytes, not trimmed, without a control
// character (C0 or DEL), so that it can never add a line to a request head.
bool boundedAPIKey(std::string_view key);

// The snapshot as the protocol writes it.
APIKeyUsageResult mapUsage(const routerapi::Snapshot& snapshot);

}  // namespace korvex::app
