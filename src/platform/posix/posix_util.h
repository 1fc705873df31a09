// Small helpers that several files of the POSIX backend share.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error.h"

namespace korvex::platform::posix_util {

// "step: <strerror text>", carrying errno e.
inline Error OsError(const std::string& step, int e) { return Error::Os(step + ": " + std::strerror(e), e); }

// Closes fd if open and marks it closed.
inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace korvex::platform::posix_util
