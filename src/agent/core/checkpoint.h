// Small helpers every Agent operation uses: the deadline checkpoint, random
// identifiers and the zeroing of buffers that held secrets or agent files.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace korvex::agent {

// OPERATION_TIMEOUT "Agent operation deadline exceeded" once ctx is done
// (deadline passed or cancelled); nothing for a null or running context.
// Deadlines act only where an operation calls this and in the lock wait.
Error ContextError(const ContextPtr& ctx);

// 16 random bytes as 32 lower-case hexadecimal characters: transaction
// identifiers and key generations.
Result<std::string> RandomID();

// Overwrites the string's bytes (and spare capacity) with zeros and empties it.
void ZeroBytes(std::string& bytes);

}  // namespace korvex::agent
