// The services that run in a listening process: the Windows service control
// manager's process list (its three-call enumeration and the decoding of
// its buffer) and the systemd unit of a Linux process from its cgroup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/occupant.h"

namespace korvex::occupant {

// The services found in a process: their names and, for a valid record,
// the supervisor kind and scope they form.
struct ServiceSet {
  std::string Kind;
  std::string Scope;
  std::vector<std::string> Names;  // empty: no service runs in it
};

// The NUL-terminated UTF-16 string at the absolute address `ptr` of a
// buffer that lies at address `base`, as UTF-8 (unpaired surrogates become
// U+FFFD); nullopt unless it starts at an even offset inside the buffer
// and ends inside it.
std::optional<std::string> UTF16StringInBuffer(std::span<const std::uint8_t> buffer, std::uint64_t base,
                                               std::uint64_t ptr);

// The names of the services of `pid` in an ENUM_SERVICE_STATUS_PROCESSW
// array of `count` 56-byte entries (name pointer at byte 0, process ID at
// byte 44), in entry order. A buffer shorter than the entries, or a
// matching entry whose name cannot be read or is empty:
// ErrOccupantIdentityUnavailable.
Result<std::vector<std::string>> DecodeWindowsServicesForPID(std::span<const std::uint8_t> buffer,
                                                             std::uint64_t base, std::uint32_t count,
                                                             std::int64_t pid);

// The three operations on the service control manager.
struct ServiceManagerOps {
  std::function<Result<std::intptr_t>()> Open;
  std::function<platform::ServiceEnumeration(std::intptr_t manager, std::span<std::uint8_t> buffer)> Enumerate;
  std::function<Error(std::intptr_t manager)> Close;
};

// At most three enumerations: the buffer grows to the needed size only when
// that is larger than the current one and at most 1 MiB. The manager is
// closed on every way out; its close failure counts only when nothing else
// failed. A PID outside 1..4294967295: process::ErrProcessNotFound.
Result<std::vector<std::string>> WindowsServicesForPID(std::int64_t pid, const ServiceManagerOps& ops);

// The systemd unit of a process from the text of /proc/<pid>/cgroup: the
// unified "0::" line, else the "name=systemd" line; the last ".service"
// element of its path after "system.slice" is a "systemd_system" unit, after
// "user@<uid>.service" a "systemd_user" unit. No such element: no names.
ServiceSet SystemdUnitFromCgroup(std::string_view cgroup);

}  // namespace korvex::occupant
