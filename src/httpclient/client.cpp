/*
 * Sends one HTTP/1.1 request per call and reads back one response, either on a fresh connection
 * per request (PlainClient) or on one kept connection shared under a mutex (Connection).
 * ResolveTarget checks the URL and derives the dial address. RoundTrip then applies the optional
 * overall time-out and, after the exchange, decides whether the connection state is kept or
 * dropped. Exchange validates headers, dials when no connection is open, writes the request
 * through Beast via StreamAdaptor and parses the answer with ResponseReader. Connection::State
 * holds the socket and the bytes read past the last response. Failures come back as Error values,
 * and body failures are tagged with the status of their head.
 */
#include "httpclient/client.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <utility>

#include "base/secret_bytes.h"
#include "httpclient/response_reader.h"
#include "httpclient/token_char.h"
#include "httpclient/url.h"

namespace korvex::httpclient {

const Error ErrBodyTooLarge = Error::New("http: response body too large");
const Error ErrWrongAuthority = Error::New("http: request for another host on a pinned connection");
const Error ErrInvalidHeader = Error::New("http: invalid header field");

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

using namespace std::chrono_literals;

// Go's bound on informational answers before the real one.
constexpr int kMaxInterimResponses = 5;

// Beast's synchronous write-stream concept over a platform connection
// (requests are written by Beast, responses read by ResponseReader). OS
// failures are kept as Error values; Beast only sees a generic code.
class StreamAdaptor {
 public:
  // Holds references to the connection and to the caller's context pointer, so the adaptor must
  // not outlive the objects it was built from.
  StreamAdaptor(platform::Conn& conn, const ContextPtr& ctx) : conn_(conn), ctx_(ctx) {}

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    // Each call writes only the first non-empty buffer and returns its count; http::write keeps
    // calling write_some until every byte is out. With buffers of 0, 10 and 5 bytes, the empty one
    // is skipped and at most 10 bytes go out in this call.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Write(ctx_, b.data(), b.size());
      if (!n.ok()) {
        Fail(n.error(), ec);
        return 0;
      }
      return *n;
    }
    // All buffers are empty: nothing is written, and zero is returned with no error.
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    // Throwing overload required by Beast's stream concept; the exception lands in Exchange's
    // catch blocks.
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The connection's own failure, when there was one.
  const Error& failure() const { return failure_; }

 private:
  void Fail(const Error& err, beast::error_code& ec) {
    // Only the first OS error is kept as the cause. The generic code just makes Beast stop.
    if (!failure_) failure_ = err;
    ec = net::error::connection_aborted;
  }

  platform::Conn& conn_;
  const ContextPtr& ctx_;
  Error failure_;
};

// Request heads may carry credentials ("Authorization"): their storage is
// overwritten with zeros before it is released.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    // Zeroes all n * sizeof(T) bytes before the memory goes back, so header text such as
    // credentials does not linger in freed storage.
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    // The allocator has no state, so any instance may free memory from any other; equality must
    // therefore always hold.
    return true;
  }
};
using RequestFields = http::basic_fields<ZeroingAllocator<char>>;

// Go's rules for outgoing headers: the name an RFC 7230 token, the value
// free of control characters except HTAB. The text never holds the value.
Error CheckHeader(const Header& h) {
  // An empty name fails at once. A name such as "Bad Name" fails because a space is not a token
  // character.
  bool ok = !h.name.empty();
  for (unsigned char c : h.name) ok = ok && TokenChar(c);
  for (unsigned char c : h.value) ok = ok && !((c < 0x20 && c != '\t') || c == 0x7f);
  if (ok) return Error();
  // Only the sentinel is returned, with neither name nor value, so a rejected credential never
  // reaches an error message.
  return ErrInvalidHeader;
}

// A body that was not read, with the status of its head.
Error BodyNotRead(int status, const Error& cause) {
  // The cause stays attached, which lets callers still match ErrBodyTooLarge or ErrUnexpectedEOF
  // with Is while reading the status from the payload.
  return Error::WithPayload(BodyFailure{status}, cause.Message(), cause);
}

// What one request needs to know about its URL.
struct Target {
  URL url;
  std::string dial_address;  // "host:port", port 80 when the URL names none
};

