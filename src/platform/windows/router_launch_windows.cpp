// Windows router launches: CreateProcessW with an explicit application name,
// a C-runtime-quoted command line, a Unicode environment block, a hidden
// window and PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming exactly the standard
// handles. Inheriting anything else would be harmful: an inherited handle of
// the ownership lock would keep its byte locked after the manager died, and
// an inherited copy of the manager's stdout pipe would keep the desktop
// application from ever seeing its end.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/unicode.h"
#include "platform/environment.h"
#include "platform/router_launch.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

namespace {

using win32::CloseH;
using win32::H;
using win32::LastError;
using win32::Wide;
using win32::WinError;

// An inheritable duplicate, for the child's handle list only.
Result<HANDLE> InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return LastError("DuplicateHandle");
  }
  return copy;
}

Result<HANDLE> OpenNulForReading() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open NUL");
  return h;
}

std::vector<wchar_t> EnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<wchar_t> block;
  for (const std::string& entry : NormalizeWindowsEnvironment(env, GetEnvOr("SYSTEMROOT"))) {
    std::wstring w = Wide(entry);
    block.insert(block.end(), w.begin(), w.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

constexpr int kInternalErrorTries = 5;
constexpr DWORD kInternalErrorPauseMillis = 100;

// Creates the process with the standard handles given and only those
// inherited.
Result<PROCESS_INFORMATION> CreateRouterProcess(const RouterCommand& command, DWORD flags, HANDLE in, HANDLE out) {
  if (command.program.empty()) return Error::New("start router: empty program path");
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::wstring app = Wide(command.program);
  std::wstring cmdline = Wide(WindowsCommandLine(argv));
  std::vector<wchar_t> env = EnvironmentBlock(command.env);

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return LastError("InitializeProcThreadAttributeList");
  HANDLE handle_list[2] = {in, out};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list, sizeof handle_list,
                                 nullptr, nullptr)) {
    Error err = LastError("UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(attrs);
    return err;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD e = ERROR_SUCCESS;
  // Under load, Wine's process creation now and then fails with
  // ERROR_INTERNAL_ERROR for a program that starts a moment later. No
  // process exists after a failed call, so a few more tries are safe.
  for (int attempt = 0; attempt < kInternalErrorTries; ++attempt) {
    if (attempt > 0) Sleep(kInternalErrorPauseMillis);
    ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(), nullptr,
                        &si.StartupInfo, &pi);
    e = GetLastError();
    if (ok || e != ERROR_INTERNAL_ERROR) break;
  }
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return WinError("fork/exec " + command.program, e);
  return pi;
}

Result<HANDLE> CreateKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return LastError("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    Error err = LastError("SetInformationJobObject");
    CloseHandle(job);
    return err;
  }
  return job;
}

// Resumes the primary thread of a process created suspended: the first
// (and only) thread the Toolhelp walk finds for it.
Error ResumeProcess(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return LastError("CreateToolhelp32Snapshot");
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  BOOL ok = Thread32First(snap, &entry);
  while (ok && entry.th32OwnerProcessID != pid) {
    entry.dwSize = sizeof entry;
    ok = Thread32Next(snap, &entry);
  }
  if (!ok) {
    DWORD e = GetLastError();
    CloseHandle(snap);
    if (e == ERROR_NO_MORE_FILES) return ErrNoPrimaryThread;
    return WinError("Thread32Next", e);
  }
  CloseHandle(snap);
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
  if (thread == nullptr) return LastError("OpenThread");
  Error err;
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) err = LastError("ResumeThread");
  CloseHandle(thread);
  return err;
}

Error ExitCodeError(DWORD code) {
  if (code == 0) return Error();
  return Error::New("exit status " + std::to_string(code));
}

}  // namespace

// --- Detached launch ---

Result<std::int64_t> LaunchDetached(const RouterCommand& command, const File& log) {
  if (!log.is_open()) return Error::New("start detached router: log file is not open");
  auto nul = OpenNulForReading();
  if (!nul.ok()) return nul.error();
  HANDLE in = *nul;
  auto out = InheritableCopy(H(log.native_handle()));
  if (!out.ok()) {
    CloseH(in);
    return out.error();
  }
  HANDLE out_h = *out;
  auto pi = CreateRouterProcess(command, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, in, out_h);
  CloseH(in);
  CloseH(out_h);
  if (!pi.ok()) return pi.error();
  // Released without waiting: the router outlives the manager.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return static_cast<std::int64_t>(pi->dwProcessId);
}

// --- Job launch ---

struct JobProcess::Native {
  HANDLE process = nullptr;
  HANDLE out_read = nullptr;
  HANDLE reader = nullptr;
  OutputSink sink;
  std::atomic<bool> stop{false};
  std::mutex mu;
  HANDLE job = nullptr;  // guarded by mu
  bool waited = false;   // guarded by mu
  std::optional<ExitStatus> status;  // guarded by mu

  ~Native() {
    CloseH(reader);
    CloseH(out_read);
    CloseH(job);
    CloseH(process);
  }

  static DWORD WINAPI ReaderMain(void* arg) {
    auto* n = static_cast<Native*>(arg);
    char buf[4096];
    for (;;) {
      DWORD got = 0;
      // Fails at the end of the pipe, or with 995 once cancelled.
      BOOL ok = ::ReadFile(n->out_read, buf, sizeof buf, &got, nullptr);
      // What was read is copied even when the read ended by cancellation.
      if (got > 0 && n->sink) n->sink(std::string_view(buf, got));
      if (!ok || n->stop.load()) break;
    }
    return 0;
  }

