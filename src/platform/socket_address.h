// Shared by the socket backends: a dial or listen address split into the
// host text and a numeric port, and turned into an OS socket address or
// back into text. The OS conversions stay in the backends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::platform::detail {

enum class IpFamily { kV4, kV6 };

// "host:port" with a decimal port of 0..65535 (0 only when allow_zero).
Error ParseSocketAddress(std::string_view address, bool allow_zero, std::string* host, uint16_t* port);

// Writes the OS socket address of host and port in one family; false when
// host is not a numeric address of that family.
using FillSocketAddress = std::function<bool(IpFamily family, const std::string& host, uint16_t port)>;

// Parses address and has fill write it, as IPv4 if the host is one,
// otherwise as IPv6; a host that is neither is refused.
Error ResolveSocketAddress(std::string_view address, bool allow_zero, const FillSocketAddress& fill);

// A numeric address as bytes in network order (an IPv4 one in the first
// four) and its port.
struct NumericAddress {
  IpFamily Family = IpFamily::kV4;
  std::array<uint8_t, 16> Bytes{};
  uint16_t Port = 0;
};

// "ip:port", or "[ip]:port" for IPv6.
std::string FormatSocketAddress(IpFamily family, std::string_view ip, uint16_t port);

}  // namespace korvex::platform::detail