Result<Target> ResolveTarget(const std::string& raw) {
  auto parsed = ParseURL(raw);
  if (!parsed.ok()) return parsed.error();
  Target t{std::move(parsed).value(), ""};
  if (t.url.scheme != "http") return Error::New("unsupported protocol scheme \"" + t.url.scheme + "\"");
  if (t.url.host.empty()) return Error::New("no host in request URL");
  if (t.url.has_user_info) return Error::New("user information in request URL is not supported");
  // url.host already carries the port when the URL names one, so it is dialled as is. Otherwise
  // ":80" is appended, and a trailing bare colon is trimmed first, so "h:" becomes "h:80" rather
  // than "h::80".
  std::string port = t.url.Port();
  if (port.empty()) {
    std::string host = t.url.host;
    if (!host.empty() && host.back() == ':') host.pop_back();
    t.dial_address = host + ":80";
  } else {
    t.dial_address = t.url.host;
  }
  return t;
}

}  // namespace

// One live connection and the bytes read past the last response.
struct Connection::State {
  std::unique_ptr<platform::Conn> conn;
  std::string buffer;
  // Stamped after each kept exchange; Connection::Do compares it with idle_timeout before reusing
  // the socket.
  Clock::time_point idle_since{};

  void Drop() {
    if (conn) conn->Close();
    conn.reset();
    // Clearing the buffer keeps stale bytes from the old socket from being read as the start of
    // the next connection's response.
    buffer.clear();
  }
};

namespace {

// A zero connect time-out leaves the dial bounded only by the context.
Dialer DefaultDialer(const Options& options) { return options.dialer ? options.dialer : TCPDialer(Clock::duration{}); }

// Sends the request over state.conn (dialling first when there is none) and
// reads the answer. *reusable says whether the connection may carry another.
Result<Response> Exchange(const ContextPtr& ctx, Connection::State& state, const Request& request,
                          const Target& target, const Options& options, bool* reusable) {
  *reusable = false;
  // Headers are checked before dialling, so an invalid header never opens a connection.
  for (const auto& h : request.headers) KORVEX_TRY(CheckHeader(h));
  // A positive per-request bound wins: a request bound of 99 with a client bound of 1000 gives 99,
  // and 0 gives 1000.
  const size_t body_limit = request.max_body_bytes > 0 ? request.max_body_bytes : options.max_body_bytes;
  if (!state.conn) {
    auto conn = DefaultDialer(options)(ctx, "tcp", target.dial_address);
    if (!conn.ok()) return conn.error();
    state.conn = std::move(conn).value();
    state.buffer.clear();
  }
  StreamAdaptor stream(*state.conn, ctx);
  try {
    http::request<http::string_body, RequestFields> req;
    // Methods Beast does not know are sent verbatim through method_string.
    http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) {
      req.method_string(request.method);
    } else {
      req.method(verb);
    }
    req.target(target.url.RequestTarget());
    req.version(11);
    req.set(http::field::host, target.url.host);
    // insert rather than set, so repeated header names are all sent.
    for (const auto& h : request.headers) req.insert(h.name, h.value);
    req.body() = request.body;
    // Sets Content-Length from the body: "payload" gives 7.
    req.prepare_payload();

    beast::error_code ec;
    http::write(stream, req, ec);
    if (ec) {
      // The connection's own error, such as an expired context, is preferred over Beast's generic
      // connection_aborted.
      if (stream.failure()) return stream.failure();
      return Error::New("http: write request: " + ec.message());
    }

    ResponseReader reader(
        [&](char* buf, std::size_t n) -> Result<std::size_t> {
          return state.conn->Read(ctx, buf, n);
        },
        state.buffer);
    // An interim head while interim is 0 to 4 is skipped; a sixth one fails. A 101 is treated as
    // the final answer.
    for (int interim = 0;; ++interim) {
      Result<ResponseHead> head = reader.ReadHead(options.max_header_bytes);
      if (!head.ok()) return head.error();
      // Interim answers (100 Continue and the like) precede the real one.
      if (head->status >= 100 && head->status < 200 && head->status != 101) {
        if (interim >= kMaxInterimResponses) return Error::New("http: too many interim responses");
        continue;
      }
      bool keep = false;
      // For HEAD no body is read. The reader reports through keep whether the connection may carry
      // another request.
      Result<std::string> body = reader.ReadBody(*head, verb == http::verb::head, body_limit, &keep);
      if (!body.ok()) return BodyNotRead(head->status, body.error());
      Response resp;
      resp.status = head->status;
      resp.reason = std::move(head->reason);
      resp.headers = std::move(head->headers);
      resp.body = std::move(body).value();
      *reusable = keep && resp.status != 101;
      return resp;
    }
  } catch (const std::exception& e) {
    if (stream.failure()) return stream.failure();
    return Error::New(std::string("http: ") + e.what());
  } catch (...) {
    return Error::New("http: unexpected failure");
  }
}

