// Process identity on Windows with the calls exactly as the identity rules
// name them; errors 87 and 31 mean "gone" only where those rules say so.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/unicode.h"
#include "platform/process.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

const Error ErrSignalNotSupported = Error::New("not supported by windows");

namespace {

using win32::Narrow;
using win32::Wide;

constexpr DWORD kImageNameUnits = 32768;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeUnixOffset = 116444736000000000LL;

// Asks the system for the text of code in a buffer it allocates, converts it to UTF-8 and trims
// trailing newlines, carriage returns, spaces and periods. When no text comes back, e.g. for code
// 12345, the result is "Windows error 12345".
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = unicode::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error OsError(const std::string& step, DWORD code) {
  return Error::Os(step + ": " + SystemMessage(code), static_cast<int>(code));
}

using GenerateConsoleCtrlEventFn = BOOL(WINAPI*)(DWORD, DWORD);

// Bound by name from the system directory's kernel32.dll on first use.
const win32::TypedSystemBinding<GenerateConsoleCtrlEventFn>& ConsoleCtrl() {
  // A function-local static, so the lookup runs once and concurrent first calls are serialised by
  // the language; a failed bind stays failed for the life of the process.
  static const auto binding =
      win32::BindSystemFunctionAs<GenerateConsoleCtrlEventFn>(L"kernel32.dll", "GenerateConsoleCtrlEvent");
  return binding;
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

Result<ProcessQuery> ProcessQuery::Open(std::int64_t pid) {
  // PIDs are DWORDs on Windows, so a value outside 1 to 0xFFFFFFFF, e.g. 1 << 33, can name no
  // process and is reported as not found without a system call.
  if (pid < 1 || pid > 0xFFFFFFFFLL) return ErrProcessNotFound;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    const DWORD e = GetLastError();
    // Only ERROR_INVALID_PARAMETER and ERROR_GEN_FAILURE mean the PID is gone; any other failure,
    // such as access denied, is returned as an OS error.
    if (e == ERROR_INVALID_PARAMETER || e == ERROR_GEN_FAILURE) return ErrProcessNotFound;
    return OsError("OpenProcess", e);
  }
  ProcessQuery query(pid, reinterpret_cast<std::intptr_t>(h));
  // An exited process keeps its object (and PID) while anyone holds a
  // handle to it, as a zombie does on POSIX; it is gone all the same.
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) {
    const DWORD e = GetLastError();
    if (e == ERROR_GEN_FAILURE) return ErrProcessNotFound;
    return OsError("GetExitCodeProcess", e);
  }
  // Any exit code other than STILL_ACTIVE means the process has exited, so the query is dropped
  // and not found is reported.
  if (code != STILL_ACTIVE) return ErrProcessNotFound;
  return query;
}

