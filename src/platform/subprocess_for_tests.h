// How the tests start processes. Under load, Wine's CreateProcess now and
// then fails with ERROR_INTERNAL_ERROR for a program that starts fine a
// moment later: that is Wine's fault, not the program's, so a test's launch
// is tried again a few times, for that error only and on Windows only.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "platform/subprocess.h"
#include "platform/target.h"

namespace korvex::platform {

inline constexpr int kWineInternalError = 1359;  // ERROR_INTERNAL_ERROR

inline bool IsWineLaunchFault(const Error& err) {
  return kWindows && err.OsErrorNumber() == std::optional<int>(kWineInternalError);
}

// Runs launch (any call that answers a Result) and runs it again while it
// fails with Wine's launch fault, at most a few times.
template <class Launch>
auto RetryWineLaunchFault(Launch&& launch) -> decltype(launch()) {
  auto result = launch();
  for (int retry = 0; retry < 5 && !result.ok() && IsWineLaunchFault(result.error()); ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    result = launch();
  }
  return result;
}

// Subprocess::Start for the tests.
inline Result<std::unique_ptr<Subprocess>> StartForTests(const SpawnOptions& options) {
  return RetryWineLaunchFault([&options] { return Subprocess::Start(options); });
}

}  // namespace korvex::platform
