/*
 * Starts a child process on Windows and connects each of its three standard streams as its
 * StdioSpec asks: the null device, a new anonymous pipe, the parent's own stream, a caller's file,
 * or nothing. Start builds an inheritable handle for each stream the child gets. It limits
 * inheritance to exactly those handles through a process attribute list, creates the process, and
 * then closes its own copies of them. The parent's pipe ends become PipeEnd objects that hold
 * handles as NativeHandle values, with -1 marking a closed end. Wait records the exit status once,
 * and Kill consults that record.
 */
#include <windows.h>

#include "base/unicode.h"
#include "platform/environment.h"
#include "platform/subprocess.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

namespace {

using win32::CloseH;
using win32::H;
using win32::LastError;
using win32::N;
using win32::Wide;
using win32::WinError;


}  // namespace

// Owns the child's process handle and closes it on destruction.
struct Subprocess::Native {
  HANDLE process = nullptr;
  ~Native() { CloseH(process); }
};

// Sets -1 after closing, so a second Close does nothing.
void PipeEnd::Close() {
  if (handle_ != -1) CloseHandle(H(handle_));
  handle_ = -1;
}

// Returns what a single ReadFile delivers, which may be fewer than n bytes. A broken pipe or end
// of file becomes 0, meaning end of stream.
Result<std::size_t> PipeEnd::Read(char* buf, std::size_t n) {
  if (handle_ == -1) return Error::New("read pipe: file already closed");
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(H(handle_), buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return WinError("read pipe", e);
  }
  return static_cast<std::size_t>(got);
}

