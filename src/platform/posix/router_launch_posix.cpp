// POSIX router launches.
//
// The job of the desktop launch has no exact counterpart here. What is done
// instead, and what it does not cover:
// - The child leads its own process group (setpgid in both parent and
//   child, before exec) and Kill/Wait send SIGKILL to the whole group.
//   Descendants that leave the group (setsid, setpgid) escape it.
// - A watchdog (router_watchdog_posix.h) joins the group before the child
//   may exec, and ends the whole group when the manager ends, however it
//   ends: it holds the read end of a pipe whose write end only the manager
//   has.
// - PR_SET_PDEATHSIG(SIGKILL) also kills the child itself when the manager
//   dies. It fires when the thread that forked exits, not the process, so
//   every fork runs on one launcher thread that lives as long as the
//   manager. The child re-checks getppid() after setting it, so a manager
//   that died between fork and prctl does not leave a router behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/router_launch.h"
#include "platform/posix/posix_util.h"
#include "platform/posix/router_watchdog_posix.h"

namespace korvex::platform {

namespace {

using posix_util::CloseFd;
using posix_util::OsError;

// Argument and environment arrays, built before fork: the child may only
// make async-signal-safe calls.
struct ExecArrays {
  std::vector<std::string> storage_argv;
  std::vector<std::string> storage_env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecArrays(const RouterCommand& c) : storage_env(c.env) {
    storage_argv.push_back(c.program);
    storage_argv.insert(storage_argv.end(), c.args.begin(), c.args.end());
    for (auto& s : storage_argv) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : storage_env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Puts fd at target without close-on-exec (dup2 onto itself would keep the flag).
bool MoveFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// In the child, after fork: default signal handling and mask, standard
// streams in place, every other descriptor closed at exec.
bool PrepareChildStreams(int in_fd, int out_fd, int err_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
  // The targets may collide with the sources; move the sources out of 0..2 first.
  int fds[3] = {in_fd, out_fd, err_fd};
  for (int& fd : fds) {
    if (fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return false;
      fd = moved;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!MoveFd(fds[i], i)) return false;
  }
  // CLOSE_RANGE_CLOEXEC (4): a stray descriptor without close-on-exec is
  // still not inherited. Older kernels lack it; the layer opens everything
  // close-on-exec anyway.
  ::syscall(SYS_close_range, 3U, ~0U, 4U);
  return true;
}

[[noreturn]] void ChildFail(int report_fd, int tag, int err) {
  int msg[2] = {tag, err};
  [[maybe_unused]] ssize_t n = ::write(report_fd, msg, sizeof msg);
  ::_exit(127);
}

enum ReportTag { kTagPid = 1, kTagExecErrno = 2, kTagForkErrno = 3, kTagSetupErrno = 4 };

Error ExecError(const std::string& program, int tag, int err) {
  if (tag == kTagExecErrno) return OsError("fork/exec " + program, err);
  if (tag == kTagForkErrno) return OsError("fork", err);
  return OsError("prepare child " + program, err);
}

Error ExitStatusError(const ExitStatus& st) {
  if (st.signaled) {
    std::string name = ::strsignal(st.signal) ? ::strsignal(st.signal) : std::to_string(st.signal);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error::New("signal: " + name);
  }
  if (st.code != 0) return Error::New("exit status " + std::to_string(st.code));
  return Error();
}

ExitStatus StatusFromWait(int status) {
  ExitStatus st;
  if (WIFSIGNALED(status)) {
    st.signaled = true;
    st.signal = WTERMSIG(status);
    st.code = -1;
  } else {
    st.code = WEXITSTATUS(status);
  }
  return st;
}

// One thread that does every fork of a job launch and never ends, so that
// PR_SET_PDEATHSIG stays armed for as long as the manager lives.
class LauncherThread {
 public:
  static LauncherThread& Get() {
    static LauncherThread* instance = new LauncherThread();  // never destroyed
    return *instance;
  }

  void Run(const std::function<void()>& task) {
    std::unique_lock<std::mutex> lock(mu_);
    bool done = false;
    queue_.push_back([&] {
      task();
      std::lock_guard<std::mutex> inner(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

 private:
  LauncherThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Reads a report pipe to its end; returns the (tag, value) messages.
std::vector<std::pair<int, int>> ReadReports(int fd) {
  std::vector<std::pair<int, int>> out;
  int msg[2];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(msg) + have, sizeof msg - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof msg) {
      out.emplace_back(msg[0], msg[1]);
      have = 0;
    }
  }
  return out;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The descriptors of one job launch, closed on every way out but the ones
// taken.
struct LaunchFds {
  int out[2] = {-1, -1};           // the router's output, both streams
  int report[2] = {-1, -1};        // the router's failure before exec
  int go[2] = {-1, -1};            // lets the router exec once its watchdog stands
  int watch[2] = {-1, -1};         // from the manager to the watchdog
  int watch_report[2] = {-1, -1};  // the watchdog's failure before exec
  int devnull = -1;

  ~LaunchFds() {
    for (int* fd : {&out[0], &out[1], &report[0], &report[1], &go[0], &go[1], &watch[0], &watch[1],
                    &watch_report[0], &watch_report[1], &devnull}) {
      CloseFd(*fd);
    }
  }
  static int Take(int& fd) { return std::exchange(fd, -1); }
};

// What a job launch leaves running.
struct JobChildren {
  pid_t router = -1;
  pid_t watchdog = -1;
  int out_read = -1;
  int watch_write = -1;
};

// Ends and reaps what a failed launch started. The router is still an
// unreaped child, so its group ID is still its own.
void Abandon(pid_t router, pid_t watchdog) {
  if (::kill(-router, SIGKILL) != 0) ::kill(router, SIGKILL);
  Reap(router);
  if (watchdog > 0) ::kill(watchdog, SIGKILL);
  Reap(watchdog);
}

// Forks the watchdog into the group of `router` and waits until it has
// either executed or failed.
Error StartWatchdog(pid_t router, LaunchFds& fds, pid_t& watchdog) {
  if (::pipe2(fds.watch, O_CLOEXEC) != 0 || ::pipe2(fds.watch_report, O_CLOEXEC) != 0) return OsError("pipe", errno);
  watchdog = ::fork();
  if (watchdog == 0) {
    const int failed = detail::ExecRouterWatchdog(router, fds.watch[0], fds.devnull);
    ChildFail(fds.watch_report[1], kTagSetupErrno, failed);
  }
  if (watchdog < 0) return OsError("fork", errno);
  CloseFd(fds.watch[0]);
  CloseFd(fds.watch_report[1]);
  auto reports = ReadReports(fds.watch_report[0]);
  if (!reports.empty()) return OsError("start router watchdog", reports[0].second);
  return Error();
}

// On the launcher thread: the router forked into a group of its own and
// held before exec until its watchdog has joined that group, so that
// nothing the router starts can come before the watchdog.
Result<JobChildren> StartJobChildren(const ExecArrays& arrays, const std::string& program) {
  LaunchFds fds;
  if (::pipe2(fds.out, O_CLOEXEC) != 0 || ::pipe2(fds.report, O_CLOEXEC) != 0 || ::pipe2(fds.go, O_CLOEXEC) != 0) {
    return OsError("pipe", errno);
  }
  fds.devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fds.devnull < 0) return OsError("open /dev/null", errno);
  const pid_t parent = ::getpid();
  const pid_t router = ::fork();
  if (router == 0) {
    ::close(fds.go[1]);
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(fds.report[1], kTagSetupErrno, errno);
    // The manager may have died before the line above.
    if (::getppid() != parent) ::_exit(1);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(fds.go[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(1);
    if (!PrepareChildStreams(fds.devnull, fds.out[1], fds.out[1])) ChildFail(fds.report[1], kTagSetupErrno, errno);
    ::execve(arrays.argv[0], arrays.argv.data(), arrays.envp.data());
    ChildFail(fds.report[1], kTagExecErrno, errno);
  }
  if (router < 0) return OsError("fork", errno);
  CloseFd(fds.out[1]);
  CloseFd(fds.report[1]);
  CloseFd(fds.go[0]);
  // Also here, so the group exists for the watchdog whatever the child has
  // done yet.
  ::setpgid(router, router);

  pid_t watchdog = -1;
  Error err = StartWatchdog(router, fds, watchdog);
  if (!err) {
    const char go = 1;
    ssize_t n;
    do {
      n = ::write(fds.go[1], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) err = OsError("resume router", errno);
  }
  CloseFd(fds.go[1]);
  if (!err) {
    // End of the pipe: the router has exec'd (close-on-exec) or failed.
    auto reports = ReadReports(fds.report[0]);
    if (!reports.empty()) err = ExecError(program, reports[0].first, reports[0].second);
  }
  if (err) {
    Abandon(router, watchdog);
    return err;
  }
  return JobChildren{router, watchdog, LaunchFds::Take(fds.out[0]), LaunchFds::Take(fds.watch[1])};
}

}  // namespace

// --- Detached launch ---

Result<std::int64_t> LaunchDetached(const RouterCommand& command, const File& log) {
  if (command.program.empty()) return Error::New("start detached router: empty program path");
  if (!log.is_open()) return Error::New("start detached router: log file is not open");
  ExecArrays arrays(command);
  int log_fd = static_cast<int>(log.native_handle());

  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return OsError("open /dev/null", errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(devnull);
    return OsError("pipe", e);
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    CloseFd(devnull);
    CloseFd(report[0]);
    CloseFd(report[1]);
    return OsError("fork", e);
  }
  if (middle == 0) {
    // The middle process only forks the router and exits, so the router is
    // re-parented at once and the manager reaps nothing but this process.
    ::close(report[0]);
    pid_t router = ::fork();
    if (router < 0) ChildFail(report[1], kTagForkErrno, errno);
    if (router == 0) {
      if (::setsid() < 0) ChildFail(report[1], kTagSetupErrno, errno);
      if (!PrepareChildStreams(devnull, log_fd, log_fd)) ChildFail(report[1], kTagSetupErrno, errno);
      ::execve(arrays.argv[0], arrays.argv.data(), arrays.envp.data());
      ChildFail(report[1], kTagExecErrno, errno);
    }
    int msg[2] = {kTagPid, static_cast<int>(router)};
    [[maybe_unused]] ssize_t n = ::write(report[1], msg, sizeof msg);
    ::_exit(0);
  }

  CloseFd(report[1]);
  CloseFd(devnull);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of the pipe: the router has exec'd (close-on-exec) or failed.
  auto reports = ReadReports(report[0]);
  CloseFd(report[0]);
  std::int64_t pid = 0;
  for (auto [tag, value] : reports) {
    if (tag == kTagPid) pid = value;
  }
  for (auto [tag, value] : reports) {
    if (tag != kTagPid) return ExecError(command.program, tag, value);
  }
  if (pid <= 0) return Error::New("start detached router: no process ID reported");
  return pid;
}

// --- Job launch ---

struct JobProcess::Native {
  int out_fd = -1;
  int watch_fd = -1;   // the write end of the watchdog's pipe
  pid_t watchdog = -1;
  int wake[2] = {-1, -1};
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  bool reader_done = false;  // guarded by mu
  bool job_open = true;      // guarded by mu: the group may still be killed
  bool reaped = false;       // guarded by mu
  bool waited = false;
  std::optional<ExitStatus> status;  // guarded by mu

  ~Native() {
    if (reader.joinable()) reader.join();
    CloseFd(out_fd);
    CloseFd(watch_fd);
    CloseFd(wake[0]);
    CloseFd(wake[1]);
  }
};

Result<std::unique_ptr<JobProcess>> JobProcess::Launch(const RouterCommand& command, OutputSink sink) {
  if (command.program.empty()) return Error::New("start router: empty program path");
  ExecArrays arrays(command);
  auto native = std::make_unique<Native>();
  if (::pipe2(native->wake, O_CLOEXEC) != 0) return OsError("pipe", errno);

  Result<JobChildren> started = Error::New("start router: not run");
  LauncherThread::Get().Run([&] { started = StartJobChildren(arrays, command.program); });
  if (!started.ok()) return started.error();

  native->out_fd = started->out_read;
  native->watch_fd = started->watch_write;
  native->watchdog = started->watchdog;
  const pid_t pid = started->router;
  Native* n = native.get();
  n->reader = std::thread([n, sink = std::move(sink)] {
    char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{n->out_fd, POLLIN, 0}, {n->wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        // The drain limit passed: copy what is buffered, never wait for more.
        std::size_t budget = kOutputDrainBytes;
        while (budget > 0) {
          struct pollfd ready = {n->out_fd, POLLIN, 0};
          if (::poll(&ready, 1, 0) <= 0 || ready.revents == 0) break;
          ssize_t got = ::read(n->out_fd, buf, std::min(sizeof buf, budget));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
          budget -= static_cast<std::size_t>(got);
        }
        break;
      }
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(n->out_fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
    }
    std::lock_guard<std::mutex> lock(n->mu);
    n->reader_done = true;
    n->cv.notify_all();
  });

  std::unique_ptr<JobProcess> process(new JobProcess());
  process->pid_ = pid;
  process->native_ = std::move(native);
  return process;
}

JobProcess::~JobProcess() {
  if (!native_) return;
  if (!native_->waited) {
    (void)Kill();
    (void)Wait();
  }
}

Error JobProcess::Kill() {
  Native& n = *native_;
  std::lock_guard<std::mutex> lock(n.mu);
  if (n.job_open) {
    n.job_open = false;
    // The unreaped child keeps its PID and so its group ID from reuse.
    if (::kill(-static_cast<pid_t>(pid_), SIGKILL) == 0) return Error();
    Error group = OsError("kill process group", errno);
    Error direct;
    if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) direct = OsError("kill process", errno);
    return Error::Join({group, direct});
  }
  if (n.reaped) return ErrProcessDone;
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return OsError("kill process", errno);
  return Error();
}

Error JobProcess::Wait() {
  Native& n = *native_;
  if (n.waited) return Error::New("wait: Wait was already called");
  // Wait for the exit without reaping: the zombie keeps the PID and group
  // ID, so Kill can still address them safely.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  {
    std::unique_lock<std::mutex> lock(n.mu);
    if (!n.cv.wait_for(lock, std::chrono::milliseconds(kOutputDrainMillis), [&] { return n.reader_done; })) {
      char one = 1;
      [[maybe_unused]] ssize_t w = ::write(n.wake[1], &one, 1);
    }
  }
  if (n.reader.joinable()) n.reader.join();
  // Nothing of the run is kept past Wait: a long session starts thousands.
  CloseFd(n.out_fd);
  CloseFd(n.wake[0]);
  CloseFd(n.wake[1]);

  std::lock_guard<std::mutex> lock(n.mu);
  if (n.job_open) {
    n.job_open = false;
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);  // whatever the child left in its group
  }
  // The watchdog was in the group: it is gone, or goes now.
  CloseFd(n.watch_fd);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  Reap(n.watchdog);
  n.reaped = true;
  n.waited = true;
  if (r < 0) return OsError("wait", errno);
  n.status = StatusFromWait(status);
  return ExitStatusError(*n.status);
}

std::optional<ExitStatus> JobProcess::exit_status() const {
  std::lock_guard<std::mutex> lock(native_->mu);
  return native_->status;
}

}  // namespace korvex::platform
