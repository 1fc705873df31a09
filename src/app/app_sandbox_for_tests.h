// The application's view of the router sandbox: a Config whose paths all
// lie in the scratch directory, and the environment and path with which
// the manager binary finds the same paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/manager_child_for_tests.h"
#include "base/path.h"
#include "lifecycle/router_sandbox_for_tests.h"
#include "platform/environment.h"
#include "platform/target.h"

namespace korvex::app {

class AppSandboxTest : public lifecycle::RouterSandboxTest {
 protected:
  Config SandboxConfig() const {
    Config c;
    c.RouterPath = router_;
    c.ListenAddr = listen_;
    c.Paths.CLIStateDir = P("state");
    c.Paths.CLIStateFile = P("state/setup-state.json");
    c.Paths.CLILogFile = P("state/korvex-router.log");
    c.Paths.DesktopDataDir = P("data");
    c.Paths.DesktopStateFile = P("data/desktop-state.json");
    c.Paths.DesktopLogFile = P("data/korvex-router.log");
    c.Paths.DesktopLockFile = P("data/desktop-owner.lock");
    c.ManagerIdentity = Self();
    return c;
  }

  // The environment of a manager binary that uses the sandbox's paths.
  std::vector<std::string> ManagerEnv() const {
    std::vector<std::string> env = platform::Environ();
    env.push_back("KORVEX_ROUTER_STATE_DIR=" + P("state"));
    env.push_back("KORVEX_ROUTER_LOG_PATH=" + P("state/korvex-router.log"));
    env.push_back("KORVEX_ROUTER_DESKTOP_DATA_DIR=" + P("data"));
    return env;
  }

  // A desktop session whose parent is this test process, or the one given.
  static std::vector<std::string> DesktopSession(const process::Identity& parent = Self()) {
    return {"-desktop-session", "s1", "-desktop-installation", "i1", "-package-generation", "1",
            "-parent-pid", std::to_string(parent.PID), "-parent-start", parent.StartedAt,
            "-parent-executable", parent.Executable};
  }

  // The manager binary serving on the sandbox's address with its router,
  // in the given environment.
  std::unique_ptr<Child> StartSandboxManager(const std::vector<std::string>& env,
                                             const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"serve", "-listen", listen_, "-router-sidecar", router_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child::Start(ManagerPath(), args, env);
  }

  // The manager binary built beside the test.
  static std::string ManagerPath() {
    return path::native::Join(
        {path::native::Dir(Self().Executable), platform::kWindows ? "korvex-router-manager.exe" : "korvex-router-manager"});
  }
};

}  // namespace korvex::app
