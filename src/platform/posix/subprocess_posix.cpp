/*
 * Starts a child process with fork and execve and reports whether the exec succeeded through a
 * close-on-exec pipe. Each of the child's three standard streams becomes /dev/null, a new pipe, a
 * caller's descriptor, the parent's own stream, or nothing. Start builds the argument and
 * environment arrays, pipes and directory string before forking, so the child only rearranges
 * descriptors, closes the rest and execs, writing its errno to the report pipe on any failure. The
 * parent keeps its pipe ends as PipeEnd objects; Wait reaps the child and caches the status that
 * Kill checks.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/subprocess.h"
#include "platform/posix/posix_util.h"

// Passed unchanged to the child when no environment is given.
extern char** environ;

namespace korvex::platform {

namespace {

using posix_util::CloseFd;
using posix_util::OsError;

// Runs only in the forked child: sends errno as raw int bytes to the parent, then _exit(127) so
// none of the parent's exit handlers or buffered output run twice.
[[noreturn]] void ChildFail(int report_fd, int err) {
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

struct Subprocess::Native {
  // -1 when no pidfd could be opened; Wait then sleeps in short steps instead.
  int pidfd = -1;
  ~Native() { CloseFd(pidfd); }
};

void PipeEnd::Close() {
  // Idempotent: handle_ is reset to -1 so a second Close closes nothing.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::size_t> PipeEnd::Read(char* buf, std::size_t n) {
  if (handle_ == -1) return Error::New("read pipe: file already closed");
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    // 0 means end of file, once every write end, the child's included, is closed.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return OsError("read pipe", errno);
  }
}

Error PipeEnd::Write(std::string_view data) {
  if (handle_ == -1) return Error::New("write pipe: file already closed");
  while (!data.empty()) {
    // Loops over partial writes; with SIGPIPE ignored by Start, a child that closed its end gives
    // an EPIPE error.
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write pipe", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const SpawnOptions& options) {
  if (options.program.empty()) return Error::New("start process: empty program path");
  if (options.args.empty()) return Error::New("start process: empty argument list");
  // A write to a child's closed pipe must fail, not kill the parent.
  ::signal(SIGPIPE, SIG_IGN);

  // child_fds[i]: what becomes descriptor i in the child; parent_fds[i]:
  // the parent's end of a pipe.
  int child_fds[3] = {-1, -1, -1};
  int parent_fds[3] = {-1, -1, -1};
  // owned[i] marks descriptors opened here that the parent must close; kFile and kInherit
  // descriptors stay the caller's.
  bool owned[3] = {false, false, false};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      if (owned[i]) CloseFd(child_fds[i]);
      CloseFd(parent_fds[i]);
    }
  };
  const StdioSpec* specs[3] = {&options.stdin_spec, &options.stdout_spec, &options.stderr_spec};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case StdioSpec::Kind::kNull: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) {
          int e = errno;
          cleanup();
          return OsError("start process: open /dev/null", e);
        }
        child_fds[i] = fd;
        owned[i] = true;
        break;
      }
      case StdioSpec::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          int e = errno;
          cleanup();
          return OsError("start process: pipe", e);
        }
        // p[0] reads, p[1] writes: the child reads its stdin, writes the rest.
        child_fds[i] = i == 0 ? p[0] : p[1];
        // For stdout, say, the child gets p[1] and the parent reads from p[0].
        parent_fds[i] = i == 0 ? p[1] : p[0];
        owned[i] = true;
        break;
      }
      case StdioSpec::Kind::kFile:
        child_fds[i] = static_cast<int>(specs[i]->handle);
        break;
      case StdioSpec::Kind::kInherit:
        // Maps i to itself, so the child's dup2 reproduces the parent's stream.
        child_fds[i] = i;
        break;
      // Leaves -1, and the child closes that descriptor number.
      case StdioSpec::Kind::kClosed:
        break;
    }
  }

  // Everything the child needs is prepared before fork: no allocation after.
  // A repeated name keeps its last value, as with the Windows block.
  std::vector<std::string> env_strings;
  if (options.env) {
    const std::vector<std::string>& env = *options.env;
    for (std::size_t i = 0; i < env.size(); ++i) {
      std::string_view name = std::string_view(env[i]).substr(0, env[i].find('='));
      bool later = false;
      // An entry is kept only if no later entry has its name: {"A=1","B=2","A=3"} keeps
      // "B=2","A=3"; an entry without '=' is all name.
      for (std::size_t j = i + 1; j < env.size() && !later; ++j) {
        later = std::string_view(env[j]).substr(0, env[j].find('=')) == name;
      }
      if (!later) env_strings.push_back(env[i]);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (options.env) {
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }
  // Copied so the child touches only memory prepared before fork.
  std::string program = options.program;
  std::string dir = options.dir;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return OsError("start process: pipe", e);
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    cleanup();
    return OsError("start process: fork", e);
  }
  if (pid == 0) {
    // Child. Signal dispositions set to "ignore" survive exec; restore them.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Detached takes precedence: a new session, otherwise optionally a new process group.
    if (options.detached) {
      if (::setsid() < 0) ChildFail(report[1], errno);
    } else if (options.new_process_group) {
      if (::setpgid(0, 0) != 0) ChildFail(report[1], errno);
    }
    // Move the sources above 2 first so that dup2 onto 0..2 cannot clobber
    // one still needed.
    int src[3];
    for (int i = 0; i < 3; ++i) {
      if (child_fds[i] < 0) continue;
      // Copies go to 3 or above and are close-on-exec; dup2 below clears that flag on the targets
      // 0..2.
      src[i] = ::fcntl(child_fds[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ChildFail(report[1], errno);
    }
    for (int i = 0; i < 3; ++i) {
      if (child_fds[i] < 0) {
        ::close(i);
      } else if (::dup2(src[i], i) < 0) {
        ChildFail(report[1], errno);
      }
    }
    // Runs after the descriptor setup; a failure is reported through the pipe like any other.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ChildFail(report[1], errno);
    // Only 0..2 and the report pipe (close-on-exec) remain after this.
    int keep = report[1];
    // Moving the report pipe to 3 lets the closing below start at 4; dup2 clears close-on-exec, so
    // it is set again after.
    if (keep != 3) {
      if (::dup2(keep, 3) < 0) ChildFail(keep, errno);
      keep = 3;
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    {
#ifdef SYS_close_range
      // Flags 0 closes every descriptor from 4 up; without close_range, or if it fails, each is
      // closed in turn up to the soft RLIMIT_NOFILE, or 65536 when unlimited or unreadable.
      if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
      {
        rlimit lim{};
        long max = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
          max = static_cast<long>(lim.rlim_cur);
        }
        for (long fd = 4; fd < max; ++fd) ::close(static_cast<int>(fd));
      }
    }
    ::execve(program.c_str(), argv.data(), envp_ptr);
    ChildFail(keep, errno);
  }

  ::close(report[1]);
  // A successful exec closes the write end by close-on-exec, so read returns 0; a failure delivers
  // exactly sizeof(int) bytes.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  for (int i = 0; i < 3; ++i) {
    // The child's copies are closed in the parent, so its pipe ends see end of file once the child
    // closes them.
    if (owned[i]) CloseFd(child_fds[i]);
  }
  // The child has already exited with 127; reaping it here leaves no zombie.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 3; ++i) CloseFd(parent_fds[i]);
    return OsError("start process " + program, child_errno);
  }

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = static_cast<int>(pid);
  p->native_ = std::make_unique<Native>();
#ifdef SYS_pidfd_open
  // A failure leaves -1, and Wait falls back to sleeping.
  p->native_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  if (parent_fds[0] >= 0) p->stdin_ = std::make_unique<PipeEnd>(parent_fds[0]);
  if (parent_fds[1] >= 0) p->stdout_ = std::make_unique<PipeEnd>(parent_fds[1]);
  if (parent_fds[2] >= 0) p->stderr_ = std::make_unique<PipeEnd>(parent_fds[2]);
  return p;
}

Subprocess::~Subprocess() = default;

Result<std::optional<ExitStatus>> Subprocess::Wait(std::optional<std::chrono::milliseconds> timeout) {
  // Returns the cached status, since a reaped child cannot be waited for again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int status = 0;
    // With no timeout waitpid blocks; with one, WNOHANG checks and the loop sleeps until the
    // deadline, so a zero timeout checks once.
    pid_t r = ::waitpid(pid_, &status, timeout ? WNOHANG : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OsError("wait for process", errno);
    }
    if (r == pid_) {
      ExitStatus s;
      if (WIFSIGNALED(status)) {
        // A child ended by a signal has code -1 and the signal number.
        s.code = -1;
        s.signaled = true;
        s.signal = WTERMSIG(status);
      } else {
        s.code = WEXITSTATUS(status);
      }
      status_ = s;
      return status_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // One millisecond is added so a fraction left is not truncated to a zero poll that spins: 0.4
    // ms left counts as 0, polled as 1.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // A pidfd becomes readable when the child exits, ending the poll early.
    if (native_->pidfd >= 0) {
      pollfd pfd{native_->pidfd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    } else {
      // Without a pidfd it sleeps at most 5 ms between checks.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
}

Error Subprocess::Kill() {
  // Once the status is cached the child is reaped and its pid may belong to another process, so
  // nothing is signalled.
  if (status_) return Error();
  // ESRCH is not reported as an error.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return OsError("kill process", errno);
  return Error();
}

}  // namespace korvex::platform
