// The two ways the router is started.
//
// Detached (command-line owner): the router outlives the manager, leads its
// own process group, has no console, and writes its standard output and
// error straight into the session log. Windows: CreateProcessW with
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP and a hidden window; POSIX: a
// double fork with setsid, so the router is nobody's zombie.
//
// In a job (desktop owner): the router must never outlive the manager.
// Windows: started suspended, put into a job object that kills everything
// in it when its last handle closes, then resumed. POSIX has no exact
// counterpart; the router gets its own process group, which is killed
// whole, and a watchdog in that group that kills it when the manager ends,
// however it ends. Its output reaches a sink through one pipe for both
// streams.
//
// Both pass exactly the given environment, standard input from the null
// device, and inherit no handle but their standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/file.h"
#include "platform/subprocess.h"

namespace korvex::platform {

// The session log used to have a type of its own; it is a File opened with
// Access::kAppend now. The old name stays until its last users move over.
using AppendFile = File;

// What to start: the program's full path (also passed as the application
// name on Windows, so a path with blanks cannot be read as another program),
// the arguments after the program name, and the complete environment as
// "NAME=value" entries.
struct RouterCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Starts the router detached with stdout and stderr both the given log
// file (opened with Access::kAppend: Windows shares it for reading, writing
// and deletion, since the router opens the same file through -log and the
// manager reads it meanwhile). The manager's copy of the log stays open
// with the caller. Returns the router's process ID; the manager keeps no
// handle and never waits.
Result<std::int64_t> LaunchDetached(const RouterCommand& command, const File& log);

// "launched router has no primary thread"
extern const Error ErrNoPrimaryThread;
// "os: process already finished": Kill after Wait has returned.
extern const Error ErrProcessDone;

// Receives the child's output in the order it was written; called from the
// output-copying thread only.
using OutputSink = std::function<void(std::string_view)>;

// A router started in a kill-on-close job.
class JobProcess {
 public:
  // How long the output is still read after the child exited before the
  // copying is abandoned (a descendant may hold the pipe open). What the
  // pipe already holds then, up to kOutputDrainBytes, is still copied: on a
  // loaded machine the copying thread may not have run since the exit, and
  // the last lines of a crashed router are the ones that matter.
  static constexpr int kOutputDrainMillis = 250;
  static constexpr std::size_t kOutputDrainBytes = 1 << 20;

  static Result<std::unique_ptr<JobProcess>> Launch(const RouterCommand& command, OutputSink sink);

  // Ends the job (and so the child and its descendants) if Wait has not,
  // and stops the output copying.
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  std::int64_t PID() const { return pid_; }

  // Ends the child and everything in its job. Once the job is gone (an
  // earlier Kill, or Wait), the child alone is terminated; after Wait that
  // answers ErrProcessDone.
  Error Kill();

  // Blocks until the child has exited and its output has been copied
  // (bounded by kOutputDrainMillis), then closes the job, ending whatever the
  // child left in it. Returns "exit status N" for a non-zero exit, or
  // "signal: N" for a POSIX child ended by a signal. Called by one task.
  Error Wait();

  // The exit status once Wait has returned.
  std::optional<ExitStatus> exit_status() const;

  struct Native;

 private:
  JobProcess() = default;
  std::int64_t pid_ = 0;
  std::unique_ptr<Native> native_;
};

}  // namespace korvex::platform
