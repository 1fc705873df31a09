// Shared by the socket backends: the waiting and retrying around their
// non-blocking OS calls, and what a connection and a listener keep beside
// their socket. Only the OS calls themselves differ per platform; the order
// of the checks, the limits and the retries are the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/socket.h"

namespace korvex::platform::detail {

// When a step given `timeout` must end; none when it is not positive.
std::optional<Clock::time_point> StepLimit(Clock::duration timeout);

// Blocks once in the OS for at most timeout_ms (-1: no limit); true when
// the socket is ready, false to check and wait again.
using WaitOnce = std::function<Result<bool>(int timeout_ms)>;

// Waits until wait_once reports the socket ready. Before every wait:
// ErrConnClosed once closed is set, the context's error once it was
// cancelled; once limit (or the context's deadline, if earlier) has passed,
// one more look without waiting, then ErrIoTimeout (the context's error when
// it has ended). wake runs on the context's cancellation and must make the
// OS wait return. A socket closed while it became ready is ErrConnClosed too.
Error WaitReady(const ContextPtr& ctx, std::optional<Clock::time_point> limit, const std::atomic<bool>& closed,
                std::function<void()> wake, const WaitOnce& wait_once);

// What one non-blocking try of a socket call came to.
enum class TryOutcome {
  kDone,        // finished (well or badly: the try keeps its own result)
  kAgain,       // interrupted: try again at once
  kWouldBlock,  // try again once the socket is ready
};

// Repeats try_once until it is done. Before every try: ErrConnClosed once
// closed is set and, with check_context, the context's error once it has
// ended. A failed wait is wrapped in step; a failed try is returned as is.
Error RepeatUntilDone(const ContextPtr& ctx, const std::atomic<bool>& closed, bool check_context, std::string_view step,
                      const std::function<Result<TryOutcome>()>& try_once, const std::function<Error()>& wait);

// A connection over a backend's Socket (anything with Close()), the
// address it was dialled at or accepted from, and its own end's address.
template <class Socket>
class SocketConn : public Conn {
 public:
  void Close() override { sock_.Close(); }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }
  void SetLocalAddress(std::string local) { local_ = std::move(local); }

 protected:
  template <class... SocketArgs>
  explicit SocketConn(std::string remote, SocketArgs&&... args)
      : sock_(std::forward<SocketArgs>(args)...), remote_(std::move(remote)) {}

  Socket sock_;
  std::string remote_;
  std::string local_;
};

// A listener over a backend's Socket and the address it is bound to.
template <class Socket>
class SocketListener : public Listener {
 public:
  void Close() override { sock_.Close(); }
  std::string Address() const override { return address_; }
  uint16_t Port() const override { return port_; }

 protected:
  template <class... SocketArgs>
  SocketListener(std::string address, uint16_t port, SocketArgs&&... args)
      : sock_(std::forward<SocketArgs>(args)...), address_(std::move(address)), port_(port) {}

  Socket sock_;

 private:
  std::string address_;
  uint16_t port_;
};

}  // namespace korvex::platform::detail
