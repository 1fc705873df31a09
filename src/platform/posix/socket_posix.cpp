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
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/socket_address.h"

namespace korvex::platform {
namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (which may not be buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error OsError(std::string_view step, int err) {
  return Error::Os(std::string(step) + ": " + ErrnoText(err), err);
}

// Written to by cancel callbacks, which may outlive the socket's use of the
// context; shared so such a late callback never touches freed memory.
class Waker {
 public:
  Waker() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      rfd_ = fds[0];
      wfd_ = fds[1];
    }
  }
  ~Waker() {
    if (rfd_ >= 0) close(rfd_);
    if (wfd_ >= 0) close(wfd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool ok() const { return rfd_ >= 0; }
  int fd() const { return rfd_; }
  void Wake() {
    char c = 1;
    // A full pipe already wakes the poll.
    ssize_t r = write(wfd_, &c, 1);
    (void)r;
  }
  void Drain() {
    char buf[64];
    while (read(rfd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int rfd_ = -1;
  int wfd_ = -1;
};

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = 0;
};

Error ResolveNumeric(std::string_view address, bool allow_zero, SockAddr* out) {
  std::string host;
  uint16_t port = 0;
  if (Error err = detail::ParseSocketAddress(address, allow_zero, &host, &port)) return err;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out->len = sizeof(sockaddr_in);
    out->family = AF_INET;
    return Error();
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out->len = sizeof(sockaddr_in6);
    out->family = AF_INET6;
    return Error();
  }
  return Error::New("address " + std::string(address) + ": host is not a numeric IP address");
}

std::string FormatAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// A descriptor plus its waker; the common waiting loop of every step.
class Socket {
 public:
  Socket(int fd, std::shared_ptr<Waker> waker) : fd_(fd), waker_(std::move(waker)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

  void Close() {
    if (closed_.exchange(true)) return;
    // shutdown, not close: another thread may still be polling the
    // descriptor, and a closed number could be reused under it.
    shutdown(fd_, SHUT_RDWR);
    waker_->Wake();
  }

  // Waits until the descriptor is ready for `events`, the context ends,
  // the socket is closed or `limit` passes.
  Error Wait(const ContextPtr& ctx, short events, std::optional<Clock::time_point> limit) {
    std::shared_ptr<Waker> waker = waker_;
    unsigned long id = ctx->AddCancelCallback([waker] { waker->Wake(); });
    struct Remove {
      const ContextPtr& ctx;
      unsigned long id;
      ~Remove() {
        if (id != 0) ctx->RemoveCancelCallback(id);
      }
    } remove{ctx, id};
    for (;;) {
      if (closed()) return ErrConnClosed;
      if (Error err = ctx->Err()) return err;
      std::optional<Clock::time_point> until = limit;
      if (auto d = ctx->Deadline(); d && (!until || *d < *until)) until = d;
      int timeout_ms = -1;
      if (until) {
        auto left = *until - Clock::now();
        if (left <= Clock::duration::zero()) {
          if (Error err = ctx->Err()) return err;
          return ErrIoTimeout;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
      pollfd fds[2] = {{fd_, events, 0}, {waker_->fd(), POLLIN, 0}};
      int n = poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("poll", errno);
      }
      if (fds[1].revents != 0) waker_->Drain();
      if (fds[0].revents != 0) {
        if (closed()) return ErrConnClosed;
        return Error();
      }
    }
  }

 private:
  int fd_;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> closed_{false};
};

class PosixConn final : public Conn {
 public:
  PosixConn(int fd, std::shared_ptr<Waker> waker, std::string remote)
      : sock_(fd, std::move(waker)), remote_(std::move(remote)) {}

  Result<size_t> Read(const ContextPtr& ctx, void* buf, size_t n) override {
    for (;;) {
      if (sock_.closed()) return ErrConnClosed;
      if (Error err = ctx->Err()) return err;
      ssize_t r = recv(sock_.fd(), buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return OsError("read tcp " + remote_, err);
      if (Error werr = sock_.Wait(ctx, POLLIN, std::nullopt)) return Error::Wrap("read tcp " + remote_, werr);
    }
  }

  Result<size_t> Write(const ContextPtr& ctx, const void* buf, size_t n) override {
    for (;;) {
      if (sock_.closed()) return ErrConnClosed;
      if (Error err = ctx->Err()) return err;
      ssize_t r = send(sock_.fd(), buf, n, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return OsError("write tcp " + remote_, err);
      if (Error werr = sock_.Wait(ctx, POLLOUT, std::nullopt)) return Error::Wrap("write tcp " + remote_, werr);
    }
  }

  void Close() override { sock_.Close(); }
  std::string RemoteAddress() const override { return remote_; }

  Error WaitConnected(const ContextPtr& ctx, std::optional<Clock::time_point> limit) {
    return sock_.Wait(ctx, POLLOUT, limit);
  }

 private:
  Socket sock_;
  std::string remote_;
};

class PosixListener final : public Listener {
 public:
  PosixListener(int fd, std::shared_ptr<Waker> waker, std::string address, uint16_t port)
      : sock_(fd, std::move(waker)), address_(std::move(address)), port_(port) {}

  Result<std::unique_ptr<Conn>> Accept(const ContextPtr& ctx) override {
    for (;;) {
      if (sock_.closed()) return ErrConnClosed;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto waker = std::make_shared<Waker>();
        if (!waker->ok()) {
          int err = errno;
          close(fd);
          return OsError("accept: wake-up pipe", err);
        }
        return std::unique_ptr<Conn>(new PosixConn(fd, std::move(waker), FormatAddress(peer)));
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return OsError("accept", err);
      if (Error werr = sock_.Wait(ctx, POLLIN, std::nullopt)) return Error::Wrap("accept", werr);
    }
  }

  void Close() override { sock_.Close(); }
  std::string Address() const override { return address_; }
  uint16_t Port() const override { return port_; }

 private:
  Socket sock_;
  std::string address_;
  uint16_t port_;
};

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const ContextPtr& ctx, std::string_view address, Clock::duration timeout) {
  const std::string step = "dial tcp " + std::string(address);
  SockAddr sa;
  if (Error err = ResolveNumeric(address, false, &sa)) return Error::Wrap(step, err);
  if (Error err = ctx->Err()) return Error::Wrap(step, err);
  std::optional<Clock::time_point> limit;
  if (timeout > Clock::duration::zero()) limit = Clock::now() + timeout;

  auto waker = std::make_shared<Waker>();
  if (!waker->ok()) return OsError(step + ": wake-up pipe", errno);
  int fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return OsError(step + ": socket", errno);
  auto conn = std::make_unique<PosixConn>(fd, waker, std::string(address));
  // The socket closes with conn on every way out below.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0) {
    int err = errno;
    if (err != EINPROGRESS && err != EINTR) return OsError(step + ": connect", err);
    if (Error werr = conn->WaitConnected(ctx, limit)) return Error::Wrap(step, werr);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return OsError(step + ": getsockopt", errno);
    if (soerr != 0) return OsError(step + ": connect", soerr);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  const std::string step = "listen tcp " + std::string(address);
  SockAddr sa;
  if (Error err = ResolveNumeric(address, true, &sa)) return Error::Wrap(step, err);
  auto waker = std::make_shared<Waker>();
  if (!waker->ok()) return OsError(step + ": wake-up pipe", errno);
  int fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return OsError(step + ": socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0 || listen(fd, 64) != 0) {
    int err = errno;
    close(fd);
    return OsError(step, err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = errno;
    close(fd);
    return OsError(step + ": getsockname", err);
  }
  uint16_t port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::unique_ptr<Listener>(new PosixListener(fd, std::move(waker), FormatAddress(bound), port));
}

}  // namespace korvex::platform
