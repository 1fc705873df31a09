#include "platform/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvex::platform {

const Error ErrStdinClosed = Error::New("read standard input: file already closed");

namespace {

Error WriteAll(int fd, std::string_view data, const char* what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Error::Os(std::string("write ") + what + ": " + std::strerror(e), e);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

}  // namespace

// Standard input is polled together with an eventfd, so Close wakes a
// blocked Read without a reader thread (and without a thread hop per line).
struct StdinReader::State {
  int wake_fd = -1;
  std::atomic<bool> closed{false};
};

StdinReader::StdinReader() : state_(std::make_shared<State>()) {
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StdinReader::~StdinReader() {
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
}

void StdinReader::Close() {
  state_->closed.store(true);
  if (state_->wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
  }
}

Result<std::size_t> StdinReader::Read(char* buf, std::size_t n) {
  for (;;) {
    if (state_->closed.load()) return ErrStdinClosed;
    pollfd fds[2] = {{0, POLLIN, 0}, {state_->wake_fd, POLLIN, 0}};
    int nfds = state_->wake_fd >= 0 ? 2 : 1;
    int r = ::poll(fds, static_cast<nfds_t>(nfds), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Error::Os(std::string("poll standard input: ") + std::strerror(e), e);
    }
    if (state_->closed.load()) return ErrStdinClosed;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(0, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      return Error::Os(std::string("read standard input: ") + std::strerror(e), e);
    }
    return static_cast<std::size_t>(got);
  }
}

Error StdoutWriter::WriteStdout(std::string_view data) { return WriteAll(1, data, "standard output"); }
Error StderrWriter::WriteStderr(std::string_view data) { return WriteAll(2, data, "standard error"); }

void PrepareStdio() {
  // A closed standard stream is opened on /dev/null before anything else is
  // opened: otherwise the next descriptor made (the stdin wake-up eventfd,
  // a pipe, a log) would take its number and be read or written as that
  // stream. Each open takes the lowest free number, so the gaps fill in order.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

void ExitNow(int status) { ::_exit(status); }

Result<std::string> OwnExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      int e = errno;
      return Error::Os(std::string("readlink /proc/self/exe: ") + std::strerror(e), e);
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace korvex::platform
