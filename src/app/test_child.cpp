// A helper child for the tests of the child-process facility and of the
// manager binary: small behaviours selected by the first argument.
#include <memory>
#include <string>
#include <vector>

#include "app/flags.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  using namespace korvex;
  platform::PrepareStdio();
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  std::string mode = args.size() > 1 ? args[1] : "";
  platform::StdoutWriter out;
  if (mode == "echo") {  // copies standard input to standard output
    platform::StdinReader in;
    char buf[65536];
    for (;;) {
      Result<std::size_t> n = in.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (out.Write(std::string_view(buf, *n))) break;
    }
  } else if (mode == "args") {  // one argument per line, in brackets
    for (std::size_t i = 2; i < args.size(); ++i) (void)out.Write("[" + args[i] + "]\n");
  } else if (mode == "env" && args.size() > 2) {
    std::optional<std::string> v = platform::GetEnv(args[2]);
    (void)out.Write(v ? *v + "\n" : std::string("<unset>\n"));
  } else if (mode == "cwd") {
    Result<std::string> cwd = platform::AbsolutePath(".");
    (void)out.Write(cwd.ok() ? *cwd + "\n" : std::string("<error>\n"));
  } else if (mode == "stderr" && args.size() > 2) {
    (void)platform::StderrWriter().Write(args[2]);
  } else if (mode == "exit" && args.size() > 2) {
    Result<std::int64_t> code = app::ParseGoInt(args[2]);
    platform::ExitNow(code.ok() ? static_cast<int>(*code) : 99);
  } else if (mode == "pid") {
    (void)out.Write(std::to_string(platform::CurrentProcessId()) + "\n");
    platform::StdinReader in;
    char c;
    while (true) {
      Result<std::size_t> n = in.Read(&c, 1);
      if (!n.ok() || *n == 0) break;
    }
  } else if ((mode == "listen" || mode == "http") && args.size() > 2) {
    // A foreign program on a port: "listen" accepts and never answers;
    // "http" answers every request as a server of another deployment.
    auto listener = platform::ListenTCP(args[2]);
    if (!listener.ok()) platform::ExitNow(97);
    (void)out.Write("ready\n");
    std::vector<std::unique_ptr<platform::Conn>> held;
    for (;;) {
      auto conn = (*listener)->Accept(Background());
      if (!conn.ok()) break;
      if (mode == "listen") {
        held.push_back(std::move(*conn));
        continue;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        Result<std::size_t> n = (*conn)->Read(Background(), buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        request.append(buf, *n);
      }
      const std::string body = R"({"version":"9.9.9","pid":1,"deployment_id":"other","management_protocol_version":"4"})";
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)(*conn)->WriteAll(Background(), response.data(), response.size());
      (*conn)->Close();
    }
  } else {
    platform::ExitNow(98);
  }
  platform::ExitNow(0);
}
