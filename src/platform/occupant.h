// The OS calls behind port-occupant inspection: the session, user and
// services of a process, the current user, a termination preflight, and the
// holders of a socket. Raw material only; the occupant component decodes and
// decides. The listener table itself is read through listener_table.h.
//
// A process that is gone is reported as ErrProcessNotFound; every other
// failure passes through with its OS error number (IsPermission of file.h
// tells a refusal).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace korvex::platform {

// The port of a TCP service name (getservbyname), 0 when unknown.
std::uint16_t LookupTCPService(std::string_view name);

// Whether a process runs in the services session. Windows:
// ProcessIdToSessionId gives session 0. POSIX: never, once getsid finds the
// process; getsid answers 0 for every process whose session leader lies
// outside this PID namespace (any container), so a session tells nothing of
// services there, and system services are told by their cgroup instead.
Result<bool> InServicesSession(std::int64_t pid);

// The user a process runs as, as text. Windows: the token user's string
// SID (OpenProcess, OpenProcessToken, GetTokenInformation,
// ConvertSidToStringSidW); "process SID unavailable" without one. POSIX:
// the real uid of the "Uid:" line of /proc/<pid>/status, in decimal.
Result<std::string> ProcessUserID(std::int64_t pid);

// The user this process runs as, in the same form ("current SID
// unavailable" on Windows when it cannot be read).
Result<std::string> CurrentUserID();

// Whether terminating the process would be allowed, terminating nothing.
// Windows: OpenProcess with PROCESS_TERMINATE, then CloseHandle. POSIX:
// kill with signal 0.
Error PreflightTerminate(std::int64_t pid);

// One EnumServicesStatusExW call: its error (0 on success), the size it
// needs, the entries it returned and, for a failure, the error value.
struct ServiceEnumeration {
  std::uint32_t error = 0;
  std::uint32_t bytes_needed = 0;
  std::uint32_t count = 0;
  Error os_error;
};

#if defined(_WIN32)
// The local service control manager opened with
// SC_MANAGER_ENUMERATE_SERVICE.
Result<std::intptr_t> OpenServiceManager();
// EnumServicesStatusExW with SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
// SERVICE_STATE_ALL, the buffer (none when empty), no resume handle and no
// group.
ServiceEnumeration EnumerateServiceProcesses(std::intptr_t manager, std::span<std::uint8_t> buffer);
// CloseServiceHandle.
Error CloseServiceManager(std::intptr_t manager);
#else
// The text of /proc/<pid>/cgroup.
Result<std::string> ReadProcessCgroup(std::int64_t pid);
// The processes whose descriptors hold the socket `inode` (each as
// ProcessHoldsSocket of listener_table.h looks), each once; processes that
// cannot be looked into are skipped. The context is tested between
// processes.
Result<std::vector<std::int64_t>> SocketInodeHolders(const ContextPtr& ctx, std::uint64_t inode);
#endif

// The calls with which this system names a listener's holder and a
// process's services, as one of two kinds, so that callers choose by type:
// Windows names the holder's PID in its table and lists services through
// the service control manager; Linux names a socket inode, whose holders
// are found under /proc, and tells services by the process's cgroup.
struct ServiceManagerCalls {
  Result<std::intptr_t> (*Open)();
  ServiceEnumeration (*Enumerate)(std::intptr_t manager, std::span<std::uint8_t> buffer);
  Error (*Close)(std::intptr_t manager);
};
struct ProcCalls {
  Result<std::string> (*ReadCgroup)(std::int64_t pid);
  Result<std::vector<std::int64_t>> (*SocketHolders)(const ContextPtr& ctx, std::uint64_t inode);
};
using OccupantCalls = std::variant<ServiceManagerCalls, ProcCalls>;

// This system's kind, filled with its own calls.
OccupantCalls NativeOccupantCalls();

}  // namespace korvex::platform
