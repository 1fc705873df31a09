// Running a real coding agent against the stand-in router in the agent
// end-to-end tests: the program is started, and the router's log is read
// until the agent's model request shows there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "app/agent_e2e_for_tests.h"
#include "platform/subprocess.h"

namespace korvex::app {

// The log files below the folders, one after the other.
inline std::string LogsBelow(std::initializer_list<std::string> dirs) {
  std::string out;
  std::error_code ec;
  for (const std::string& dir : dirs) {
    for (auto it = std::filesystem::recursive_directory_iterator(std::filesystem::u8path(dir), ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".log") out += Read(it->path().string());
    }
  }
  return out;
}

// Runs the agent until a line of logs() holds `request`, the program ends,
// or `limit` passes, then ends it; the line, or "" when none came. Agents
// start slowly; the request, once it has come, is what counts.
template <class Logs>
std::string RunUntilRequest(const platform::SpawnOptions& o, Logs logs, std::string_view request,
                            std::chrono::steady_clock::duration limit) {
  auto run = platform::Subprocess::Start(o);
  EXPECT_TRUE(run.ok()) << run.error().Message();
  if (!run.ok()) return "";
  auto seen = [&] {
    std::istringstream lines(logs());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(request) != std::string::npos) return line;
    }
    return std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while ((line = seen()).empty() && std::chrono::steady_clock::now() < deadline) {
    auto ended = (*run)->Wait(std::chrono::milliseconds(500));
    if (ended.ok() && *ended) {
      line = seen();
      break;
    }
  }
  (void)(*run)->Kill();
  (void)(*run)->Wait();
  return line;
}

}  // namespace korvex::app
