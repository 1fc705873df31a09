/*
 * Holds the shared deadline, identifier and zeroing helpers. A done context becomes an
 * OPERATION_TIMEOUT error, identifiers are 16 platform random bytes in lower-case hex, and zeroing
 * is left to SecureZero.
 */
#include "agent/core/checkpoint.h"

#include "agent/core/operation_error.h"
#include "base/secret_bytes.h"
#include "platform/crypto.h"

namespace korvex::agent {

Error ContextError(const ContextPtr& ctx) {
  if (ctx && ctx->Done()) return OperationError(ErrorCode::kOperationTimeout, "Agent operation deadline exceeded");
  return Error();
}

Result<std::string> RandomID() {
  uint8_t raw[16];
  KORVEX_TRY(platform::FillRandom(std::span<uint8_t>(raw, sizeof raw)));
  return platform::HexLower(std::span<const uint8_t>(raw, sizeof raw));
}

void ZeroBytes(std::string& bytes) { SecureZero(bytes); }

}  // namespace korvex::agent
