// Standard streams, the command line and process exit. Bytes pass through
// unchanged (no text-mode translation of CR LF or Ctrl-Z on Windows).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace korvex::platform {

// A source of bytes. Read blocks until at least one byte is available and
// returns how many were stored, or 0 at the end of input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A sink of bytes. Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// A reader whose blocked and later reads can be ended from another thread.
class ClosableReader : public Reader {
 public:
  virtual void Close() = 0;
};

// Standard input that can be "closed" from another thread: a blocked Read
// then returns ErrStdinClosed. No OS call wakes a blocked pipe read, so the
// backend either waits on input and a wake-up together (POSIX) or reads on
// a thread of its own that is never joined (Windows); in the latter case the
// process must end through ExitNow.
class StdinReader : public ClosableReader {
 public:
  StdinReader();
  ~StdinReader() override;
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Ends every current and later Read with ErrStdinClosed. Thread-safe.
  void Close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reported by StdinReader::Read after Close.
extern const Error ErrStdinClosed;  // "read standard input: file already closed"

class StdoutWriter : public Writer {
 public:
  Error Write(std::string_view data) override { return WriteStdout(data); }
  static Error WriteStdout(std::string_view data);
};

class StderrWriter : public Writer {
 public:
  Error Write(std::string_view data) override { return WriteStderr(data); }
  static Error WriteStderr(std::string_view data);
};

// Discards everything.
class DiscardWriter : public Writer {
 public:
  Error Write(std::string_view) override { return Error(); }
};

// Makes the standard streams safe to use; called first thing in main. On
// POSIX a closed descriptor 0, 1 or 2 is opened on /dev/null (closed input
// reads as end of input, as an invalid one does on Windows), and a write
// to a closed pipe reports EPIPE instead of killing the process (SIGPIPE
// ignored).
void PrepareStdio();

// The program's arguments as UTF-8, program name first. On Windows they
// come from GetCommandLineW (argc/argv are ignored: the C runtime gives
// them in the ANSI code page); on POSIX from argv.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Ends the process at once with the status, running no destructors and no
// atexit handlers, and without waiting for other threads.
[[noreturn]] void ExitNow(int status);

// The path of the running executable, as the OS reports it (links not
// resolved on Windows; /proc/self/exe on Linux).
Result<std::string> OwnExecutablePath();

}  // namespace korvex::platform
