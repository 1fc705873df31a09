// The desktop router's watchdog: how it is started, and what it does.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/router_watchdog_posix.h"

namespace korvex::platform::detail {

namespace {

// The name it runs under; with an empty environment and a pipe on
// descriptor 3, it is what tells this program to act as the watchdog.
constexpr char kWatchdogName[] = "korvex-router-watchdog";
constexpr int kWatchFd = 3;

constexpr int kGroupSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

// Runs before main in every program that can launch a desktop router (the
// manager, and the tests that launch one), so that each can be its own
// watchdog. Anything else returns at once.
__attribute__((constructor(101))) void RunAsRouterWatchdog(int argc, char** argv, char** envp) {
  if (argc != 1 || argv == nullptr || argv[0] == nullptr || ::strcmp(argv[0], kWatchdogName) != 0) return;
  if (envp == nullptr || envp[0] != nullptr) return;
  struct stat st {};
  // Started by hand, it would end whatever group it was in: it must be a
  // member of a group it does not lead, holding only the read end of a pipe.
  const int flags = ::fcntl(kWatchFd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || ::fstat(kWatchFd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
      ::getpgrp() == ::getpid()) {
    ::_exit(2);
  }
  ::prctl(PR_SET_NAME, "router-watchdog");
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(kWatchFd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    // Only the end of the pipe means the manager is gone; a failed read
    // proves nothing about it, so the watchdog goes alone.
    if (n < 0) ::_exit(3);
    break;
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

int ExecRouterWatchdog(int group, int watch_fd, int devnull) {
  if (::setpgid(0, group) != 0) return errno;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : kGroupSignals) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the way of the targets first: either may be one of 0..3.
  const int watch = ::fcntl(watch_fd, F_DUPFD_CLOEXEC, 10);
  const int null = ::fcntl(devnull, F_DUPFD_CLOEXEC, 10);
  if (watch < 0 || null < 0) return errno;
  for (int target = 0; target < 3; ++target) {
    if (::dup2(null, target) != target) return errno;
  }
  if (::dup2(watch, kWatchFd) != kWatchFd) return errno;
  // CLOSE_RANGE_CLOEXEC (4): nothing else of the manager's reaches it.
  ::syscall(SYS_close_range, 4U, ~0U, 4U);
  char* const args[] = {const_cast<char*>(kWatchdogName), nullptr};
  char* const env[] = {nullptr};
  ::execve("/proc/self/exe", args, env);
  return errno;
}

}  // namespace korvex::platform::detail
