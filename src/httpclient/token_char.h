// The bytes of an HTTP token (RFC 7230 tchar), of which header names are
// made; outgoing and incoming headers are held to the same rule.
#pragma once

#include <string_view>

namespace korvex::httpclient {

inline bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace korvex::httpclient
