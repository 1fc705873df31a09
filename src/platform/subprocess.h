// Child processes: an explicit program path and argument list (never a
// shell), an optional explicit environment and working directory, each
// standard stream as a pipe, an open file or the null device, and only
// those three handles inherited. Windows: CreateProcessW with the command
// line quoted by the C runtime's rules and an explicit handle list; POSIX:
// fork and execve with everything else close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/stdio.h"

namespace korvex::platform {

// An OS handle value: a file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;

// How one standard stream of the child is connected.
struct StdioSpec {
  enum class Kind { kNull, kPipe, kFile, kInherit, kClosed };
  Kind kind = Kind::kNull;
  NativeHandle handle = -1;  // kFile only; the caller keeps ownership

  static StdioSpec Null() { return {Kind::kNull, -1}; }
  static StdioSpec Pipe() { return {Kind::kPipe, -1}; }
  // The child gets its own duplicate of h; h stays open in the parent.
  static StdioSpec File(NativeHandle h) { return {Kind::kFile, h}; }
  // The parent's own stream of the same number.
  static StdioSpec Inherit() { return {Kind::kInherit, -1}; }
  // No stream at all: the descriptor is closed (POSIX), the handle is
  // empty (Windows). What a program started with "<&-" finds.
  static StdioSpec Closed() { return {Kind::kClosed, -1}; }
};

struct SpawnOptions {
  // The executable, absolute or relative to the parent's current directory;
  // no search of PATH.
  std::string program;
  // The argument list, program name first (may differ from program).
  std::vector<std::string> args;
  // "NAME=value" entries; nullopt means the parent's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty means the parent's.
  std::string dir;
  StdioSpec stdin_spec = StdioSpec::Null();
  StdioSpec stdout_spec = StdioSpec::Null();
  StdioSpec stderr_spec = StdioSpec::Null();
  // Its own process group (CREATE_NEW_PROCESS_GROUP / setpgid).
  bool new_process_group = false;
  // No console and no controlling terminal (DETACHED_PROCESS / setsid).
  bool detached = false;
};

// The parent's end of a pipe to a child stream. Reads return 0 at the end of
// the stream (the child closed its end or exited).
class PipeEnd : public Reader, public Writer {
 public:
  explicit PipeEnd(NativeHandle h) : handle_(h) {}
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Error Write(std::string_view data) override;
  void Close();
  bool open() const { return handle_ != -1; }
  NativeHandle handle() const { return handle_; }

 private:
  NativeHandle handle_;
};

struct ExitStatus {
  int code = 0;         // exit status; -1 when ended by a signal
  bool signaled = false;
  int signal = 0;       // POSIX only
};

class Subprocess {
 public:
  // Starts the child. On failure nothing is left running or open.
  static Result<std::unique_ptr<Subprocess>> Start(const SpawnOptions& options);

  // Closes the parent's pipe ends and handles; the child keeps running.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  int pid() const { return pid_; }
  // The parent's pipe ends; null for a stream that is not a pipe.
  PipeEnd* stdin_pipe() { return stdin_.get(); }
  PipeEnd* stdout_pipe() { return stdout_.get(); }
  PipeEnd* stderr_pipe() { return stderr_.get(); }

  // Waits for the child to end: nullopt when the timeout passes first
  // (no timeout waits without bound). Once ended, the status is kept.
  Result<std::optional<ExitStatus>> Wait(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Kills the child (TerminateProcess with status 1 / SIGKILL). A child
  // that has already been waited for is left alone.
  Error Kill();

  struct Native;

 private:
  Subprocess() = default;
  int pid_ = 0;
  std::unique_ptr<PipeEnd> stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  std::unique_ptr<Native> native_;
};

// One argument quoted by the Microsoft C runtime's rules (what
// CommandLineToArgvW reads back unchanged): no quotes when it holds no
// space, tab or quote and is not empty; else quoted, with backslashes
// doubled before a quote and before the closing quote.
std::string QuoteWindowsArg(std::string_view arg);
// The arguments quoted and joined by single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& args);

// A Windows environment list made ready for CreateProcessW: entries without
// a name are dropped, names are deduplicated case-insensitively keeping the
// last value, sorted case-insensitively (by upper-cased name), and
// SYSTEMROOT=system_root is added when missing and system_root is not empty.
std::vector<std::string> NormalizeWindowsEnvironment(const std::vector<std::string>& env,
                                                     std::string_view system_root);

}  // namespace korvex::platform
