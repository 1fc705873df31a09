// Port-occupant calls on Windows with the Win32 functions as the occupant
// rules name them: the service control manager, the session and token user
// of a process and the PROCESS_TERMINATE preflight.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>
#include <winsvc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/occupant.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

namespace {

using win32::LastError;
using win32::Narrow;
using win32::WinError;

// The range is 1 to the DWORD maximum, so the static_cast<DWORD> calls below never truncate or
// pass 0; values outside it are reported as a missing process.
bool ValidPID(std::int64_t pid) { return pid >= 1 && pid <= 0xFFFFFFFFLL; }

// Error 87 from a process call: the PID names no process.
Error ProcessError(const std::string& step, DWORD e) {
  if (e == ERROR_INVALID_PARAMETER) return ErrProcessNotFound;
  return WinError(step, e);
}

// The token user of an open process as a string SID.
Result<std::string> TokenUserSID(HANDLE process, const char* missing) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return LastError("OpenProcessToken");
  // out starts as an error carrying the caller's message and is replaced only when every step
  // succeeds, so any failure after the token opens yields that message.
  Result<std::string> out = Error::New(missing);
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size >= sizeof(TOKEN_USER)) {
    // A uint64_t buffer keeps TOKEN_USER aligned; the size is rounded up to whole 8-byte words,
    // for example 44 bytes gives 6 words.
    std::vector<std::uint64_t> buf((size + 7) / 8);
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
      wchar_t* text = nullptr;
      if (user->User.Sid != nullptr && ConvertSidToStringSidW(user->User.Sid, &text) && text != nullptr) {
        // ConvertSidToStringSidW allocates the string with LocalAlloc, so it is freed once it has
        // been narrowed.
        out = Narrow(text, wcslen(text));
        LocalFree(text);
      }
    }
  }
  // The token is closed on every path that opened it.
  CloseHandle(token);
  return out;
}

}  // namespace

// Returns the TCP port for a service name in host byte order, or 0 when the name is unknown,
// contains a NUL, or Winsock could not start.
std::uint16_t LookupTCPService(std::string_view name) {
  const std::string n(name);
  // c_str would cut the name at an embedded NUL and look up only its prefix, so such names are
  // rejected.
  if (n.find('\0') != std::string::npos) return 0;
  // Winsock is started once, on the first call, and the result is cached for every later call.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return 0;
  const servent* found = getservbyname(n.c_str(), "tcp");
  if (found == nullptr) return 0;
  return ntohs(static_cast<u_short>(found->s_port));
}

Result<bool> InServicesSession(std::int64_t pid) {
  if (!ValidPID(pid)) return ErrProcessNotFound;
  DWORD session = 0;
  if (!ProcessIdToSessionId(static_cast<DWORD>(pid), &session)) {
    return ProcessError("ProcessIdToSessionId", GetLastError());
  }
  // Session 0 is the services session; any other session gives false.
  return session == 0;
}

Result<std::string> ProcessUserID(std::int64_t pid) {
  if (!ValidPID(pid)) return ErrProcessNotFound;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return LastError("OpenProcess");
  Result<std::string> sid = TokenUserSID(process, "process SID unavailable");
  CloseHandle(process);
  return sid;
}

Result<std::string> CurrentUserID() {
  Result<std::string> sid = TokenUserSID(GetCurrentProcess(), "current SID unavailable");
  // Any failure is replaced by a fixed message, which drops the OS detail.
  if (!sid.ok()) return Error::New("current SID unavailable");
  return sid;
}

Error PreflightTerminate(std::int64_t pid) {
  if (!ValidPID(pid)) return ErrProcessNotFound;
  // The process is opened with PROCESS_TERMINATE only to learn whether that right would be
  // granted, and is closed without being terminated.
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ProcessError("OpenProcess", GetLastError());
  if (!CloseHandle(process)) return ProcessError("CloseHandle", GetLastError());
  return Error();
}

Result<std::intptr_t> OpenServiceManager() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return LastError("OpenSCManagerW");
  // The SC_HANDLE travels as an intptr_t and is cast back in EnumerateServiceProcesses and
  // CloseServiceManager.
  return reinterpret_cast<std::intptr_t>(manager);
}

// Makes one EnumServicesStatusExW call into the given buffer, passing null when the buffer is
// empty, and reports the bytes needed and the count returned so the caller can size a larger
// buffer.
ServiceEnumeration EnumerateServiceProcesses(std::intptr_t manager, std::span<std::uint8_t> buffer) {
  ServiceEnumeration e;
  DWORD needed = 0, returned = 0;
  const BOOL ok = EnumServicesStatusExW(reinterpret_cast<SC_HANDLE>(manager), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                        SERVICE_STATE_ALL, buffer.empty() ? nullptr : buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &needed, &returned, nullptr, nullptr);
  // On failure both the raw code and a wrapped error are kept; needed and returned are copied
  // whether or not the call succeeded.
  if (!ok) {
    e.error = GetLastError();
    e.os_error = WinError("EnumServicesStatusExW", e.error);
  }
  e.bytes_needed = needed;
  e.count = returned;
  return e;
}

Error CloseServiceManager(std::intptr_t manager) {
  if (!CloseServiceHandle(reinterpret_cast<SC_HANDLE>(manager))) return LastError("CloseServiceHandle");
  return Error();
}

OccupantCalls NativeOccupantCalls() {
  // Bundles the three service-manager functions as the native calls for the occupant logic.
  return ServiceManagerCalls{OpenServiceManager, EnumerateServiceProcesses, CloseServiceManager};
}

}  // namespace korvex::platform
