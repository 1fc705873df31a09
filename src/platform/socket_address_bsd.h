// Shared by the socket backends: conversions between text addresses and
// Berkeley socket addresses, whose names and layout are the same under
// POSIX and Winsock. A backend includes this only after its own OS headers
// (<arpa/inet.h> and <netinet/in.h>, or <winsock2.h> and <ws2tcpip.h>); it
// includes none itself, so that portable code stays free of them.
#pragma once

#ifndef AF_INET
#error "include the OS socket headers before platform/socket_address_bsd.h"
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/socket_address.h"

namespace korvex::platform::detail {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = 0;
};

// A numeric "host:port" as an IPv4 or IPv6 socket address.
inline Error ResolveNumeric(std::string_view address, bool allow_zero, SockAddr* out) {
  return ResolveSocketAddress(address, allow_zero, [out](IpFamily family, const std::string& host, uint16_t port) {
    if (family == IpFamily::kV4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
      if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      out->len = sizeof(sockaddr_in);
      out->family = AF_INET;
      return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out->len = sizeof(sockaddr_in6);
    out->family = AF_INET6;
    return true;
  });
}

// A numeric "host:port" (port above 0) as its address bytes and port.
inline Error ResolveNumericAddress(std::string_view address, NumericAddress* out) {
  SockAddr sa;
  if (Error err = ResolveNumeric(address, false, &sa)) return err;
  if (sa.family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa.storage);
    out->Family = IpFamily::kV4;
    std::memcpy(out->Bytes.data(), &v4->sin_addr, 4);
    out->Port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa.storage);
    out->Family = IpFamily::kV6;
    std::memcpy(out->Bytes.data(), &v6->sin6_addr, 16);
    out->Port = ntohs(v6->sin6_port);
  }
  return Error();
}

inline uint16_t PortOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

inline std::string FormatAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return FormatSocketAddress(IpFamily::kV4, buf, PortOf(ss));
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return FormatSocketAddress(IpFamily::kV6, buf, PortOf(ss));
}

}  // namespace korvex::platform::detail
