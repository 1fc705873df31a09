// A small HTTP/1.1 server on a loopback port for tests: each request is
// handed to a function that returns the raw response bytes, so tests can
// answer malformed, redirecting, oversized or never-ending responses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "httpclient/client.h"
#include "platform/socket.h"

namespace korvex::httpclient {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
  std::string head;  // request line and headers as received
  int connection = 0;  // 1 for the first accepted connection, and so on

  std::optional<std::string> HeaderValue(std::string_view name) const;
};

class TestServer {
 public:
  // Returns the bytes to send back. An empty answer closes the connection
  // without one. The context ends when the server stops, so a handler may
  // wait on it to simulate a server that never answers. The connection is
  // kept for further requests unless the answer has "Connection: close".
  using Handler = std::function<std::string(const ContextPtr& stop, const ReceivedRequest& request)>;

  static Result<std::unique_ptr<TestServer>> Start(Handler handler, const std::string& address = "127.0.0.1:0");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string Address() const { return listener_->Address(); }
  std::string BaseURL() const { return "http://" + Address(); }
  uint16_t Port() const { return listener_->Port(); }
  int Connections() const { return connections_.load(); }
  std::vector<ReceivedRequest> Requests() const;
  // Stops accepting and closes every open connection.
  void Stop();

  // A complete response with a Content-Length.
  static std::string Respond(int status, const std::string& body, const std::vector<Header>& headers = {});

 private:
  TestServer(Handler handler, std::unique_ptr<platform::Listener> listener);
  void AcceptLoop();
  void Serve(std::shared_ptr<platform::Conn> conn, int number);

  Handler handler_;
  std::unique_ptr<platform::Listener> listener_;
  ContextPtr stop_ctx_;
  CancelFunc stop_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::shared_ptr<platform::Conn>> open_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  bool stopped_ = false;
};

}  // namespace korvex::httpclient
