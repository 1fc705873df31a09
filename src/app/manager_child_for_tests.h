// A manager (or helper) binary started as a child process on three pipes,
// as the desktop application and the CLI start it; for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ask_patiently_for_tests.h"
#include "platform/environment.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"

namespace korvex::app {

// A program built beside the tests; "" when KORVEX_TEST_BIN_DIR is unset.
inline std::string BinPath(const std::string& name) {
  std::string dir = platform::GetEnvOr("KORVEX_TEST_BIN_DIR");
  if (dir.empty()) return "";
  std::string p = dir + "/" + name + (platform::kWindows ? ".exe" : "");
  if (platform::kWindows && !p.empty() && p[0] == '/') {
    // Under Wine the variable holds the Linux path of the build.
    p = "Z:" + p;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

// The environment with `name` set to `value`, in place when present.
inline void SetIn(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  if (it == env.end()) {
    env.push_back(prefix + value);
  } else {
    *it = prefix + value;
  }
}

// One more sanitizer option after this process's own, which it overrides.
inline void AddSanitizerOption(std::vector<std::string>& env, const std::string& option) {
  const std::string asan = platform::GetEnvOr("ASAN_OPTIONS");
  SetIn(env, "ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") + option);
}

// The environment of a program into which `library` is preloaded (Linux).
inline void Preload(std::vector<std::string>& env, const std::string& library) {
  SetIn(env, "LD_PRELOAD", library);
  // The sanitizer runtime would refuse a library loaded before it.
  AddSanitizerOption(env, "verify_asan_link_order=0");
}

inline std::string ReadAll(platform::PipeEnd* pipe) {
  std::string out;
  char buf[65536];
  for (;;) {
    Result<std::size_t> n = pipe->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

struct Finished {
  int code = -100;
  std::string out, err;
};

class Child {
 public:
  // stdin_spec Closed() starts it as "<&-" would (Finish(false) then).
  static std::unique_ptr<Child> Start(const std::string& program, std::vector<std::string> args,
                                      std::optional<std::vector<std::string>> env = std::nullopt,
                                      platform::StdioSpec stdin_spec = platform::StdioSpec::Pipe()) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = {program};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.stdin_spec = stdin_spec;
    o.stdout_spec = platform::StdioSpec::Pipe();
    o.stderr_spec = platform::StdioSpec::Pipe();
    auto p = platform::StartForTests(o);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return nullptr;
    auto c = std::unique_ptr<Child>(new Child());
    c->proc = std::move(*p);
    return c;
  }
  void Send(std::string_view text) { (void)proc->stdin_pipe()->Write(text); }
  void CloseStdin() { proc->stdin_pipe()->Close(); }
  // Sends one request line (without its line feed) and returns the answer
  // line, without its line feed.
  std::string Exchange(std::string_view request) {
    Send(std::string(request) + "\n");
    std::string line = ReadLine();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // One request and its answer; a request that only reads is asked again
  // while it times out (ask_patiently_for_tests.h).
  std::string Ask(const std::string& method, const std::string& params = "{}", const std::string& id = "1") {
    return AskPatiently(method, [&] {
      return Exchange(R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}");
    });
  }
  // Reads standard output up to and including the next line feed.
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      Result<std::size_t> n = proc->stdout_pipe()->Read(&c, 1);
      if (!n.ok() || *n == 0) return line;
      line.push_back(c);
      if (c == '\n') return line;
    }
  }
  // Waits (bounded, so a hang fails instead of blocking the suite) and
  // collects what is left on both streams.
  Finished Finish(bool close_stdin = true) {
    if (close_stdin) CloseStdin();
    Finished f;
    std::string err;
    std::thread err_reader([&] { err = ReadAll(proc->stderr_pipe()); });
    f.out = ReadAll(proc->stdout_pipe());
    auto st = proc->Wait(std::chrono::seconds(60));
    if (!st.ok() || !*st) {
      (void)proc->Kill();
      (void)proc->Wait();
      ADD_FAILURE() << "child did not exit";
    } else {
      f.code = (*st)->code;
    }
    err_reader.join();
    f.err = err;
    return f;
  }
  std::unique_ptr<platform::Subprocess> proc;
};

}  // namespace korvex::app
