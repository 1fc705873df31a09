// A loopback address for a test to hand to a program it starts.
#pragma once

#include <random>
#include <string>

#include "platform/socket.h"

namespace korvex::platform {

// A "127.0.0.1:port" free at the time of the call. The port is picked at
// random below the ephemeral ranges (32768 and up on Linux, 49152 and up on
// Windows) rather than by binding port 0: a released ephemeral port can be
// taken at once by another test's bind, or become the source port of an
// outgoing connection to it, which the kernel then connects to itself.
// Empty when no free port was found.
inline std::string FreeLoopbackAddressForTests() {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> port(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string address = "127.0.0.1:" + std::to_string(port(gen));
    if (ListenTCP(address).ok()) return address;  // the listener closes here
  }
  return "";
}

}  // namespace korvex::platform
