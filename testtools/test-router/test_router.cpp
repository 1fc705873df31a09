// A stand-in for the router sidecar. It takes the router's flags, serves
// "/version", "/health", "/v1/models" and "/v1/usage" on the listen address
// and behaves as its environment says: TEST_ROUTER_<NAME> variables, or
// "name=value" lines of the file named by TEST_ROUTER_SCRIPT (the file wins).
// The names never start with KORVEX_, so they survive the desktop child's
// environment filter.
//
//   record=PATH           write {"pid","args","env"} as JSON to PATH at start
//   health=ok|degraded|X  "/health" status (upstream "ok" only when ok)
//   version=V deployment=D protocol=P   "/version" fields
//   pid_offset=N          report own PID + N (a wrong PID)
//   lie_from=K            pid_offset, deployment and version_status apply
//                         from the K-th "/version" request on (default 1:
//                         to all of them)
//   version_body=JSON     the "/version" body as given
//   version_close=1       close the connection after answering "/version"
//   location=URL          a Location header on every 3xx answer
//   reload=1              re-read the script before every answer
// "/v1/chat/completions" and "/v1/messages" answer one streamed completion
// or message "ok" (a request's body is read and dropped).
// Every accepted connection is logged with its number, every request with
// its connection, request line and header names.
//   log_auth=1            also log each request's Authorization value
//   quiet=1               write nothing of its own to the log: the manager's
//                         copy of its output is then the file's one writer
//                         (Wine loses lines that two processes append)
//   version_status=N health_status=N models_status=N usage_status=N
//   models_body=JSON usage_body=JSON    bodies of the two API endpoints
//   pad=N                 N blanks after every body
//   no_reason=1           status lines without a reason phrase
//   lf_heads=1            head lines end with a bare LF
//   api_length=N          "/v1/..." answers declare N body bytes, send
//                         what they have and close
//   delay_ms=N            wait before every answer (slow)
//   version_delay_ms=N    wait N ms more before every "/version" answer
//   startup_delay_ms=N    wait before listening
//   reuse_port=1          let other sockets listen on the same port and
//                         share its connections (SO_REUSEPORT; on Windows
//                         a socket without exclusive use)
//   silent=1              read requests and never answer
//   close=1               close the connection after every answer
//   exit_code=N           exit at once with N, after record and output
//   exit_after_ms=N       exit (with exit_code or 0) after N ms of serving
//   exit_when=PATH        exit (with exit_code or 0) once PATH exists: a crash on request
//   ignore_interrupt=1    log interrupts and keep running (the grandchild
//                         ignores them)
//   grandchild=PATH       start a sleeping copy of itself that writes its PID to PATH
//   stdout=TEXT stderr=TEXT  written (with a line feed) at start, in that order
#include <utility>  // before asio: Boost 1.74 misses it under GCC 12

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::map<std::string, std::string> g_settings;
std::mutex g_settings_mu;
std::atomic<long> g_version_requests{0};
long Pid() { return static_cast<long>(korvex::platform::CurrentProcessId()); }
std::mutex g_log_mu;
// Opened for appending at the OS level: the manager appends the router's
// output to the same file, and a stream's seek-then-write could overwrite it.
std::optional<korvex::platform::File> g_log;

std::string Setting(const std::string& name, const std::string& fallback = "") {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  auto it = g_settings.find(name);
  return it == g_settings.end() ? fallback : it->second;
}
long SettingInt(const std::string& name, long fallback) {
  std::string v = Setting(name);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

void LoadSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_settings.clear();
  const std::string prefix = "TEST_ROUTER_";
  for (const std::string& entry : korvex::platform::Environ()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || entry.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    g_settings[name] = entry.substr(eq + 1);
  }
  auto found = g_settings.find("script");
  if (found == g_settings.end() || found->second.empty()) return;
  std::string script = found->second;
  std::ifstream in(std::filesystem::u8path(script));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    g_settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

void Log(const std::string& line) {
  if (Setting("quiet") == "1") return;
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log) (void)g_log->WriteAll("test-router: " + line + "\n");
}

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Go's flag package: -name, --name, -name=value, -name value (not for
// booleans); parsing stops at "--" or the first non-flag argument.
struct Flags {
  std::map<std::string, std::string> values{{"listen", "127.0.0.1:19099"}, {"log", ""},
                                            {"tls-min", ""}, {"timeout", ""}, {"debug", "false"}};
};

