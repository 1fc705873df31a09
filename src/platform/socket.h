// TCP stream sockets that the manager dials itself. Only numeric addresses
// are dialled (no name resolution): "127.0.0.1:19099" or "[::1]:19099".
// Every blocking step waits on the OS with the context's deadline and wakes
// at once when the context is cancelled. Sockets are never inherited by
// child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace korvex::platform {

// A step's own time limit ran out (the context's deadline reports
// ErrDeadlineExceeded instead).
extern const Error ErrIoTimeout;  // "i/o timeout"
// The connection was closed locally while a step used it, or before.
extern const Error ErrConnClosed;  // "use of closed network connection"

// A byte stream, used by one step at a time. Close may be called from any
// thread at any time: it wakes a waiting step, which then fails with
// ErrConnClosed.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes, waiting until at least one is there. 0 means the
  // peer closed its side.
  virtual Result<size_t> Read(const ContextPtr& ctx, void* buf, size_t n) = 0;
  // Writes up to n bytes, waiting until at least one is taken; returns how
  // many were taken.
  virtual Result<size_t> Write(const ContextPtr& ctx, const void* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  Error WriteAll(const ContextPtr& ctx, const void* buf, size_t n);
  virtual void Close() = 0;
  // "host:port" of the other end as it was dialled.
  virtual std::string RemoteAddress() const = 0;
  // "host:port" of this end as the system bound it ("" when it could not
  // be read).
  virtual std::string LocalAddress() const = 0;
};

// Splits "host:port" / "[v6]:port" into host (without brackets) and port
// text. Refuses a missing port, stray brackets and an unbracketed host with
// colons.
Error SplitHostPort(std::string_view address, std::string* host, std::string* port);

// Connects by TCP to a numeric address ("host:port"; IPv6 in brackets).
// The connect waits at most `timeout` (not positive: no own limit) and never
// past the context's deadline; cancelling the context aborts it.
Result<std::unique_ptr<Conn>> DialTCP(const ContextPtr& ctx, std::string_view address, Clock::duration timeout);

// A listening TCP socket on a loopback address, for tests: serves fake
// routers and HTTP peers.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection (context deadline and cancellation honoured).
  virtual Result<std::unique_ptr<Conn>> Accept(const ContextPtr& ctx) = 0;
  // Stops listening and wakes a waiting Accept.
  virtual void Close() = 0;
  // "127.0.0.1:PORT" or "[::1]:PORT".
  virtual std::string Address() const = 0;
  virtual uint16_t Port() const = 0;
};

// Listens on a numeric address; port 0 picks a free one.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

}  // namespace korvex::platform
