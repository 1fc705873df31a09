// POSIX sockets: non-blocking descriptors waited on with poll(), together
// with a self-pipe that a context's cancellation writes to.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/socket_address_bsd.h"
#include "platform/socket_backend.h"

namespace korvex::platform {
namespace {

// Used by SocketError for every failed system call below; the text is copied into the returned
// string while buf is still in scope.
std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (which may not be buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Prefixes the step, so a refused dial reads as "dial tcp <address>: connect: " followed by the
// errno text, and keeps the raw errno on the Error.
Error SocketError(std::string_view step, int err) {
  return Error::Os(std::string(step) + ": " + ErrnoText(err), err);
}

// Written to by cancel callbacks, which may outlive the socket's use of the
// context; shared so such a late callback never touches freed memory.
class Waker {
 public:
  // Both ends are non-blocking, so Wake never blocks on a full pipe and Drain stops at an empty
  // pipe instead of waiting; if pipe2 fails both stay -1, which ok() reports.
  Waker() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      rfd_ = fds[0];
      wfd_ = fds[1];
    }
  }
  // Runs when the last shared_ptr holder lets go, which may be a cancel callback after the Socket
  // itself is gone.
  ~Waker() {
    if (rfd_ >= 0) close(rfd_);
    if (wfd_ >= 0) close(wfd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Checking only the read end is enough because pipe2 sets both descriptors or neither.
  bool ok() const { return rfd_ >= 0; }
  int fd() const { return rfd_; }
  // Called from Close and from context cancellation, possibly on another thread; one byte is
  // enough because poll only needs POLLIN on the read end.
  void Wake() {
    char c = 1;
    // A full pipe already wakes the poll.
    ssize_t r = write(wfd_, &c, 1);
    (void)r;
  }
  // Reads until read returns 0 or -1 (EAGAIN on the empty non-blocking pipe), so one wake-up does
  // not make every later poll return at once.
  void Drain() {
    char buf[64];
    while (read(rfd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int rfd_ = -1;
  int wfd_ = -1;
};

// The address a socket is bound to, "" when it cannot be read.
std::string LocalAddressOf(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return "";
  return detail::FormatAddress(bound);
}

// What a failed non-blocking call's errno means for the retry loop.
Result<detail::TryOutcome> RetryAfter(const std::string& step, int err) {
  // EINTR means call again at once, EAGAIN or EWOULDBLOCK means wait for readiness first, and any
  // other errno ends the loop with an error naming the step.
  if (err == EINTR) return detail::TryOutcome::kAgain;
  if (err == EAGAIN || err == EWOULDBLOCK) return detail::TryOutcome::kWouldBlock;
  return SocketError(step, err);
}

// A descriptor plus its waker; the common waiting loop of every step.
class Socket {
 public:
  // Takes ownership of fd, closed in the destructor; the waker is shared with cancel callbacks.
  Socket(int fd, std::shared_ptr<Waker> waker) : fd_(fd), waker_(std::move(waker)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  const std::atomic<bool>& closed() const { return closed_; }

  void Close() {
    // The atomic exchange makes Close idempotent: only the first call shuts down and wakes;
    // closed_ is the flag handed to the shared retry and wait helpers.
    if (closed_.exchange(true)) return;
    // shutdown, not close: another thread may still be polling the
    // descriptor, and a closed number could be reused under it.
    shutdown(fd_, SHUT_RDWR);
    // Makes a poll in another thread return promptly.
    waker_->Wake();
  }

  // Waits until the descriptor is ready for `events`, the context ends,
  // the socket is closed or `limit` passes.
  Error Wait(const ContextPtr& ctx, short events, std::optional<Clock::time_point> limit) {
    // This captured copy, not the member, is what keeps the pipe alive for a cancel callback that
    // fires after this Socket is destroyed.
    std::shared_ptr<Waker> waker = waker_;
    return detail::WaitReady(ctx, limit, closed_, [waker] { waker->Wake(); }, [&](int timeout_ms) -> Result<bool> {
      // The socket and the wake pipe are polled together; timeout_ms is chosen by
      // detail::WaitReady.
      pollfd fds[2] = {{fd_, events, 0}, {waker_->fd(), POLLIN, 0}};
      int n = poll(fds, 2, timeout_ms);
      if (n < 0) {
        // An interrupted poll reports not ready rather than an error, leaving the next step to
        // WaitReady.
        if (errno == EINTR) return false;
        return SocketError("poll", errno);
      }
      // Emptying the pipe here keeps the next Wait from returning immediately on a stale wake-up.
      if (fds[1].revents != 0) waker_->Drain();
      // Any revents, including POLLERR or POLLHUP, counts as ready, so the following recv, send or
      // accept reports the actual condition.
      return fds[0].revents != 0;
    });
  }

 private:
  int fd_;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> closed_{false};
};

class PosixConn final : public detail::SocketConn<Socket> {
 public:
  PosixConn(int fd, std::shared_ptr<Waker> waker, std::string remote)
      : SocketConn(std::move(remote), fd, std::move(waker)) {}

  Result<size_t> Read(const ContextPtr& ctx, void* buf, size_t n) override {
    const std::string step = "read tcp " + remote_;
    size_t got = 0;
    KORVEX_TRY(detail::RepeatUntilDone(
        ctx, sock_.closed(), true, step,
        [&]() -> Result<detail::TryOutcome> {
          ssize_t r = recv(sock_.fd(), buf, n, 0);
          if (r < 0) return RetryAfter(step, errno);
          // A return of 0 is end of stream and is passed back as 0 bytes.
          got = static_cast<size_t>(r);
          return detail::TryOutcome::kDone;
        },
        [&] { return sock_.Wait(ctx, POLLIN, std::nullopt); }));
    return got;
  }

  Result<size_t> Write(const ContextPtr& ctx, const void* buf, size_t n) override {
    const std::string step = "write tcp " + remote_;
    size_t put = 0;
    KORVEX_TRY(detail::RepeatUntilDone(
        ctx, sock_.closed(), true, step,
        [&]() -> Result<detail::TryOutcome> {
          // MSG_NOSIGNAL turns a send to a peer-closed socket into an EPIPE error instead of
          // SIGPIPE; one send per call, so a partial count is returned as is.
          ssize_t r = send(sock_.fd(), buf, n, MSG_NOSIGNAL);
          if (r < 0) return RetryAfter(step, errno);
          put = static_cast<size_t>(r);
          return detail::TryOutcome::kDone;
        },
        [&] { return sock_.Wait(ctx, POLLOUT, std::nullopt); }));
    return put;
  }

  // Used only by DialTCP after a non-blocking connect: writability means the attempt has finished,
  // successfully or not, and the outcome is read afterwards from SO_ERROR.
  Error WaitConnected(const ContextPtr& ctx, std::optional<Clock::time_point> limit) {
    return sock_.Wait(ctx, POLLOUT, limit);
  }
};

class PosixListener final : public detail::SocketListener<Socket> {
 public:
  PosixListener(int fd, std::shared_ptr<Waker> waker, std::string address, uint16_t port)
      : SocketListener(std::move(address), port, fd, std::move(waker)) {}

  Result<std::unique_ptr<Conn>> Accept(const ContextPtr& ctx) override {
    std::unique_ptr<Conn> conn;
    KORVEX_TRY(detail::RepeatUntilDone(
        ctx, sock_.closed(), false, "accept",
        [&]() -> Result<detail::TryOutcome> {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          int fd = accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            int err = errno;
            // A connection that went away while queued is skipped and accept is tried again,
            // rather than failing the listener.
            if (err == ECONNABORTED) return detail::TryOutcome::kAgain;
            return RetryAfter("accept", err);
          }
          // Each accepted connection gets its own Waker, so closing or cancelling it never wakes
          // the listener or other connections.
          auto waker = std::make_shared<Waker>();
          if (!waker->ok()) {
            // errno is saved before close so the pipe2 failure is reported, not anything close
            // sets.
            int err = errno;
            close(fd);
            return SocketError("accept: wake-up pipe", err);
          }
          auto accepted = std::make_unique<PosixConn>(fd, std::move(waker), detail::FormatAddress(peer));
          accepted->SetLocalAddress(LocalAddressOf(fd));
          conn = std::move(accepted);
          return detail::TryOutcome::kDone;
        },
        [&] { return sock_.Wait(ctx, POLLIN, std::nullopt); }));
    return conn;
  }
};

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const ContextPtr& ctx, std::string_view address, Clock::duration timeout) {
  const std::string step = "dial tcp " + std::string(address);
  detail::SockAddr sa;
  // Only numeric addresses are accepted, and the context is checked only after the address parses.
  if (Error err = detail::ResolveNumeric(address, false, &sa)) return Error::Wrap(step, err);
  if (Error err = ctx->Err()) return Error::Wrap(step, err);
  std::optional<Clock::time_point> limit = detail::StepLimit(timeout);

  auto waker = std::make_shared<Waker>();
  if (!waker->ok()) return SocketError(step + ": wake-up pipe", errno);
  int fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SocketError(step + ": socket", errno);
  // conn owns fd from here, so every early return below closes the socket.
  auto conn = std::make_unique<PosixConn>(fd, waker, std::string(address));
  // The socket closes with conn on every way out below.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0) {
    int err = errno;
    // EINTR is handled like EINPROGRESS: the non-blocking connect goes on in the background and
    // its result is waited for the same way.
    if (err != EINPROGRESS && err != EINTR) return SocketError(step + ": connect", err);
    if (Error werr = conn->WaitConnected(ctx, limit)) return Error::Wrap(step, werr);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return SocketError(step + ": getsockopt", errno);
    // Writability alone does not mean success; a refused or unreachable connect shows up only as
    // this pending socket error.
    if (soerr != 0) return SocketError(step + ": connect", soerr);
  }
  int one = 1;
  // Turns off Nagle's delay for small writes; a failure here is ignored.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn->SetLocalAddress(LocalAddressOf(fd));
  return std::unique_ptr<Conn>(std::move(conn));
}

// Takes no context: socket, bind and listen are not waited on.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  const std::string step = "listen tcp " + std::string(address);
  detail::SockAddr sa;
  if (Error err = detail::ResolveNumeric(address, true, &sa)) return Error::Wrap(step, err);
  auto waker = std::make_shared<Waker>();
  if (!waker->ok()) return SocketError(step + ": wake-up pipe", errno);
  int fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SocketError(step + ": socket", errno);
  int one = 1;
  // Lets a port whose earlier connections are still in TIME_WAIT be bound again; the result is
  // ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0 || listen(fd, 64) != 0) {
    int err = errno;
    close(fd);
    return SocketError(step, err);
  }
  // The bound address is read back so that, for example, a request for port 0 records the port the
  // kernel chose, through PortOf.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = errno;
    close(fd);
    return SocketError(step + ": getsockname", err);
  }
  return std::unique_ptr<Listener>(
      new PosixListener(fd, std::move(waker), detail::FormatAddress(bound), detail::PortOf(bound)));
}

}  // namespace korvex::platform
