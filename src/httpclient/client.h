// HTTP/1.1 client over connections the manager dials itself. It never uses
// a proxy, never asks for compressed responses and never follows a
// redirect: a 3xx answer is handed back like any other. Every request runs
// under the caller's context (deadline and cancellation) and, when set, the
// client's own overall time-out; response bodies are bounded.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/socket.h"

namespace korvex::httpclient {

// More bytes of the response body were read than its bound (the body is
// not kept).
extern const Error ErrBodyTooLarge;  // "http: response body too large"
// A response whose head arrived but whose body was not read whole, because
// it is too large (ErrBodyTooLarge) or the read failed (the connection's
// error, an early end of the stream, a malformed chunk): the error carries
// this payload with the status of the head.
struct BodyFailure {
  int status = 0;
};
// A header name that is not an HTTP token, or a value holding a control
// character other than HTAB (CR and LF above all): nothing is sent.
extern const Error ErrInvalidHeader;  // "http: invalid header field"
// A Connection was asked for an authority other than its own.
extern const Error ErrWrongAuthority;  // "http: request for another host on a pinned connection"

// Opens a connection for network "tcp" and an address "host:port".
using Dialer = std::function<Result<std::unique_ptr<platform::Conn>>(const ContextPtr& ctx, std::string_view network,
                                                                      std::string_view address)>;

// A plain TCP dialer (numeric addresses only) whose connect waits at most
// connect_timeout (not positive: only the context bounds it).
Dialer TCPDialer(Clock::duration connect_timeout);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: "http://host:port/path?query"
  std::vector<Header> headers;
  std::string body;  // sent with a Content-Length when non-empty
  // Largest response body kept for this request; 0: the client's bound.
  size_t max_body_bytes = 0;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // in the order received
  std::string body;

  // The first value of a header, matched without regard to case.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

struct Options {
  // Overall bound of one request, dial included; not positive: none.
  Clock::duration timeout{};
  // Largest body kept; one byte more read fails with ErrBodyTooLarge.
  size_t max_body_bytes = 65536;
  // Largest response head (status line and headers).
  size_t max_header_bytes = 65536;
  // How connections are opened; absent: TCPDialer without own time-out.
  Dialer dialer;
  // Connection only: a kept connection idle longer than this is closed
  // before the next request; not positive: 5 seconds.
  Clock::duration idle_timeout{};
};

// What callers send through; tests replace it with fakes.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> Do(const ContextPtr& ctx, const Request& request) = 0;
  Result<Response> Get(const ContextPtr& ctx, std::string url, std::vector<Header> headers = {});
};

// Dials a new connection for every request and closes it afterwards.
std::shared_ptr<Client> NewClient(Options options);

// At most one connection, to one authority, used by one request at a time
// and kept open between requests while the server allows it (HTTP/1.1
// keep-alive) and for at most the idle time-out. Whether a lost connection
// may be dialled again is the dialer's decision.
class Connection final : public Client {
 public:
  Connection(std::string authority, Options options);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Requests for another authority fail with ErrWrongAuthority.
  Result<Response> Do(const ContextPtr& ctx, const Request& request) override;
  // Closes a kept connection (the next request dials again).
  void CloseIdle();

  struct State;

 private:
  std::string authority_;
  Options options_;
  std::mutex mu_;
  std::unique_ptr<State> state_;
};

}  // namespace korvex::httpclient
