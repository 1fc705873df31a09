// Runs one test of the current test binary again as a child process, with
// a few variables naming what it should do; the child's own test skips
// itself when the variables are absent.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/files/temp_dir_for_tests.h"
#include "platform/environment.h"
#include "platform/stdio.h"
#include "platform/subprocess_for_tests.h"

namespace korvex::agent::testing {

inline constexpr const char* kChildActionEnv = "KORVEX_AGENT_TEST_CHILD_ACTION";
inline constexpr const char* kChildDirEnv = "KORVEX_AGENT_TEST_CHILD_DIR";

inline Result<std::unique_ptr<platform::Subprocess>> StartChildTest(const std::string& filter,
                                                                     const std::string& action,
                                                                     const std::string& dir) {
  KORVEX_ASSIGN_OR_RETURN(std::string self, platform::OwnExecutablePath());
  platform::SpawnOptions options;
  options.program = self;
  options.args = {self, "--gtest_filter=" + filter};
  std::vector<std::string> env = platform::Environ();
  env.push_back(std::string(kChildActionEnv) + "=" + action);
  env.push_back(std::string(kChildDirEnv) + "=" + dir);
  options.env = env;
  return platform::StartForTests(options);
}

// The action and directory given to a child, or empty in the parent.
inline std::string ChildAction() {
  const char* v = std::getenv(kChildActionEnv);
  return v ? v : "";
}
inline std::string ChildDir() {
  const char* v = std::getenv(kChildDirEnv);
  return v ? v : "";
}

// Polls until the file exists (the loaded machine decides how long).
inline bool WaitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (TempDir::Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs one test of the current test binary again as user 65534 (CI runs as
// root, whom no permission stops), its output kept in dir/child.log.
struct ChildRun {
  int status = -1;
  std::string output;
};
inline ChildRun RunChildTestAsAnotherUser(const std::string& filter, const std::string& action,
                                          const std::string& dir) {
  Result<std::string> self = platform::OwnExecutablePath();
  if (!self.ok()) return {};
  const std::string cmd = std::string(kChildActionEnv) + "=" + action + " " + kChildDirEnv + "=" + dir +
                          " setpriv --reuid=65534 --regid=65534 --clear-groups " + *self + " --gtest_filter=" + filter +
                          " > " + dir + "/child.log 2>&1";
  const int status = std::system(cmd.c_str());
  return {status, TempDir::Get(dir + "/child.log")};
}

}  // namespace korvex::agent::testing