void ProcessQuery::Close() {
  // Both -1 and 0 count as no handle, and handle_ is reset to -1 so a second Close does nothing.
  if (handle_ != -1 && handle_ != 0) CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

Result<rfc3339::Instant> ProcessQuery::CreationInstant() const {
  FILETIME creation{}, exit_time{}, kernel{}, user{};
  if (!GetProcessTimes(AsHandle(handle_), &creation, &exit_time, &kernel, &user)) {
    const DWORD e = GetLastError();
    if (e == ERROR_GEN_FAILURE) return ErrProcessNotFound;
    return OsError("GetProcessTimes", e);
  }
  // The two FILETIME halves form one count of 100-nanosecond ticks since 1601, then shift to the
  // Unix epoch. For example, kFileTimeUnixOffset + 15 ticks gives since_epoch 15, seconds 0, rest
  // 15 and 1500 ns. Before 1970, division and remainder truncate toward zero, so rest takes the
  // sign of since_epoch.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
  const std::int64_t since_epoch = ticks - kFileTimeUnixOffset;
  // Seconds and 100 ns units separately: file times reach back to 1601,
  // beyond what a nanosecond count can hold.
  std::int64_t seconds = since_epoch / 10000000;
  std::int64_t rest = since_epoch % 10000000;
  return rfc3339::Instant::FromSecondsAndNanos(seconds, rest * 100);
}

// Creation times are kept as instants: the wall clock's steps never move them.
Result<rfc3339::Instant> ProcessQuery::CreationInstantOnWallClock() const { return CreationInstant(); }

Result<std::string> ProcessQuery::ImagePath() const {
  // size goes in as the buffer's capacity in wide characters and comes back as the length written
  // without the terminator, which is exactly what Narrow converts.
  std::vector<wchar_t> buf(kImageNameUnits);
  DWORD size = kImageNameUnits;
  if (!QueryFullProcessImageNameW(AsHandle(handle_), 0, buf.data(), &size)) {
    const DWORD e = GetLastError();
    if (e == ERROR_GEN_FAILURE) return ErrProcessNotFound;
    return OsError("QueryFullProcessImageNameW", e);
  }
  return Narrow(buf.data(), size);
}

Error SignalProcess(std::int64_t pid, ProcessSignal signal) {
  if (pid < 1 || pid > 0xFFFFFFFFLL) return ErrProcessNotFound;
  const DWORD id = static_cast<DWORD>(pid);
  switch (signal) {
    case ProcessSignal::kInterrupt: {
      const auto& ctrl = ConsoleCtrl();
      if (ctrl.fn == nullptr) return OsError("bind GenerateConsoleCtrlEvent", ctrl.error);
      // The router leads its own process group, so its PID names the group.
      if (!ctrl.fn(CTRL_BREAK_EVENT, id)) return OsError("GenerateConsoleCtrlEvent", GetLastError());
      return Error();
    }
    case ProcessSignal::kKill: {
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, id);
      if (h == nullptr) {
        const DWORD e = GetLastError();
        // Unlike ProcessQuery::Open, only ERROR_INVALID_PARAMETER means gone here;
        // ERROR_GEN_FAILURE is reported as an OS error.
        if (e == ERROR_INVALID_PARAMETER) return ErrProcessNotFound;
        return OsError("OpenProcess", e);
      }
      Error result;
      // The process is ended with exit code 1, and the handle is closed whether or not
      // TerminateProcess succeeded.
      if (!TerminateProcess(h, 1)) result = OsError("TerminateProcess", GetLastError());
      CloseHandle(h);
      return result;
    }
  }
  // Reached for any value outside the two handled enumerators, e.g. a ProcessSignal cast from 7.
  return ErrSignalNotSupported;
}

Error KillLaunchedGroup(std::int64_t pid) { return SignalProcess(pid, ProcessSignal::kKill); }

Result<std::string> AbsolutePath(std::string_view p) {
  // An empty path is read as ".", so it resolves to the current directory.
  const std::wstring in = Wide(p.empty() ? std::string_view(".") : p);
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return OsError("GetFullPathNameW", GetLastError());
    // GetFullPathNameW returns the length without the terminator when the path fits, and the
    // needed size with the terminator when it does not. So n < size means success; otherwise the
    // buffer grows to n + 1 and the call repeats.
    if (n < buf.size()) return path::windows::Clean(Narrow(buf.data(), n));
    buf.resize(n + 1);
  }
}

Result<std::string> ResolveDirectory(std::string_view dir) {
  const std::wstring in = Wide(dir);
  // Access 0 with FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory handle only to ask
  // for its final path.
  HANDLE h = CreateFileW(in.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("CreateFileW", GetLastError());
  std::vector<wchar_t> buf(MAX_PATH + 1);
  DWORD n;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return OsError("GetFinalPathNameByHandleW", e);
    }
    if (n < buf.size()) break;
    buf.resize(n + 1);
  }
  CloseHandle(h);
  std::string out = Narrow(buf.data(), n);
  constexpr std::string_view kLongUnc = R"(\\?\UNC\)";
  constexpr std::string_view kLong = R"(\\?\)";
  // The long-path prefixes GetFinalPathNameByHandleW adds are removed: \\?\UNC\server\share
  // becomes \\server\share and \\?\C:\dir becomes C:\dir.
  if (out.compare(0, kLongUnc.size(), kLongUnc) == 0) {
    out = R"(\\)" + out.substr(kLongUnc.size());
  } else if (out.compare(0, kLong.size(), kLong) == 0) {
    out = out.substr(kLong.size());
  }
  return out;
}

}  // namespace korvex::platform
