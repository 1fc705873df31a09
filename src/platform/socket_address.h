// Shared by the socket backends: a dial or listen address split into the
// host text and a numeric port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::platform::detail {

// "host:port" with a decimal port of 0..65535 (0 only when allow_zero).
Error ParseSocketAddress(std::string_view address, bool allow_zero, std::string* host, uint16_t* port);

}  // namespace korvex::platform::detail
