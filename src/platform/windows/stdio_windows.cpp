/*
 * Gives the Windows backend its standard streams, its command-line arguments, an immediate process
 * exit and its own executable path. Writes to standard output or error loop over WriteFile until
 * every byte is taken. Standard input is read by one detached thread that StdinReader starts on
 * its first Read; the thread reads only when the consumer asks and has drained the last chunk. The
 * two sides share a State under a single mutex and condition variable, and Close, read errors and
 * end of input each end the exchange.
 */
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/unicode.h"
#include "platform/stdio.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

const Error ErrStdinClosed = Error::New("read standard input: file already closed");

namespace {

using win32::LastError;
using win32::Narrow;

// WriteFile may take fewer bytes than offered, so the loop drops only what was written and tries
// again. A missing handle fails before anything is written, even for empty data.
Error WriteAll(DWORD which, std::string_view data, const char* what) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return Error::Os(std::string("write ") + what + ": no handle", ERROR_INVALID_HANDLE);
  }
  while (!data.empty()) {
    // The cap keeps the size_t length within DWORD range, so the cast cannot lose bits.
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return LastError(std::string("write ") + what);
    data.remove_prefix(written);
  }
  return Error();
}

}  // namespace

// No call wakes a thread blocked in ReadFile on a pipe (Wine included), so a
// detached thread does the reading and hands over one chunk at a time; Close
// only wakes the consumer. The thread dies with the process (ExitNow).
struct StdinReader::State {
  // Guards every field below; the reader thread and Read both hold it while touching them.
  std::mutex mu;
  std::condition_variable cv;
  // Set once by the first Read, so at most one reader thread is ever started.
  bool started = false;
  bool closed = false;
  bool eof = false;
  bool want = false;  // the consumer waits for a chunk
  Error error;
  // The chunk most recently read; chunk_pos counts the bytes Read has handed out, and the chunk is
  // drained once chunk_pos reaches its size.
  std::string chunk;
  std::size_t chunk_pos = 0;
};

namespace {

// The thread holds its own shared_ptr, so State stays alive after the StdinReader is destroyed.
void ReaderLoop(std::shared_ptr<StdinReader::State> st) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  std::string buf(65536, '\0');
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(st->mu);
      // Reading waits for a request so that at most one chunk is ever buffered ahead of the
      // consumer.
      st->cv.wait(lk, [&] { return st->closed || (st->want && st->chunk_pos >= st->chunk.size()); });
      if (st->closed) return;
    }
    DWORD got = 0;
    // A missing standard input handle counts as a successful read of zero bytes, which ends input
    // below.
    BOOL ok = (h == nullptr || h == INVALID_HANDLE_VALUE)
                  ? TRUE
                  : ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
    // The error code is taken before the mutex is locked, so no later call can change it.
    DWORD err = ok ? 0 : GetLastError();
    std::lock_guard<std::mutex> lk(st->mu);
    // A broken pipe or end-of-file error is not reported; with got at zero it becomes end of
    // input.
    if (!ok && err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF) {
      st->error = Error::Os("read standard input: Windows error " + std::to_string(err), static_cast<int>(err));
      st->cv.notify_all();
      return;
    }
    if (got == 0) {
      st->eof = true;
      st->cv.notify_all();
      return;
    }
    st->chunk.assign(buf.data(), got);
    st->chunk_pos = 0;
    // Clearing the request makes the thread wait again until the consumer drains this chunk.
    st->want = false;
    st->cv.notify_all();
  }
}

}  // namespace

StdinReader::StdinReader() : state_(std::make_shared<State>()) {}
StdinReader::~StdinReader() { Close(); }

void StdinReader::Close() {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

// Hands out buffered bytes first, up to n at a time. Only once the chunk is drained does it report
// a stored error, then end of input as 0, and otherwise it asks the thread for more and waits.
// Example: with a 100-byte chunk and n = 40, calls return 40, 40 and 20, and the fourth call
// requests a new chunk.
Result<std::size_t> StdinReader::Read(char* buf, std::size_t n) {
  std::unique_lock<std::mutex> lk(state_->mu);
  State& st = *state_;
  if (!st.started && !st.closed) {
    st.started = true;
    std::thread(ReaderLoop, state_).detach();
  }
  for (;;) {
    // Closed is checked before buffered data, so after Close every Read fails even if bytes
    // remain.
    if (st.closed) return ErrStdinClosed;
    if (st.chunk_pos < st.chunk.size()) {
      std::size_t take = std::min(n, st.chunk.size() - st.chunk_pos);
      std::memcpy(buf, st.chunk.data() + st.chunk_pos, take);
      st.chunk_pos += take;
      return take;
    }
    if (st.error) return st.error;
    if (st.eof) return std::size_t{0};
    st.want = true;
    st.cv.notify_all();
    // The wait has no predicate; the loop checks the state again after every wakeup, including
    // spurious ones.
    st.cv.wait(lk);
  }
}

Error StdoutWriter::WriteStdout(std::string_view data) { return WriteAll(STD_OUTPUT_HANDLE, data, "standard output"); }
Error StderrWriter::WriteStderr(std::string_view data) { return WriteAll(STD_ERROR_HANDLE, data, "standard error"); }

void PrepareStdio() {}

// Ignores argc and argv and splits the process's UTF-16 command line instead, turning each
// argument into UTF-8. If the split fails, the list is empty.
std::vector<std::string> CommandLineArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  return out;
}

// Ends the whole process, including the reader thread that may still be blocked in ReadFile.
void ExitNow(int status) { ExitProcess(static_cast<UINT>(status)); }

// When the path does not fit, GetModuleFileNameW fills the whole buffer, so n == size means the
// result was cut short. The buffer doubles from MAX_PATH (260 → 520 → … → 33280); a path still cut
// short at 33280 gives the error.
Result<std::string> OwnExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("GetModuleFileNameW");
    if (n < buf.size()) return Narrow(buf.data(), n);
    if (buf.size() >= 32768) return Error::Os("GetModuleFileNameW: path too long", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace korvex::platform
