#include "trustedrouter/listener.h"

#include <cstdint>

#include "base/ip_text.h"
#include "platform/socket.h"

namespace korvex::trustedrouter {
namespace {

constexpr const char* kHostPortMessage = "listen must be a numeric loopback host:port";
constexpr const char* kAddressMessage = "listen must use a numeric 127/8 or ::1 address";
constexpr const char* kPortMessage = "listen port must be between 1 and 65535";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Listener> NormalizeListener(std::string_view text) {
  std::string host;
  std::string port;
  if (platform::SplitHostPort(text, &host, &port) || host.empty() || port.empty()) {
    return Error::New(kHostPortMessage);
  }

  std::string address;
  if (auto v4 = ip::ParseIPv4(host)) {
    if ((*v4)[0] != 127) return Error::New(kAddressMessage);
    address = std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
              std::to_string((*v4)[3]);
  } else if (auto v6 = ip::ParseIPv6(host)) {
    for (size_t k = 0; k < 15; ++k) {
      if ((*v6)[k] != 0) return Error::New(kAddressMessage);
    }
    if ((*v6)[15] != 1) return Error::New(kAddressMessage);
    address = "[::1]";
  } else {
    return Error::New(kAddressMessage);
  }

  // Digits only, so "+80" is refused. Leading zeros are allowed ("0019099" gives 19099). Stopping
  // as soon as the value passes 65535 keeps the uint32 from overflowing on a long run of digits:
  // "99999999999999999999" stops at 99999.
  uint32_t value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return Error::New(kPortMessage);
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return Error::New(kPortMessage);
  }
  // An empty port was refused earlier, so a zero value here means the port was all zeros.
  if (value == 0) return Error::New(kPortMessage);

  Listener l;
  l.Authority = address + ":" + std::to_string(value);
  l.RouterBaseURL = "http://" + l.Authority;
  l.APIBaseURL = l.RouterBaseURL + "/v1";
  return l;
}

}  // namespace korvex::trustedrouter
