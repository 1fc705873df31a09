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

// A request's members as views, into the line or into a Request that holds
// what had to be decoded.
struct RequestView {
  std::string_view id;
  std::string_view method;
  std::string_view params;  // empty when absent, "null" for null
};

// Reads line into out, decoding into storage only what the usual plain line
// does not hold as it is. On failure gives the INVALID_REQUEST answer of the
// check that failed.
std::optional<Error> DecodeRequest(std::string_view line, Request& storage, RequestView& out);

}  // namespace korvex::protocol
