/*
 * Supplies the default launch operations: a session log opened to append, mode 0600 when created,
 * and a detached command-line router that gets ChildEnv of this process's environment with the log
 * as its output. It also supplies a desktop router in a job that receives the caller's environment
 * unchanged and feeds its output to a sink.
 */
#include "lifecycle/launch.h"

#include "lifecycle/child_env.h"
#include "platform/environment.h"

namespace korvex::lifecycle {

Result<platform::File> OpenLogFile(const std::string& path) {
  return platform::File::Open(path, platform::Access::kAppend, platform::Disposition::kOpenOrCreate, 0600);
}

Result<std::int64_t> Start(const std::string& router_path, const std::vector<std::string>& args,
                           const std::string& session_log_path) {
  auto log = OpenLogFile(session_log_path);
  if (!log.ok()) return log.error();
  platform::RouterCommand command{router_path, args, ChildEnv(platform::Environ())};
  auto pid = platform::LaunchDetached(command, *log);
  (void)log->Close();
  return pid;
}

Result<std::unique_ptr<platform::JobProcess>> LaunchForeground(const std::string& router_path,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& env,
                                                               platform::OutputSink sink) {
  return platform::JobProcess::Launch(platform::RouterCommand{router_path, args, env}, std::move(sink));
}

}  // namespace korvex::lifecycle
