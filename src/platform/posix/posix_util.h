// Small helpers that several files of the POSIX backend share.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"

namespace korvex::platform::posix_util {

// "step: <strerror text>", carrying errno e.
inline Error OsError(const std::string& step, int e) { return Error::Os(step + ": " + std::strerror(e), e); }

// The most of a /proc file read whole.
inline constexpr std::size_t kMaxProcFile = 64u << 20;

// A PID a process can have (pid_t is int).
inline bool ValidPID(std::int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

// openat, again while a signal interrupts it; errno tells a failure.
inline int OpenAt(int dirfd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd if open and marks it closed.
inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace korvex::platform::posix_util
