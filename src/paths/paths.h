// Where the manager keeps router state and logs, for both owners. Nothing
// is created here.
#pragma once

#include <string>

#include "base/result.h"

namespace korvex::paths {

struct Paths {
  std::string CLIStateDir;
  std::string CLIStateFile;
  std::string CLILogFile;
  std::string DesktopDataDir;
  std::string DesktopStateFile;
  std::string DesktopLogFile;
  std::string DesktopLockFile;
};

// The directory name of the desktop application's data.
inline constexpr const char* kDesktopAppDirName = "com.velmorant.korvex-router";

// Resolves the paths from the home directory and the variables
// KORVEX_ROUTER_STATE_DIR, KORVEX_ROUTER_LOG_PATH and
// KORVEX_ROUTER_DESKTOP_DATA_DIR (used unchanged when non-empty). Without a
// home directory it fails with "resolve user home: <cause>", even when all
// three variables are set.
Result<Paths> Resolve();

}  // namespace korvex::paths
