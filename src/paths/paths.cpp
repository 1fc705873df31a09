/*
 * Resolves where router state and logs are kept from the home directory and three environment
 * overrides. Each override is used verbatim when non-empty; otherwise a default under the home or
 * user data directory applies. File paths are then joined under the chosen directories.
 */
#include "paths/paths.h"

#include "base/path.h"
#include "platform/environment.h"

namespace korvex::paths {

namespace {

std::string NonEmptyEnv(const char* name) { return platform::GetEnvOr(name); }

}  // namespace

Result<Paths> Resolve() {
  Result<std::string> home = platform::HomeDir();
  // Home is resolved first, so its failure ends resolution even when every override is set.
  if (!home.ok()) return Error::Wrap("resolve user home", home.error());
  namespace p = path::native;
  Paths out;
  out.CLIStateDir = NonEmptyEnv("KORVEX_ROUTER_STATE_DIR");
  if (out.CLIStateDir.empty()) out.CLIStateDir = p::Join({*home, ".korvex-router"});
  out.CLILogFile = NonEmptyEnv("KORVEX_ROUTER_LOG_PATH");
  // The default log file depends on CLIStateDir, so it must be computed after it; overriding the
  // state directory also moves the log.
  if (out.CLILogFile.empty()) out.CLILogFile = p::Join({out.CLIStateDir, "korvex-router.log"});
  out.DesktopDataDir = NonEmptyEnv("KORVEX_ROUTER_DESKTOP_DATA_DIR");
  if (out.DesktopDataDir.empty()) {
    out.DesktopDataDir = p::Join({platform::UserDataDir(*home), kDesktopAppDirName});
  }
  out.CLIStateFile = p::Join({out.CLIStateDir, "setup-state.json"});
  out.DesktopStateFile = p::Join({out.DesktopDataDir, "desktop-state.json"});
  out.DesktopLogFile = p::Join({out.DesktopDataDir, "korvex-router.log"});
  out.DesktopLockFile = p::Join({out.DesktopDataDir, "desktop-owner.lock"});
  return out;
}

}  // namespace korvex::paths
