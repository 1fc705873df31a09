// The router address as agents are given it: OpenCode and Codex reach the
// router's API under "/v1" of its base URL, and only a numeric loopback
// address with a port is ever written or recognised.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvex::agent {

// The API base URL of a router base URL: "http://127.0.0.1:19099" and
// "http://127.0.0.1:19099/" both give "http://127.0.0.1:19099/v1". Plain
// errors "invalid router URL" (not http, user information, query text,
// fragment, a path other than "/") and "router URL is not numeric
// loopback" (a host name, a non-loopback address, no port). A bare "?"
// carries no query text and is written again after "/v1".
Result<std::string> ApiURL(std::string_view router_base_url);

// Whether a member read from an agent file holds exactly the canonical API
// base URL of a numeric-loopback router (any port). The member is raw JSON
// text; anything but a JSON string is refused.
bool ValidAPIValue(std::string_view raw_member);
// The same for a text value.
bool ValidAPIText(std::string_view text);

// Whether a router base URL is accepted by ApiURL.
bool ValidRouterBaseURL(std::string_view text);

}  // namespace korvex::agent
