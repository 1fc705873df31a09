#include "platform/posix/router_watchdog_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korvex::platform::detail {
namespace {

// A process group of its own, led by a child that only waits: what a
// watchdog started by hand would be a member of.
pid_t StartGroupLeader() {
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (leader > 0) ::setpgid(leader, leader);
  return leader;
}

// Runs this program as the watchdog in `group` with `fd` on descriptor 3,
// as the launcher does; with no descriptor (`fd` negative) as a careless
// caller could.
pid_t StartWatchdogWith(pid_t group, int fd) {
  char name[] = "korvex-router-watchdog";
  char* const args[] = {name, nullptr};
  char* const env[] = {nullptr};
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (fd >= 0) ::_exit(ExecRouterWatchdog(group, fd, devnull) == 0 ? 120 : 121);
    ::setpgid(0, group);
    ::close(3);
    ::execve("/proc/self/exe", args, env);
    ::_exit(122);
  }
  ::close(devnull);
  if (child > 0) ::setpgid(child, group);
  return child;
}

// The wait status of `pid` once it has ended, within a bound that holds on
// a loaded machine; -1 if it is still running then.
int WaitEnded(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

bool StillRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Ends the whole group, so that no case leaves a process behind.
void EndGroup(pid_t leader, pid_t watchdog) {
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  if (watchdog > 0) ::waitpid(watchdog, nullptr, WNOHANG);
}

struct WrongDescriptor {
  const char* name;
  int (*open)(int& keep);  // the descriptor for slot 3; `keep` is closed after
};

int Pipe(bool read_end, int& keep) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  keep = read_end ? p[1] : p[0];
  return read_end ? p[0] : p[1];
}

const WrongDescriptor kWrongDescriptors[] = {
    {"none", [](int& keep) { keep = -1; return -1; }},
    {"write end of a pipe", [](int& keep) { return Pipe(false, keep); }},
    {"regular file",
     [](int& keep) {
       keep = -1;
       return ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
     }},
    {"socket",
     [](int& keep) {
       int s[2];
       if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return -1;
       keep = s[1];
       return s[0];
     }},
    {"pipe open for reading and writing",
     [](int& keep) {
       keep = -1;
       const std::string fifo = "/tmp/korvex-watchdog-fifo-" + std::to_string(::getpid());
       ::unlink(fifo.c_str());
       if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
       const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
       ::unlink(fifo.c_str());
       return fd;
     }},
};

TEST(RouterWatchdog, EndsAloneOnAnyDescriptorButAPipesReadEnd) {
  for (const WrongDescriptor& c : kWrongDescriptors) {
    SCOPED_TRACE(c.name);
    const pid_t leader = StartGroupLeader();
    ASSERT_GT(leader, 0);
    int keep = -1;
    const int fd = c.open(keep);
    if (std::string(c.name) != "none") {
      EXPECT_GE(fd, 0);
    }
    const pid_t watchdog = StartWatchdogWith(leader, fd);
    EXPECT_GT(watchdog, 0);
    if (fd >= 0) ::close(fd);
    const int status = watchdog > 0 ? WaitEnded(watchdog) : -1;
    EXPECT_NE(status, -1) << "the watchdog kept running";
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    EXPECT_TRUE(StillRunning(leader)) << "the group's leader was ended";
    if (keep >= 0) ::close(keep);
    EndGroup(leader, watchdog);
  }
}

TEST(RouterWatchdog, EndsItsGroupWhenThePipeCloses) {
  const pid_t leader = StartGroupLeader();
  ASSERT_GT(leader, 0);
  int keep = -1;
  const int fd = Pipe(true, keep);
  ASSERT_GE(fd, 0);
  const pid_t watchdog = StartWatchdogWith(leader, fd);
  ::close(fd);
  if (watchdog <= 0) {
    EndGroup(leader, watchdog);
    FAIL() << "no watchdog";
  }
  // Still watching while the write end is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(StillRunning(watchdog));
  EXPECT_TRUE(StillRunning(leader));
  ::close(keep);
  const int leader_status = WaitEnded(leader);
  EXPECT_NE(leader_status, -1) << "the group's leader outlived the pipe";
  EXPECT_TRUE(leader_status != -1 && WIFSIGNALED(leader_status) && WTERMSIG(leader_status) == SIGKILL);
  EXPECT_NE(WaitEnded(watchdog), -1);
  if (leader_status == -1) EndGroup(leader, watchdog);
}

}  // namespace
}  // namespace korvex::platform::detail
