/*
 * Portable half of the TCP layer: address parsing and formatting, and the wait and retry loops
 * around each backend's non-blocking calls. SplitHostPort feeds ParseSocketAddress, which feeds
 * ResolveSocketAddress, whose fill callback does the OS conversion. A backend step runs its try
 * inside RepeatUntilDone with a wait built from StepLimit and WaitReady, so close, cancellation
 * and time limits are checked in one order on every platform.
 */
#include "platform/socket.h"

#include <climits>

#include "platform/socket_address.h"
#include "platform/socket_backend.h"

namespace korvex::platform {

const Error ErrIoTimeout = Error::New("i/o timeout");
const Error ErrConnClosed = Error::New("use of closed network connection");

// Write waits until at least one byte is taken, so each round advances p. A zero n returns success
// without any call, and the first failed Write ends the loop.
Error Conn::WriteAll(const ContextPtr& ctx, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    auto wrote = Write(ctx, p, n);
    if (!wrote.ok()) return wrote.error();
    p += *wrote;
    n -= *wrote;
  }
  return Error();
}

Error SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon separates the port, so in "[::1]:19099" it sits at index 5 and the host's own
  // colons are ignored; a bracketed host must then close right before it.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // Something between "]" and the port colon, or a colon inside.
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = address.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
  }
  // Digits are not checked here: "host:" gives an empty port and ":80" an empty host, and both are
  // accepted.
  std::string_view p = address.substr(colon + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  *host = std::string(h);
  *port = std::string(p);
  return Error();
}

}  // namespace korvex::platform

namespace korvex::platform::detail {

Error ParseSocketAddress(std::string_view address, bool allow_zero, std::string* host, uint16_t* port) {
  std::string p;
  if (Error err = SplitHostPort(address, host, &p)) return err;
  uint32_t value = 0;
  // At most five digits keeps value below 100000, so it cannot overflow. "70000" passes this check
  // and then fails the 65535 test; an empty port fails at once.
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value > 65535 || (value == 0 && !allow_zero)) {
    return Error::New("address " + std::string(address) + ": invalid port");
  }
  *port = static_cast<uint16_t>(value);
  return Error();
}

Error ResolveSocketAddress(std::string_view address, bool allow_zero, const FillSocketAddress& fill) {
  std::string host;
  uint16_t port = 0;
  if (Error err = ParseSocketAddress(address, allow_zero, &host, &port)) return err;
  // IPv6 is tried only when fill refused the host as IPv4.
  if (fill(IpFamily::kV4, host, port) || fill(IpFamily::kV6, host, port)) return Error();
  return Error::New("address " + std::string(address) + ": host is not a numeric IP address");
}

std::string FormatSocketAddress(IpFamily family, std::string_view ip, uint16_t port) {
  if (family == IpFamily::kV4) return std::string(ip) + ":" + std::to_string(port);
  return "[" + std::string(ip) + "]:" + std::to_string(port);
}

std::optional<Clock::time_point> StepLimit(Clock::duration timeout) {
  if (timeout > Clock::duration::zero()) return Clock::now() + timeout;
  return std::nullopt;
}

Error WaitReady(const ContextPtr& ctx, std::optional<Clock::time_point> limit, const std::atomic<bool>& closed,
                std::function<void()> wake, const WaitOnce& wait_once) {
  // The Remove guard takes the callback off again on every return, so a later cancellation does
  // not run wake for a step that has ended.
  unsigned long id = ctx->AddCancelCallback(std::move(wake));
  struct Remove {
    const ContextPtr& ctx;
    unsigned long id;
    ~Remove() {
      if (id != 0) ctx->RemoveCancelCallback(id);
    }
  } remove{ctx, id};
  for (;;) {
    if (closed.load()) return ErrConnClosed;
    Error ended = ctx->Err();
    // An ended deadline is not returned here. It only marks the step out of time, so one last look
    // can still find the socket ready.
    if (ended && !ended.Is(ErrDeadlineExceeded)) return ended;
    std::optional<Clock::time_point> until = limit;
    // The nearer of limit and deadline wins. With a limit 1.5 s away and a deadline 1 s away, the
    // wait is 1000 ms.
    if (auto d = ctx->Deadline(); d && (!until || *d < *until)) until = d;
    int timeout_ms = -1;
    bool out_of_time = static_cast<bool>(ended);
    if (until && !out_of_time) {
      auto left = *until - Clock::now();
      out_of_time = left <= Clock::duration::zero();
      // Rounding up keeps a 0.4 ms remainder from becoming a zero wait that would spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    if (out_of_time) {
      // A process kept off the processor past its time still looks once:
      // the socket may have been ready all along (a loopback connect is
      // complete at once), and a busy machine is no closed port.
      Result<bool> ready = wait_once(0);
      if (ready.ok() && *ready) return closed.load() ? ErrConnClosed : Error();
      // The context's error, whether its deadline or a cancellation that came meanwhile, is
      // returned in preference to ErrIoTimeout.
      if (Error err = ctx->Err()) return err;
      return ErrIoTimeout;
    }
    Result<bool> ready = wait_once(timeout_ms);
    if (!ready.ok()) return ready.error();
    if (*ready) return closed.load() ? ErrConnClosed : Error();
  }
}

Error RepeatUntilDone(const ContextPtr& ctx, const std::atomic<bool>& closed, bool check_context, std::string_view step,
                      const std::function<Result<TryOutcome>()>& try_once, const std::function<Error()>& wait) {
  for (;;) {
    if (closed.load()) return ErrConnClosed;
    // Without check_context, only the closed flag is checked before a try, so a try can still run
    // after the context has ended.
    if (check_context) {
      if (Error err = ctx->Err()) return err;
    }
    Result<TryOutcome> outcome = try_once();
    if (!outcome.ok()) return outcome.error();
    switch (*outcome) {
      case TryOutcome::kDone:
        return Error();
      case TryOutcome::kAgain:
        break;
      case TryOutcome::kWouldBlock:
        if (Error err = wait()) return Error::Wrap(step, err);
        break;
    }
  }
}

}  // namespace korvex::platform::detail
