// clock-shift: preloaded (LD_PRELOAD) into a program, it steps that
// program's wall clock as a step of the machine's clock would: the
// realtime clocks of clock_gettime, gettimeofday, time, and the btime line
// of /proc/stat all move by the whole seconds written in the file named by
// CLOCK_SHIFT_FILE. The file is read at every call, so a test steps the
// clock of programs that are running; a missing file is no step.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using ClockFn = int (*)(clockid_t, struct timespec*);

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

OpenAtFn RealOpenAt() {
  static OpenAtFn real = Next<OpenAtFn>("openat");
  return real;
}

long long Shift() {
  const char* file = ::getenv("CLOCK_SHIFT_FILE");
  if (file == nullptr) return 0;
  const int fd = RealOpenAt()(AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return ::strtoll(buf, nullptr, 10);
}

bool IsProcStat(const char* path) { return path != nullptr && ::strcmp(path, "/proc/stat") == 0; }

// A copy of /proc/stat with its btime moved, in a memory file.
int ShiftedProcStat(int flags) {
  const int real = RealOpenAt()(AT_FDCWD, "/proc/stat", O_RDONLY | O_CLOEXEC);
  if (real < 0) return -1;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(real, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(real);
  const size_t at = text.find("\nbtime ");
  if (at != std::string::npos) {
    const size_t begin = at + 7;
    const size_t end = text.find('\n', begin);
    const long long btime = ::strtoll(text.c_str() + begin, nullptr, 10) + Shift();
    text.replace(begin, (end == std::string::npos ? text.size() : end) - begin, std::to_string(btime));
  }
  const int fd = ::memfd_create("proc-stat", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

void ShiftRealtime(clockid_t id, struct timespec* ts) {
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) ts->tv_sec += static_cast<time_t>(Shift());
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return IsProcStat(path) ? ShiftedProcStat(flags) : RealOpenAt()(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return IsProcStat(path) ? ShiftedProcStat(flags) : RealOpenAt()(AT_FDCWD, path, flags, mode);
}

// Files are 64-bit either way on this platform.
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

FILE* fopen(const char* path, const char* mode) {
  static auto real = Next<FILE* (*)(const char*, const char*)>("fopen");
  if (!IsProcStat(path)) return real(path, mode);
  const int fd = ShiftedProcStat(O_CLOEXEC);
  return fd < 0 ? nullptr : ::fdopen(fd, "r");
}

int clock_gettime(clockid_t id, struct timespec* ts) __THROW {
  static ClockFn real = Next<ClockFn>("clock_gettime");
  const int r = real(id, ts);
  if (r == 0) ShiftRealtime(id, ts);
  return r;
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict) __THROW {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) __THROW {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