bool ParseFlags(int argc, char** argv, Flags& flags, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name.empty() || name[0] == '-' || flags.values.count(name) == 0) {
      err = "flag provided but not defined: -" + name;
      return false;
    }
    if (name == "debug") {
      if (!has_value) value = "true";
      if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True") {
        value = "true";
      } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
                 value == "False") {
        value = "false";
      } else {
        err = "invalid boolean value \"" + value + "\" for -debug";
        return false;
      }
    } else if (!has_value) {
      if (i + 1 >= argc) {
        err = "flag needs an argument: -" + name;
        return false;
      }
      value = argv[++i];
    }
    flags.values[name] = value;
  }
  return true;
}

void WriteRecord(const std::string& path, int argc, char** argv) {
  std::string json = "{\"pid\":" + std::to_string(Pid()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) json += (i > 1 ? "," : "") + JSONString(argv[i]);
  json += "],\"env\":[";
  bool first = true;
  for (const std::string& e : korvex::platform::Environ()) {
    json += (first ? "" : ",") + JSONString(e);
    first = false;
  }
  json += "]}\n";
  // Written beside and renamed, so a test never reads half a record.
  std::filesystem::path target = std::filesystem::u8path(path);
  std::filesystem::path temp = target;
  temp += ".tmp" + std::to_string(Pid());
  { std::ofstream(temp, std::ios::binary) << json; }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
}

void StartGrandchild(const std::string& self, const std::string& pid_file) {
  korvex::platform::SpawnOptions options;
  options.program = self;
  options.args = {self, "-test-router-sleeper", pid_file};
  auto child = korvex::platform::StartForTests(options);
  if (!child.ok()) {
    Log("grandchild failed: " + child.error().Message());
    return;
  }
  Log("grandchild pid=" + std::to_string(child.value()->pid()));
  child.value().release();  // kept running; never waited for
}

std::string Body(const std::string& path, const std::string& query, int& status) {
  status = 200;
  if (path == "/version") {
    bool lie = ++g_version_requests >= SettingInt("lie_from", 1);
    status = lie ? static_cast<int>(SettingInt("version_status", 200)) : 200;
    if (std::string body = Setting("version_body"); !body.empty()) return body;
    long pid = static_cast<long>(Pid()) + (lie ? SettingInt("pid_offset", 0) : 0);
    return "{\"version\":" + JSONString(Setting("version", "1.2.3-test")) + ",\"pid\":" + std::to_string(pid) +
           ",\"deployment_id\":" + JSONString(lie ? Setting("deployment", "velmorant-production") : "velmorant-production") +
           ",\"management_protocol_version\":" + JSONString(Setting("protocol", "4")) + "}";
  }
  if (path == "/health") {
    status = static_cast<int>(SettingInt("health_status", 200));
    std::string health = Setting("health", "ok");
    return "{\"status\":" + JSONString(health) + ",\"upstream\":" +
           JSONString(health == "ok" ? "ok" : "unavailable") + "}";
  }
  if (path == "/v1/models") {
    status = static_cast<int>(SettingInt("models_status", 200));
    return Setting("models_body",
                   "{\"object\":\"list\",\"data\":[{\"id\":\"test-model-a\",\"object\":\"model\"},"
                   "{\"id\":\"test-model-b\",\"object\":\"model\"}]}");
  }
  if (path == "/v1/usage") {
    status = static_cast<int>(SettingInt("usage_status", 200));
    std::string period = "7d";
    if (auto p = query.find("period="); p != std::string::npos) period = query.substr(p + 7, query.find('&', p) - p - 7);
    return Setting("usage_body", "{\"period\":" + JSONString(period) +
                                     ",\"as_of\":\"2026-03-01T10:00:00Z\",\"summary\":{\"requests\":0,"
                                     "\"prompt_tokens\":0,\"completion_tokens\":0,\"cost\":0},\"by_model\":[],"
                                     "\"quota\":null}");
  }
  if (path == "/v1/chat/completions") {
    const std::string chunk = R"({"id":"c","object":"chat.completion.chunk","created":0,"model":"m","choices":)";
    return "data: " + chunk + R"([{"index":0,"delta":{"role":"assistant","content":"ok"},"finish_reason":null}]})" +
           "\n\ndata: " + chunk + R"([{"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\ndata: [DONE]\n\n";
  }
  if (path == "/v1/messages") {
    auto event = [](const char* name, const std::string& data) {
      return std::string("event: ") + name + "\ndata: " + data + "\n\n";
    };
    return event("message_start", R"({"type":"message_start","message":{"id":"msg","type":"message",)"
                                   R"("role":"assistant","model":"m","content":[],"stop_reason":null,)"
                                   R"("stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})") +
           event("content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})") +
           event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn",)"
                                  R"("stop_sequence":null},"usage":{"output_tokens":1}})") +
           event("message_stop", R"({"type":"message_stop"})");
  }
  status = 404;
  return "{\"error\":\"not found\"}";
}

