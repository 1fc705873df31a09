// A loopback address for a test to hand to a program it starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/socket.h"

namespace korvex::platform {

namespace detail {

// The lock file of a port, in the folder that the test processes share:
// the one the test runner names (one for every suite on the machine, Wine's
// included, as Wine's locks and Linux's exclude each other), else the
// temporary folder's. An error when there is none to be had.
inline Result<File> OpenPortLockForTests(int port) {
  std::error_code ec;
  std::filesystem::path dir;
  if (const char* shared = std::getenv("KORVEX_TEST_PORT_LOCKS"); shared != nullptr && *shared != '\0') {
    dir = std::filesystem::u8path(shared);
  } else {
    dir = std::filesystem::temp_directory_path(ec) / "korvex-test-ports";
    if (ec) return Error::New("no temporary folder: " + ec.message());
  }
  std::filesystem::create_directories(dir, ec);
  return File::Open((dir / (std::to_string(port) + ".lock")).string(), Access::kReadWrite,
                    Disposition::kOpenOrCreate);
}

// Held until the process exits.
inline void KeepForTests(File lock) {
  static std::mutex mu;
  static auto* held = new std::vector<File>;  // never destroyed
  std::lock_guard<std::mutex> guard(mu);
  held->push_back(std::move(lock));
}

}  // namespace detail

// A "127.0.0.1:port" free at the time of the call. The port is picked at
// random below the ephemeral ranges (32768 and up on Linux, 49152 and up on
// Windows) rather than by binding port 0: a released ephemeral port can be
// taken at once by another test's bind, or become the source port of an
// outgoing connection to it, which the kernel then connects to itself.
// The port stays this process's until it exits, through a lock on a file of
// its own: a test's router port is free between each stop and the next
// start, and another test running at once could otherwise pick it then and
// start its router on it. Where no lock can be had, the listen check alone
// decides. Empty when no free port was found.
inline std::string FreeLoopbackAddressForTests() {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(gen);
    Result<File> lock = detail::OpenPortLockForTests(port);
    if (lock.ok() && lock->TryLockByte0()) continue;  // another test process's
    std::string address = "127.0.0.1:" + std::to_string(port);
    if (!ListenTCP(address).ok()) continue;  // the listener closes here
    if (lock.ok()) detail::KeepForTests(std::move(lock).value());
    return address;
  }
  return "";
}

}  // namespace korvex::platform
