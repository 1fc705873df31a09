// Raw per-OS process calls behind process identity: the current PID, a
// process opened for query (creation instant, full image path), the two
// portable signals, and the file-system steps of executable normalisation.
//
// A process that is gone is reported as ErrProcessNotFound, and only then;
// every other OS failure passes through with its OS error number, so that an
// inaccessible process stays apart from a vanished one.
//   Windows: 87 or 31 from OpenProcess for query, 31 from GetProcessTimes and
//            QueryFullProcessImageNameW, 87 from OpenProcess for termination.
//   POSIX:   ENOENT/ESRCH on /proc/<pid>, a zombie or dead process (state Z,
//            X or x in /proc/<pid>/stat), one that is exiting (PF_EXITING in
//            its flags), and a thread ID that is not a thread-group ID;
//            ESRCH from the kill signal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace korvex::platform {

// "process not found"
extern const Error ErrProcessNotFound;
// The platform's refusal of a signal other than interrupt and kill
// ("not supported by windows" on Windows).
extern const Error ErrSignalNotSupported;

// The two portable process signals.
enum class ProcessSignal { kInterrupt, kKill };

std::int64_t CurrentProcessId();

// A process opened for query (Windows: a PROCESS_QUERY_LIMITED_INFORMATION
// handle; POSIX: a descriptor of /proc/<pid>, which stops answering once
// that process is gone even if its PID is reused). Closed on destruction.
class ProcessQuery {
 public:
  // A PID below 1, or one the platform cannot represent, is not found.
  static Result<ProcessQuery> Open(std::int64_t pid);

  ProcessQuery(ProcessQuery&& other) noexcept;
  ProcessQuery& operator=(ProcessQuery&& other) noexcept;
  ProcessQuery(const ProcessQuery&) = delete;
  ProcessQuery& operator=(const ProcessQuery&) = delete;
  ~ProcessQuery();

  std::int64_t pid() const { return pid_; }

  // The creation instant (Windows: GetProcessTimes, 100 ns resolution;
  // POSIX: start ticks of /proc/<pid>/stat, 1/CLK_TCK, after the boot's
  // start as kept by the boot clock, so no step of the wall clock moves it).
  Result<rfc3339::Instant> CreationInstant() const;
  // The creation instant as the wall clock puts it now (POSIX: after the
  // btime of /proc/stat read now), as another program reads it; Windows:
  // CreationInstant.
  Result<rfc3339::Instant> CreationInstantOnWallClock() const;

  // The full image path in UTF-8 (Windows: QueryFullProcessImageNameW in
  // Win32 form; POSIX: /proc/<pid>/exe, which ends in " (deleted)" when the
  // binary was removed or replaced, so it matches no recorded path).
  Result<std::string> ImagePath() const;

 private:
  ProcessQuery(std::int64_t pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  void Close();

  std::int64_t pid_ = 0;
  std::intptr_t handle_ = -1;
};

// Interrupt: Windows CTRL_BREAK_EVENT to the process group `pid` (through
// GenerateConsoleCtrlEvent bound by name from the system kernel32.dll once);
// POSIX SIGINT to the process group `pid`. The OS error of the call is
// returned unchanged. Kill: Windows TerminateProcess with exit code 1; POSIX
// SIGKILL. Any other value: ErrSignalNotSupported, nothing is sent.
Error SignalProcess(std::int64_t pid, ProcessSignal signal);

// Ends a detached router that this process launched, whatever its identity
// reads: POSIX SIGKILL to the process group `pid` (the router leads its
// own, and no other process can take a PID that names a live group);
// Windows TerminateProcess of the process, as a console process group
// cannot be ended whole. ErrProcessNotFound when nothing is left of it.
Error KillLaunchedGroup(std::int64_t pid);

// The path made absolute against the current directory and cleaned
// lexically (Windows: GetFullPathNameW, which also drops trailing dots and
// spaces of names; POSIX: getcwd for a relative path).
Result<std::string> AbsolutePath(std::string_view path);

// An existing directory with its symbolic links resolved (Windows:
// GetFinalPathNameByHandleW with the "\\?\" or "\\?\UNC\" prefix taken back
// off; POSIX: realpath). An error when the directory cannot be resolved.
Result<std::string> ResolveDirectory(std::string_view dir);

}  // namespace korvex::platform