  // After the drain limit, with the reader gone: what the pipe already
  // holds, read without ever blocking.
  void CopyBuffered() {
    char buf[4096];
    std::size_t budget = kOutputDrainBytes;
    DWORD available = 0;
    while (budget > 0 && PeekNamedPipe(out_read, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>({sizeof buf, budget, available}));
      DWORD got = 0;
      if (!::ReadFile(out_read, buf, want, &got, nullptr) || got == 0) break;
      if (sink) sink(std::string_view(buf, got));
      budget -= got;
    }
  }
};

Result<std::unique_ptr<JobProcess>> JobProcess::Launch(const RouterCommand& command, OutputSink sink) {
  auto native = std::make_unique<Native>();
  native->sink = std::move(sink);
  auto job = CreateKillOnCloseJob();
  if (!job.ok()) return job.error();
  native->job = *job;

  HANDLE write_end = nullptr;
  if (!CreatePipe(&native->out_read, &write_end, nullptr, 0)) return LastError("CreatePipe");
  auto child_out = InheritableCopy(write_end);
  CloseH(write_end);
  if (!child_out.ok()) return child_out.error();
  HANDLE out_h = *child_out;
  auto nul = OpenNulForReading();
  if (!nul.ok()) {
    CloseH(out_h);
    return nul.error();
  }
  HANDLE in = *nul;
  auto pi = CreateRouterProcess(command, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, in, out_h);
  // The parent's copies go, so the pipe ends when the child's last copy does.
  CloseH(in);
  CloseH(out_h);
  if (!pi.ok()) return pi.error();
  CloseHandle(pi->hThread);
  native->process = pi->hProcess;

  Error err;
  HANDLE assign = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pi->dwProcessId);
  if (assign == nullptr) {
    err = LastError("OpenProcess");
  } else {
    if (!AssignProcessToJobObject(native->job, assign)) err = LastError("AssignProcessToJobObject");
    CloseHandle(assign);
  }
  if (!err) err = ResumeProcess(pi->dwProcessId);
  if (err) {
    TerminateProcess(native->process, 1);
    WaitForSingleObject(native->process, INFINITE);
    return err;  // Native's destructor closes the job and the handles
  }

  native->reader = CreateThread(nullptr, 0, &Native::ReaderMain, native.get(), 0, nullptr);
  if (native->reader == nullptr) {
    Error e = LastError("CreateThread");
    TerminateJobObject(native->job, 1);
    WaitForSingleObject(native->process, INFINITE);
    return e;
  }
  std::unique_ptr<JobProcess> process(new JobProcess());
  process->pid_ = static_cast<std::int64_t>(pi->dwProcessId);
  process->native_ = std::move(native);
  return process;
}

JobProcess::~JobProcess() {
  if (!native_) return;
  bool waited;
  {
    std::lock_guard<std::mutex> lock(native_->mu);
    waited = native_->waited;
  }
  if (!waited) {
    (void)Kill();
    (void)Wait();
  }
}

Error JobProcess::Kill() {
  Native& n = *native_;
  // The process handle is closed by Wait under mu, so it is used under mu.
  auto terminate_child = [&n]() -> Error {
    std::lock_guard<std::mutex> lock(n.mu);
    if (n.waited) return ErrProcessDone;
    if (!TerminateProcess(n.process, 1)) return LastError("TerminateProcess");
    return Error();
  };
  HANDLE job;
  {
    std::lock_guard<std::mutex> lock(n.mu);
    job = n.job;
    n.job = nullptr;
  }
  if (job != nullptr) {
    Error terminate, close;
    if (!TerminateJobObject(job, 1)) terminate = LastError("TerminateJobObject");
    if (!CloseHandle(job)) close = LastError("CloseHandle");
    if (!terminate || !close) return Error();
    return Error::Join({terminate, close, terminate_child()});
  }
  return terminate_child();
}

Error JobProcess::Wait() {
  Native& n = *native_;
  {
    std::lock_guard<std::mutex> lock(n.mu);
    if (n.waited) return Error::New("wait: Wait was already called");
  }
  Error wait_err;
  if (WaitForSingleObject(n.process, INFINITE) != WAIT_OBJECT_0) wait_err = LastError("WaitForSingleObject");
  DWORD code = 0;
  if (!wait_err && !GetExitCodeProcess(n.process, &code)) wait_err = LastError("GetExitCodeProcess");

  // Output still held open by a descendant is abandoned after the limit.
  // A read is cancelled only while the pipe is empty: the reader, slow on a
  // loaded machine, takes what is waiting and then stops by itself.
  if (WaitForSingleObject(n.reader, kOutputDrainMillis) == WAIT_TIMEOUT) {
    n.stop.store(true);
    int spared = 0;
    do {
      DWORD waiting = 0;
      bool pending = PeekNamedPipe(n.out_read, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;
      if (!pending || ++spared > 20) CancelSynchronousIo(n.reader);
    } while (WaitForSingleObject(n.reader, 50) == WAIT_TIMEOUT);
    n.CopyBuffered();
  }
  CloseH(n.reader);
  CloseH(n.out_read);

  HANDLE job;
  {
    std::lock_guard<std::mutex> lock(n.mu);
    job = n.job;
    n.job = nullptr;
    n.waited = true;
    if (!wait_err) n.status = ExitStatus{static_cast<int>(code), false, 0};
    // Nothing of the run is kept past Wait: a long session starts thousands.
    CloseH(n.process);
  }
  if (job != nullptr) CloseHandle(job);  // ends whatever the child left in the job
  if (wait_err) return wait_err;
  return ExitCodeError(code);
}

std::optional<ExitStatus> JobProcess::exit_status() const {
  std::lock_guard<std::mutex> lock(native_->mu);
  return native_->status;
}

}  // namespace korvex::platform
