// Winsock sockets: non-blocking sockets whose network events are bound to an
// event object (WSAEventSelect), waited on together with a second event
// that a context's cancellation or Close sets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <optional>

#include "platform/socket.h"
#include "platform/socket_address_bsd.h"
#include "platform/socket_backend.h"

namespace korvex::platform {
namespace {

std::string Utf8(const wchar_t* text, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string WinErrorText(int err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = Utf8(buf, static_cast<int>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "winsock error " + std::to_string(err);
  return text;
}

Error SocketError(std::string_view step, int err) {
  return Error::Os(std::string(step) + ": " + WinErrorText(err), err);
}

// WSAStartup once per process; never undone (the process owns Winsock
// until it exits).
Error StartWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return SocketError("WSAStartup", result);
  return Error();
}

// Set by cancel callbacks and Close. Shared so that a callback running late
// never touches a freed socket.
class Waker {
 public:
  Waker() : event_(WSACreateEvent()) {}
  ~Waker() {
    if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return event_ != WSA_INVALID_EVENT; }
  WSAEVENT event() const { return event_; }
  void Wake() { WSASetEvent(event_); }
  void Drain() { WSAResetEvent(event_); }

 private:
  WSAEVENT event_;
};

// The address a socket is bound to, "" when it cannot be read.
std::string LocalAddressOf(SOCKET s) {
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return "";
  return detail::FormatAddress(bound);
}

// What a failed non-blocking call's error means for the retry loop.
Result<detail::TryOutcome> RetryAfter(const std::string& step, int err) {
  if (err == WSAEWOULDBLOCK) return detail::TryOutcome::kWouldBlock;
  return SocketError(step, err);
}

constexpr long kAllEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE | FD_ACCEPT;

// The longest a wait goes without retrying the socket call itself.
constexpr int kRecheckMs = 100;

// A socket bound to its own network event, plus the shared waker.
class Socket {
 public:
  Socket(SOCKET s, std::shared_ptr<Waker> waker) : s_(s), net_(WSACreateEvent()), waker_(std::move(waker)) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    if (net_ != WSA_INVALID_EVENT) WSACloseEvent(net_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Binds the network events (this also makes the socket non-blocking).
  Error Init() {
    if (net_ == WSA_INVALID_EVENT) return SocketError("WSACreateEvent", WSAGetLastError());
    if (WSAEventSelect(s_, net_, kAllEvents) != 0) return SocketError("WSAEventSelect", WSAGetLastError());
    return Error();
  }

  SOCKET get() const { return s_; }
  const std::atomic<bool>& closed() const { return closed_; }

  void Close() {
    if (closed_.exchange(true)) return;
    // shutdown, not closesocket: another thread may still wait on it.
    shutdown(s_, SD_BOTH);
    waker_->Wake();
  }

  // Waits until a network event is recorded (returned in *events), the
  // context ends, the socket is closed or `limit` passes.
  Error Wait(const ContextPtr& ctx, std::optional<Clock::time_point> limit, WSANETWORKEVENTS* events) {
    std::shared_ptr<Waker> waker = waker_;
    WSANETWORKEVENTS recorded{};
    Error err = detail::WaitReady(ctx, limit, closed_, [waker] { waker->Wake(); }, [&](int timeout_ms) -> Result<bool> {
      WSAEVENT handles[2] = {net_, waker_->event()};
      // Event records are edge-like: should one be missed, the caller's
      // retry of its socket call within kRecheckMs keeps it from stalling.
      const bool capped = timeout_ms < 0 || timeout_ms > kRecheckMs;
      const DWORD timeout = static_cast<DWORD>(capped ? kRecheckMs : timeout_ms);
      DWORD r = WSAWaitForMultipleEvents(2, handles, FALSE, timeout, FALSE);
      if (r == WSA_WAIT_FAILED) return SocketError("WSAWaitForMultipleEvents", WSAGetLastError());
      if (r == WSA_WAIT_TIMEOUT) return capped;
      if (r == WSA_WAIT_EVENT_0 + 1) {
        waker_->Drain();
        return false;
      }
      WSANETWORKEVENTS ne{};
      if (WSAEnumNetworkEvents(s_, net_, &ne) != 0) return SocketError("WSAEnumNetworkEvents", WSAGetLastError());
      if (ne.lNetworkEvents == 0) return false;
      recorded = ne;
      return true;
    });
    if (!err && events != nullptr) *events = recorded;
    return err;
  }

 private:
  SOCKET s_;
  WSAEVENT net_;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> closed_{false};
};

class WinConn final : public detail::SocketConn<Socket> {
 public:
  WinConn(SOCKET s, std::shared_ptr<Waker> waker, std::string remote)
      : SocketConn(std::move(remote), s, std::move(waker)) {}

  Error Init() { return sock_.Init(); }

  Result<size_t> Read(const ContextPtr& ctx, void* buf, size_t n) override {
    const std::string step = "read tcp " + remote_;
    int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    size_t got = 0;
    KORVEX_TRY(detail::RepeatUntilDone(
        ctx, sock_.closed(), true, step,
        [&]() -> Result<detail::TryOutcome> {
          int r = recv(sock_.get(), static_cast<char*>(buf), len, 0);
          if (r < 0) return RetryAfter(step, WSAGetLastError());
          got = static_cast<size_t>(r);
          return detail::TryOutcome::kDone;
        },
        [&] { return sock_.Wait(ctx, std::nullopt, nullptr); }));
    return got;
  }

  Result<size_t> Write(const ContextPtr& ctx, const void* buf, size_t n) override {
    const std::string step = "write tcp " + remote_;
    int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    size_t put = 0;
    KORVEX_TRY(detail::RepeatUntilDone(
        ctx, sock_.closed(), true, step,
        [&]() -> Result<detail::TryOutcome> {
          int r = send(sock_.get(), static_cast<const char*>(buf), len, 0);
          if (r < 0) return RetryAfter(step, WSAGetLastError());
          put = static_cast<size_t>(r);
          return detail::TryOutcome::kDone;
        },
        [&] { return sock_.Wait(ctx, std::nullopt, nullptr); }));
    return put;
  }

  // Waits for the outcome of a non-blocking connect. The network event is
  // not the only word on it: a busy Wine server reports a loopback connect
  // long after it is complete, so a wait that ends without the event, at
  // the deadline too, asks the socket itself whether it has a peer.
  Error WaitConnected(const ContextPtr& ctx, std::optional<Clock::time_point> limit) {
    for (;;) {
      WSANETWORKEVENTS ne{};
      if (Error err = sock_.Wait(ctx, limit, &ne)) {
        const bool out_of_time = err.Is(ErrIoTimeout) || err.Is(ErrDeadlineExceeded);
        return out_of_time && HasPeer() ? Error() : err;
      }
      if (ne.lNetworkEvents & FD_CONNECT) {
        int err = ne.iErrorCode[FD_CONNECT_BIT];
        if (err != 0) return SocketError("connect", err);
        return Error();
      }
      if (ne.lNetworkEvents & FD_CLOSE) {
        int err = ne.iErrorCode[FD_CLOSE_BIT];
        return SocketError("connect", err != 0 ? err : WSAECONNRESET);
      }
      if (HasPeer()) return Error();
    }
  }

 private:
  // A socket still connecting, or whose connect failed, has none.
  bool HasPeer() {
    sockaddr_storage peer{};
    int len = sizeof peer;
    return getpeername(sock_.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }
};

// Sockets made here are never handed to child processes.
Result<SOCKET> NewSocket(int family) {
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  if (s == INVALID_SOCKET) return SocketError("socket", WSAGetLastError());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

class WinListener final : public detail::SocketListener<Socket> {
 public:
  WinListener(SOCKET s, std::shared_ptr<Waker> waker, std::string address, uint16_t port)
      : SocketListener(std::move(address), port, s, std::move(waker)) {}

  Error Init() { return sock_.Init(); }

  Result<std::unique_ptr<Conn>> Accept(const ContextPtr& ctx) override {
    std::unique_ptr<Conn> accepted;
    KORVEX_TRY(detail::RepeatUntilDone(
        ctx, sock_.closed(), false, "accept",
        [&]() -> Result<detail::TryOutcome> {
          sockaddr_storage peer{};
          int len = sizeof peer;
          SOCKET s = accept(sock_.get(), reinterpret_cast<sockaddr*>(&peer), &len);
          if (s == INVALID_SOCKET) {
            int err = WSAGetLastError();
            if (err == WSAECONNRESET) return detail::TryOutcome::kAgain;
            return RetryAfter("accept", err);
          }
          SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
          auto waker = std::make_shared<Waker>();
          if (!waker->ok()) {
            int err = WSAGetLastError();
            closesocket(s);
            return SocketError("accept: WSACreateEvent", err);
          }
          auto conn = std::make_unique<WinConn>(s, std::move(waker), detail::FormatAddress(peer));
          conn->SetLocalAddress(LocalAddressOf(s));
          // The accepted socket shares the listener's event selection until
          // it gets its own.
          if (Error err = conn->Init()) return Error::Wrap("accept", err);
          accepted = std::move(conn);
          return detail::TryOutcome::kDone;
        },
        [&] { return sock_.Wait(ctx, std::nullopt, nullptr); }));
    return accepted;
  }
};

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const ContextPtr& ctx, std::string_view address, Clock::duration timeout) {
  const std::string step = "dial tcp " + std::string(address);
  if (Error err = StartWinsock()) return Error::Wrap(step, err);
  detail::SockAddr sa;
  if (Error err = detail::ResolveNumeric(address, false, &sa)) return Error::Wrap(step, err);
  if (Error err = ctx->Err()) return Error::Wrap(step, err);
  std::optional<Clock::time_point> limit = detail::StepLimit(timeout);

  auto waker = std::make_shared<Waker>();
  if (!waker->ok()) return SocketError(step + ": WSACreateEvent", WSAGetLastError());
  auto s = NewSocket(sa.family);
  if (!s.ok()) return Error::Wrap(step, s.error());
  auto conn = std::make_unique<WinConn>(*s, waker, std::string(address));
  if (Error err = conn->Init()) return Error::Wrap(step, err);
  if (connect(*s, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return SocketError(step + ": connect", err);
    if (Error werr = conn->WaitConnected(ctx, limit)) return Error::Wrap(step, werr);
  }
  BOOL one = TRUE;
  setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  conn->SetLocalAddress(LocalAddressOf(*s));
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  const std::string step = "listen tcp " + std::string(address);
  if (Error err = StartWinsock()) return Error::Wrap(step, err);
  detail::SockAddr sa;
  if (Error err = detail::ResolveNumeric(address, true, &sa)) return Error::Wrap(step, err);
  auto waker = std::make_shared<Waker>();
  if (!waker->ok()) return SocketError(step + ": WSACreateEvent", WSAGetLastError());
  auto s = NewSocket(sa.family);
  if (!s.ok()) return Error::Wrap(step, s.error());
  BOOL exclusive = TRUE;
  setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(*s, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0 || listen(*s, 64) != 0) {
    int err = WSAGetLastError();
    closesocket(*s);
    return SocketError(step, err);
  }
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (getsockname(*s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = WSAGetLastError();
    closesocket(*s);
    return SocketError(step + ": getsockname", err);
  }
  auto listener =
      std::make_unique<WinListener>(*s, std::move(waker), detail::FormatAddress(bound), detail::PortOf(bound));
  if (Error err = listener->Init()) return Error::Wrap(step, err);
  return std::unique_ptr<Listener>(std::move(listener));
}

}  // namespace korvex::platform
