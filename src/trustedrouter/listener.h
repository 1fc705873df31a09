// The router's listen address, normalised once at start-up so that every
// component records and compares the same text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvex::trustedrouter {

struct Listener {
  // Address and port, "127.0.0.1:19099"; an IPv6 address in brackets.
  std::string Authority;
  // "http://" + Authority.
  std::string RouterBaseURL;
  // RouterBaseURL + "/v1".
  std::string APIBaseURL;

  friend bool operator==(const Listener&, const Listener&) = default;
};

// Accepts only a numeric loopback host (IPv4 127/8 without leading zeros,
// or ::1 in any spelling, without zone) and a port of 1..65535. Refusals
// carry one of three messages, meant to be shown as they are:
//   "listen must be a numeric loopback host:port"
//   "listen must use a numeric 127/8 or ::1 address"
//   "listen port must be between 1 and 65535"
Result<Listener> NormalizeListener(std::string_view text);

}  // namespace korvex::trustedrouter
