/*
 * Builds lifecycle errors from a code and a fixed message, and renders them as the code followed
 * by the message.
 */
#include "lifecycle/lifecycle_error.h"

namespace korvex::lifecycle {

Error Error::New(protocol::ErrorCode code, std::string message) {
  Error e;
  e.Code = std::move(code);
  e.Err = korvex::Error::New(std::move(message));
  return e;
}

Error Error::Startup(StartupStage stage, protocol::ErrorCode code, std::string message, const korvex::Error& cause) {
  Error e = New(std::move(code), std::move(message));
  e.Stage = std::move(stage);
  // Cast through 32 bits, so a negative number such as -1 becomes 4294967295 rather than a 64-bit
  // wraparound.
  if (auto n = cause.OsErrorNumber()) e.OSErrorCode = static_cast<std::uint64_t>(static_cast<std::uint32_t>(*n));
  return e;
}

std::string Error::Text() const { return Code + ": " + Err.Message(); }

}  // namespace korvex::lifecycle
