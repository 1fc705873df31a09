// Decoding of one request line into the request envelope (the JSON
// module's envelope policy: names matched exactly, then under simple case
// folding; the last of a repeated member wins; other members, wrong types
// and trailing data refused; a top-level null is an empty request).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/schema.h"
#include "protocol/records.h"

namespace korvex::protocol {

struct Request {
  std::string id;
  Method method;
  json::RawValue params;  // empty when absent, "null" for null

  static json::Fields JsonFields() {
    return {
        json::Field<&Request::id>("id"),
        json::Field<&Request::method>("method"),
        json::Field<&Request::params>("params"),
    };
  }
};

// Fills req from line. On failure gives the INVALID_REQUEST answer of the
// check that failed.
std::optional<Error> DecodeRequest(std::string_view line, Request& req);

}  // namespace korvex::protocol