// Loops because WriteFile may accept only part of the data; each call is capped to stay within
// DWORD.
Error PipeEnd::Write(std::string_view data) {
  if (handle_ == -1) return Error::New("write pipe: file already closed");
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(H(handle_), data.data(), chunk, &written, nullptr)) return LastError("write pipe");
    data.remove_prefix(written);
  }
  return Error();
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const SpawnOptions& options) {
  if (options.program.empty()) return Error::New("start process: empty program path");
  if (options.args.empty()) return Error::New("start process: empty argument list");

  // child[i]: an inheritable handle made for the child only, closed after
  // creation; parent[i]: the parent's (non-inheritable) pipe end.
  HANDLE child[3] = {nullptr, nullptr, nullptr};
  // Only piped streams fill a slot here; every other kind leaves it null.
  HANDLE parent[3] = {nullptr, nullptr, nullptr};
  // CloseH skips null and invalid values and resets the slot, so this closes whatever any earlier
  // step managed to create.
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      CloseH(child[i]);
      CloseH(parent[i]);
    }
  };
  // Only the NUL handle is created with these attributes; the other child handles get inheritance
  // from SetHandleInformation or DuplicateHandle.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const StdioSpec* specs[3] = {&options.stdin_spec, &options.stdout_spec, &options.stderr_spec};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    StdioSpec::Kind kind = specs[i]->kind;
    HANDLE source = nullptr;
    if (kind == StdioSpec::Kind::kInherit) {
      source = GetStdHandle(std_ids[i]);
      // A parent without a usable standard handle, for example a process that has no console,
      // gives the child the null device instead.
      if (source == nullptr || source == INVALID_HANDLE_VALUE) kind = StdioSpec::Kind::kNull;
    } else if (kind == StdioSpec::Kind::kFile) {
      source = H(specs[i]->handle);
    }
    switch (kind) {
      case StdioSpec::Kind::kNull:
        // NUL is opened for both reading and writing so the same handle works for input or output.
        child[i] = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
        if (child[i] == INVALID_HANDLE_VALUE) {
          child[i] = nullptr;
          Error err = LastError("start process: open NUL");
          cleanup();
          return err;
        }
        break;
      case StdioSpec::Kind::kPipe: {
        HANDLE r = nullptr, w = nullptr;
        // Both ends start out non-inheritable, and only the child's end is marked inheritable
        // below, so the parent's end never reaches the child. For stdin the child reads and the
        // parent writes; for the outputs it is the other way round.
        if (!CreatePipe(&r, &w, nullptr, 0)) {
          Error err = LastError("start process: CreatePipe");
          cleanup();
          return err;
        }
        child[i] = i == 0 ? r : w;
        parent[i] = i == 0 ? w : r;
        if (!SetHandleInformation(child[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
          Error err = LastError("start process: SetHandleInformation");
          cleanup();
          return err;
        }
        break;
      }
      case StdioSpec::Kind::kClosed:
        // The child gets a null handle for this stream.
        break;
      case StdioSpec::Kind::kFile:
      case StdioSpec::Kind::kInherit:
        // The child receives an inheritable duplicate, so the source handle keeps its own flags,
        // and the copy can be closed after creation without affecting the source.
        if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &child[i], 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
          child[i] = nullptr;
          Error err = LastError("start process: DuplicateHandle");
          cleanup();
          return err;
        }
        break;
    }
  }

  // Exactly these three handles are inherited.
  SIZE_T attr_size = 0;
  // This first call only reports the needed size into attr_size; its result is not checked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    Error err = LastError("start process: InitializeProcThreadAttributeList");
    cleanup();
    return err;
  }
  HANDLE handle_list[3];
  std::size_t listed = 0;
  // Null slots (closed streams) are left out, and when nothing is listed, no handle list is set
  // and inheritance is turned off below.
  for (HANDLE h : child) {
    if (h != nullptr) handle_list[listed++] = h;
  }
  if (listed > 0 && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list,
                                               listed * sizeof(HANDLE), nullptr, nullptr)) {
    Error err = LastError("start process: UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(attrs);
    cleanup();
    return err;
  }

  STARTUPINFOEXW si{};
  // The size must be that of the whole extended structure for EXTENDED_STARTUPINFO_PRESENT to take
  // effect.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child[0];
  si.StartupInfo.hStdOutput = child[1];
  si.StartupInfo.hStdError = child[2];
  si.lpAttributeList = attrs;

  // The environment block is built from wide strings, so it must be flagged as Unicode.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (options.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  if (options.detached) flags |= DETACHED_PROCESS;

  std::wstring env_block;
  // Each entry becomes wide text followed by a NUL, and one more NUL ends the block. {"A=1"} gives
  // "A=1\0\0", and an empty set gives two NULs. Without options.env the child inherits the
  // parent's environment.
  if (options.env) {
    for (const std::string& e : NormalizeWindowsEnvironment(*options.env, GetEnvOr("SYSTEMROOT"))) {
      env_block += Wide(e);
      env_block.push_back(L'\0');
    }
    if (env_block.empty()) env_block.push_back(L'\0');
    env_block.push_back(L'\0');
  }
  std::wstring app = Wide(options.program);
  std::wstring cmdline = Wide(WindowsCommandLine(options.args));
  std::wstring dir = Wide(options.dir);

  PROCESS_INFORMATION pi{};
  // The command line is passed through a writable buffer because CreateProcessW may change it in
  // place.
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, listed > 0 ? TRUE : FALSE, flags,
                           options.env ? env_block.data() : nullptr, options.dir.empty() ? nullptr : dir.c_str(),
                           &si.StartupInfo, &pi);
  // The error is read before DeleteProcThreadAttributeList and the handle closes can overwrite it.
  DWORD create_err = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child's copies are closed whatever the outcome. Once the child exits, no handle is left
  // holding the pipe's write end, so the parent's reads see end of stream.
  for (int i = 0; i < 3; ++i) CloseH(child[i]);
  if (!ok) {
    for (int i = 0; i < 3; ++i) CloseH(parent[i]);
    return WinError("start process " + options.program, create_err);
  }
  // Only the process handle is kept; the thread handle has no further use.
  CloseHandle(pi.hThread);

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = static_cast<int>(pi.dwProcessId);
  p->native_ = std::make_unique<Native>();
  p->native_->process = pi.hProcess;
  // Each piped stream gets a PipeEnd around the parent's end; a stream that is not piped leaves
  // its pointer empty.
  if (parent[0] != nullptr) p->stdin_ = std::make_unique<PipeEnd>(N(parent[0]));
  if (parent[1] != nullptr) p->stdout_ = std::make_unique<PipeEnd>(N(parent[1]));
  if (parent[2] != nullptr) p->stderr_ = std::make_unique<PipeEnd>(N(parent[2]));
  return p;
}

Subprocess::~Subprocess() = default;

// A recorded status returns at once. No timeout waits forever, a negative one polls, and larger
// ones are clamped to 0xFFFFFFFE because 0xFFFFFFFF means INFINITE. A timeout returns an empty
// optional, not an error.
Result<std::optional<ExitStatus>> Subprocess::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_) return status_;
  DWORD ms = INFINITE;
  if (timeout) ms = timeout->count() < 0 ? 0 : static_cast<DWORD>(std::min<long long>(timeout->count(), 0xFFFFFFFE));
  DWORD r = WaitForSingleObject(native_->process, ms);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (r != WAIT_OBJECT_0) return LastError("wait for process");
  DWORD code = 0;
  if (!GetExitCodeProcess(native_->process, &code)) return LastError("GetExitCodeProcess");
  ExitStatus s;
  s.code = static_cast<int>(code);
  // Cached so that later Wait calls return it, and Kill does nothing.
  status_ = s;
  return status_;
}

// Ends the child with exit code 1; once a Wait has recorded a status, it returns success without
// touching the process.
Error Subprocess::Kill() {
  if (status_) return Error();
  if (!TerminateProcess(native_->process, 1)) {
    DWORD e = GetLastError();
    // Already ended: TerminateProcess reports access denied then.
    if (WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0) return Error();
    return WinError("TerminateProcess", e);
  }
  return Error();
}

}  // namespace korvex::platform
