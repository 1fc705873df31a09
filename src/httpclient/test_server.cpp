/*
 * Runs a small HTTP/1.1 server for tests that records each request and sends back whatever raw
 * bytes a handler returns. Start opens the listener and starts an accept thread. Each accepted
 * connection gets its own thread running Serve, which parses requests off the socket, records them
 * and writes the handler's answer. The recorded requests, open connections, worker threads and the
 * stopped flag are shared under mu_. Cancelling the stop context ends blocking accepts, reads and
 * waiting handlers. The destructor stops the server, joins the accept thread, and only then joins
 * the connection threads.
 */
#include "httpclient/test_server.h"

#include <cstdlib>

namespace korvex::httpclient {
namespace {

// Compares names ignoring ASCII case only, so "content-length" equals "Content-Length". Bytes
// outside A–Z must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Unlisted codes get the generic phrase, so 418 yields the status line "HTTP/1.1 418 Status".
const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Returns the first header matching the name in any ASCII case. Later headers with the same name
// are never returned.
std::optional<std::string> ReceivedRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<std::unique_ptr<TestServer>> TestServer::Start(Handler handler, const std::string& address) {
  auto listener = platform::ListenTCP(address);
  if (!listener.ok()) return listener.error();
  std::unique_ptr<TestServer> server(new TestServer(std::move(handler), std::move(listener).value()));
  // The thread holds a raw pointer, which is valid because the destructor joins this thread before
  // the server is freed.
  server->accept_thread_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

TestServer::TestServer(Handler handler, std::unique_ptr<platform::Listener> listener)
    : handler_(std::move(handler)), listener_(std::move(listener)) {
  // stop_ctx_ is passed to Accept, Read, WriteAll and the handler, and stop_ cancels it for all of
  // them at once.
  std::tie(stop_ctx_, stop_) = WithCancel(Background());
}

TestServer::~TestServer() {
  Stop();
  // The accept thread is joined before threads_ is taken, so no new connection thread can be
  // appended after the swap.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The threads are joined outside the lock because each Serve thread takes mu_ to record
    // requests, and joining while holding mu_ could block forever.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TestServer::Stop() {
  std::vector<std::shared_ptr<platform::Conn>> open;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // AcceptLoop checks stopped_ under this same lock, so once it is set no connection can be
    // added to open_.
    stopped_ = true;
    open.swap(open_);
  }
  stop_();
  listener_->Close();
  // Closing each connection unblocks its Serve thread if that thread is waiting in Read.
  for (auto& c : open) c->Close();
}

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::string TestServer::Respond(int status, const std::string& body, const std::vector<Header>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
  bool has_type = false;
  for (const auto& h : headers) {
    out += h.name + ": " + h.value + "\r\n";
    if (SameName(h.name, "Content-Type")) has_type = true;
  }
  // application/json is added only when the caller gave no Content-Type in any case. For example,
  // Respond(404, "x") yields "HTTP/1.1 404 Not Found\r\nContent-Type:
  // application/json\r\nContent-Length: 1\r\n\r\nx".
  if (!has_type) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

void TestServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(stop_ctx_);
    // Accept fails once the listener is closed or the stop context is cancelled, and that ends the
    // loop.
    if (!conn.ok()) return;
    std::shared_ptr<platform::Conn> shared(std::move(conn).value());
    // The count is taken before the stopped check, so Connections() also counts a connection
    // accepted while Stop was running.
    int number = ++connections_;
    std::lock_guard<std::mutex> lk(mu_);
    // Stop ran after Accept returned, so this connection is dropped without being served.
    if (stopped_) return;
    open_.push_back(shared);
    // Each thread holds its own shared pointer, so the Conn stays alive while Serve runs even
    // after Stop empties open_.
    threads_.emplace_back([this, shared, number] { Serve(shared, number); });
  }
}

void TestServer::Serve(std::shared_ptr<platform::Conn> conn, int number) {
  std::string pending;
  char buf[4096];
  // Reads up to 4096 bytes into pending. It returns false on a read error, on cancellation, or
  // when the peer closes (0 bytes).
  auto fill = [&]() -> bool {
    auto n = conn->Read(stop_ctx_, buf, sizeof buf);
    if (!n.ok() || *n == 0) return false;
    pending.append(buf, *n);
    return true;
  };
  for (;;) {
    size_t end;
    // Bytes after the blank line stay in pending. They may be this request's body or the next
    // pipelined request.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        conn->Close();
        return;
      }
    }
    ReceivedRequest req;
    req.connection = number;
    // head keeps the CRLF that ends the last header so every header line has a terminator. For
    // "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", head is "GET /a HTTP/1.1\r\nHost: x\r\n", and the
    // erase removes all four blank-line bytes.
    req.head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    size_t line_end = req.head.find("\r\n");
    std::string line = req.head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < req.head.size()) {
      size_t e = req.head.find("\r\n", pos);
      std::string h = req.head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        // Leading spaces of a value are dropped, and lines without a colon are ignored.
        size_t v = h.find_first_not_of(' ', colon + 1);
        req.headers.push_back({h.substr(0, colon), v == std::string::npos ? "" : h.substr(v)});
      }
      pos = e + 2;
    }
    size_t length = 0;
    // Without Content-Length the body is empty. strtoul reads only the leading digits.
    if (auto cl = req.HeaderValue("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
    while (pending.size() < length) {
      if (!fill()) {
        conn->Close();
        return;
      }
    }
    req.body = pending.substr(0, length);
    pending.erase(0, length);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The request is recorded before the handler runs, so Requests() shows it even while the
      // handler is still waiting.
      requests_.push_back(req);
    }
    std::string answer = handler_(stop_ctx_, req);
    // An empty answer, or a write that reports an error, closes the connection without answering.
    if (answer.empty() || conn->WriteAll(stop_ctx_, answer.data(), answer.size())) {
      conn->Close();
      return;
    }
    // The text is searched for anywhere in the answer, the body included.
    if (answer.find("Connection: close") != std::string::npos) {
      conn->Close();
      return;
    }
  }
}

}  // namespace korvex::httpclient