Result<Response> RoundTrip(const ContextPtr& ctx, Connection::State& state, const Request& request,
                           const Target& target, const Options& options, bool keep) {
  ContextPtr run = ctx;
  CancelFunc cancel;
  // A positive timeout derives a context with a deadline; otherwise the caller's context is used
  // unchanged.
  if (options.timeout > Clock::duration::zero()) std::tie(run, cancel) = WithTimeout(ctx, options.timeout);
  // The guard cancels the derived context on every return path, releasing its timer.
  struct Release {
    CancelFunc& cancel;
    ~Release() {
      if (cancel) cancel();
    }
  } release{cancel};

  bool reusable = false;
  auto resp = Exchange(run, state, request, target, options, &reusable);
  // The connection is dropped on any failure, whenever the caller does not keep connections
  // (PlainClient), or when the reader or status forbids reuse.
  if (!resp.ok() || !keep || !reusable) {
    state.Drop();
  } else {
    state.idle_since = Clock::now();
  }
  // Prefixes the method and URL, so the message shows which request failed.
  if (!resp.ok()) return Error::Wrap(request.method + " \"" + request.url + "\"", resp.error());
  return resp;
}

class PlainClient final : public Client {
 public:
  explicit PlainClient(Options options) : options_(std::move(options)) {}

  Result<Response> Do(const ContextPtr& ctx, const Request& request) override {
    auto target = ResolveTarget(request.url);
    if (!target.ok()) return Error::Wrap(request.method + " \"" + request.url + "\"", target.error());
    Connection::State state;
    // keep is false, so RoundTrip has already dropped this local state before it goes out of
    // scope.
    return RoundTrip(ctx, state, request, *target, options_, false);
  }

 private:
  Options options_;
};

}  // namespace

Dialer TCPDialer(Clock::duration connect_timeout) {
  return [connect_timeout](const ContextPtr& ctx, std::string_view network,
                           std::string_view address) -> Result<std::unique_ptr<platform::Conn>> {
    // Only "tcp" is accepted; any other network fails without dialling.
    if (network != "tcp") return Error::New("dial " + std::string(network) + ": unsupported network");
    return platform::DialTCP(ctx, address, connect_timeout);
  };
}

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  // Lowers ASCII letters only, so the match does not depend on the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
    if (same) return h.value;
  }
  return std::nullopt;
}

// Dispatches through the virtual Do, so fakes, PlainClient and Connection all serve Get.
Result<Response> Client::Get(const ContextPtr& ctx, std::string url, std::vector<Header> headers) {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

std::shared_ptr<Client> NewClient(Options options) { return std::make_shared<PlainClient>(std::move(options)); }

Connection::Connection(std::string authority, Options options)
    : authority_(std::move(authority)), options_(std::move(options)), state_(std::make_unique<State>()) {
  if (options_.idle_timeout <= Clock::duration::zero()) options_.idle_timeout = 5s;
}

// Closes any kept connection when the object goes away.
Connection::~Connection() { CloseIdle(); }

Result<Response> Connection::Do(const ContextPtr& ctx, const Request& request) {
  auto target = ResolveTarget(request.url);
  if (!target.ok()) return Error::Wrap(request.method + " \"" + request.url + "\"", target.error());
  if (target->url.host != authority_) return Error::Wrap(request.method + " \"" + request.url + "\"", ErrWrongAuthority);
  // The lock is held for the whole round trip, so requests on one Connection run one at a time.
  std::lock_guard<std::mutex> lk(mu_);
  // An idle period longer than the time-out drops the socket, so Exchange dials afresh.
  if (state_->conn && Clock::now() - state_->idle_since > options_.idle_timeout) state_->Drop();
  return RoundTrip(ctx, *state_, request, *target, options_, true);
}

void Connection::CloseIdle() {
  std::lock_guard<std::mutex> lk(mu_);
  state_->Drop();
}

}  // namespace korvex::httpclient