// Reads up to the end of a request head; the head's length, or 0 with ec
// set. It waits for readable data and then reads what is there: under Wine a
// blocking read that starts before the data arrives now and then stays
// asleep after it has come, until the peer gives up.
void ReadMore(tcp::socket& socket, asio::streambuf& buf, boost::system::error_code& ec) {
  socket.wait(tcp::socket::wait_read, ec);
  if (ec) return;
  socket.non_blocking(true, ec);
  std::size_t got = ec ? 0 : socket.read_some(buf.prepare(4096), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  boost::system::error_code mode;
  socket.non_blocking(false, mode);
  if (!ec) buf.commit(got);
}

std::size_t ReadHead(tcp::socket& socket, asio::streambuf& buf, boost::system::error_code& ec) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  for (;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    if (auto at = have.find(kEnd); at != std::string_view::npos) return at + kEnd.size();
    ReadMore(socket, buf, ec);
    if (ec) return 0;
  }
}

// Reads and drops a request body of the given length.
void DropBody(tcp::socket& socket, asio::streambuf& buf, std::size_t length, boost::system::error_code& ec) {
  while (buf.size() < length && !ec) ReadMore(socket, buf, ec);
  if (!ec) buf.consume(length);
}

void Serve(tcp::socket socket, long number) {
  boost::system::error_code ec;
  asio::streambuf buf;
  for (;;) {
    std::size_t n = ReadHead(socket, buf, ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    std::istringstream lines(head);
    std::string method, target, version, line;
    lines >> method >> target >> version;
    bool client_close = false;
    std::string names, auth;
    std::size_t body_length = 0;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string original = line;
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos) client_close = true;
      if (line.rfind("content-length:", 0) == 0) body_length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (line.rfind("authorization:", 0) == 0) {
        const std::size_t value = original.find_first_not_of(' ', 14);
        auth = value == std::string::npos ? "" : original.substr(value);
      }
      if (auto colon = line.find(':'); colon != std::string::npos) names += (names.empty() ? "" : ",") + line.substr(0, colon);
    }
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (Setting("reload") == "1") LoadSettings();
    Log("request conn=" + std::to_string(number) + " " + method + " " + target + " " + version + " headers=" + names +
        (Setting("log_auth") == "1" ? " auth=" + auth : ""));
    DropBody(socket, buf, body_length, ec);
    if (ec) return;
    if (Setting("silent") == "1") {
      std::this_thread::sleep_for(std::chrono::hours(24));
      return;
    }
    const long version_delay = path == "/version" ? SettingInt("version_delay_ms", 0) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(SettingInt("delay_ms", 0) + version_delay));
    int status = 200;
    std::string body = Body(path, query, status) + std::string(static_cast<size_t>(SettingInt("pad", 0)), ' ');
    bool close = client_close || Setting("close") == "1" || (path == "/version" && Setting("version_close") == "1");
    std::string location = status >= 300 && status < 400 ? Setting("location") : "";
    const bool streamed = path == "/v1/chat/completions" || path == "/v1/messages";
    std::string length = std::to_string(body.size());
    if (std::string declared = Setting("api_length"); !declared.empty() && path.rfind("/v1/", 0) == 0) {
      length = declared;
      close = true;
    }
    const std::string eol = Setting("lf_heads") == "1" ? "\n" : "\r\n";
    std::string reason = Setting("no_reason") == "1" ? "" : status == 200 ? " OK" : " Status";
    std::string response = "HTTP/1.1 " + std::to_string(status) + reason +
                           (location.empty() ? "" : eol + "Location: " + location) +
                           eol + "Content-Type: " + (streamed ? "text/event-stream" : "application/json") +
                           eol + "Content-Length: " + length +
                           (close ? eol + "Connection: close" : "") + eol + eol + body;
    asio::write(socket, asio::buffer(response), ec);
    if (ec || close) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "-test-router-sleeper") {
    LoadSettings();
    if (Setting("ignore_interrupt") == "1") std::signal(SIGINT, SIG_IGN);
    std::filesystem::path target = std::filesystem::u8path(argv[2]);
    std::filesystem::path temp = target;
    temp += ".tmp";
    { std::ofstream(temp) << Pid(); }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  LoadSettings();
  Flags flags;
  std::string err;
  if (!ParseFlags(argc, argv, flags, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  if (!flags.values["log"].empty()) {
    auto log = korvex::platform::File::Open(flags.values["log"], korvex::platform::Access::kAppend,
                                            korvex::platform::Disposition::kOpenOrCreate, 0600);
    if (log.ok()) g_log = std::move(*log);
  }
  // Signals are caught before the record or the grandchild's pid tells a
  // test that the router runs: an interrupt sent at once is then logged, not
  // taken as the default end of the router.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
  signals.add(SIGBREAK);
#endif
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec,
                                                                              int sig) {
    if (ec) return;
    Log("signal " + std::to_string(sig));
    if (Setting("ignore_interrupt") == "1") {
      signals.async_wait(on_signal);
      return;
    }
    Log("exiting on signal");
    std::fflush(nullptr);
    std::_Exit(0);
  };
  signals.async_wait(on_signal);
  if (std::string record = Setting("record"); !record.empty()) WriteRecord(record, argc, argv);
  if (std::string out = Setting("stdout"); !out.empty()) std::fprintf(stdout, "%s\n", out.c_str()), std::fflush(stdout);
  if (std::string out = Setting("stderr"); !out.empty()) std::fprintf(stderr, "%s\n", out.c_str()), std::fflush(stderr);
  Log("started pid=" + std::to_string(Pid()) + " listen=" + flags.values["listen"] + " tls-min=" +
      flags.values["tls-min"] + " timeout=" + flags.values["timeout"] + " debug=" + flags.values["debug"]);
  if (std::string code = Setting("exit_code");
      !code.empty() && Setting("exit_after_ms").empty() && Setting("exit_when").empty()) {
    Log("exiting at once with " + code);
    return std::atoi(code.c_str());
  }
  if (std::string pid_file = Setting("grandchild"); !pid_file.empty()) StartGrandchild(argv[0], pid_file);
  // A signal that came before this is delivered now.
  std::thread([&io] { io.run(); }).detach();

  if (long after = SettingInt("exit_after_ms", -1); after >= 0) {
    std::thread([after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      Log("exiting after delay");
      std::fflush(nullptr);
      std::_Exit(static_cast<int>(SettingInt("exit_code", 0)));
    }).detach();
  }
  if (std::string trigger = Setting("exit_when"); !trigger.empty()) {
    std::thread([trigger] {
      std::error_code ec;
      while (!std::filesystem::exists(std::filesystem::u8path(trigger), ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Log("exiting on request");
      std::fflush(nullptr);
      std::_Exit(static_cast<int>(SettingInt("exit_code", 0)));
    }).detach();
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(SettingInt("startup_delay_ms", 0)));
  std::string listen = flags.values["listen"];
  auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec || colon == std::string::npos) {
    Log("bad listen address " + listen);
    return 1;
  }
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(std::atoi(listen.c_str() + colon + 1)));
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR on Windows would let two listeners share the port.
  if (!ec && korvex::platform::kPosix) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && Setting("reuse_port") == "1") {
#ifdef SO_REUSEPORT
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#else
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Log("listen failed: " + ec.message());
    return 1;
  }
  Log("listening on " + listen);
  for (long number = 1;; ++number) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      --number;
      continue;
    }
    Log("connection " + std::to_string(number));
    std::thread(Serve, std::move(socket), number).detach();
  }
}
