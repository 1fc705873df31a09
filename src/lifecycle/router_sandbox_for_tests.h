// The common ground of the tests that start the stand-in router: a scratch
// directory, the router built beside the test binary, a free loopback
// address and the script file the router reads its behaviour from.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "platform/boot_clock.h"
#include "platform/environment.h"
#include "platform/free_port_for_tests.h"
#include "platform/process.h"
#include "platform/target.h"
#include "process/process.h"

namespace korvex::lifecycle {

class RouterSandboxTest : public ::testing::Test {
 protected:
  static process::Identity Self() {
    auto id = process::Inspect(platform::CurrentProcessId());
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : process::Identity{};
  }

  // prefix names the scratch directory, for whoever finds one left behind.
  void OpenSandbox(std::string_view prefix) {
    namespace fs = std::filesystem;
    root_ = (fs::temp_directory_path() / (std::string(prefix) + std::to_string(std::random_device{}()))).string();
    fs::create_directories(root_);
    // The managers of the sandbox count creation instants from the boot start
    // kept in its desktop data folder; this test, which names processes to
    // them and writes their records, counts from the same one. Its own first
    // reading would differ from theirs after a step of the wall clock.
    ASSERT_FALSE(platform::UseBootClockFile(P("data/boot-clock.txt")));
    router_ = path::native::Join({path::native::Dir(Self().Executable),
                                  platform::kWindows ? "test-router.exe" : "test-router"});
    ASSERT_TRUE(fs::exists(router_)) << router_ << " (build the test-router target)";
    listen_ = platform::FreeLoopbackAddressForTests();
    ASSERT_FALSE(listen_.empty());
    script_ = P("router-script.txt");
    Script("");
    ASSERT_FALSE(platform::SetEnv("TEST_ROUTER_SCRIPT", script_));
  }

  void CloseSandbox() {
    (void)platform::UnsetEnv("TEST_ROUTER_SCRIPT");
    if (HasFailure()) PrintLogs();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // What the router and the managers logged, for the one who reads a failure
  // that happened only once: the end of every log file of the sandbox.
  void PrintLogs() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::u8path(root_), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      constexpr std::size_t kTail = 8192;
      if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
      std::cerr << "== " << it->path().string() << "\n" << text << "\n";
    }
  }

  // Whether no process has the PID (any other answer: it may still run).
  static bool ProcessGone(std::int64_t pid) {
    auto q = platform::ProcessQuery::Open(pid);
    return !q.ok() && q.error().Is(platform::ErrProcessNotFound);
  }
  // Whether it is gone within a bound that a loaded machine keeps.
  static bool GoneSoon(std::int64_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ProcessGone(pid) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ProcessGone(pid);
  }

  std::string P(std::string_view rel) const { return path::native::Join({root_, rel}); }
  void Script(const std::string& lines) {
    std::ofstream(std::filesystem::u8path(script_), std::ios::binary) << lines;
  }

  std::string root_, router_, listen_, script_;
};

}  // namespace korvex::lifecycle
