/*
 * Finds the services that run in one process, on Windows and on Linux. On Windows,
 * WindowsServicesForPID opens the service control manager through the injected ops and enumerates
 * into a buffer that it grows as told. It hands the final buffer and the buffer's own address to
 * DecodeWindowsServicesForPID, which walks the fixed-size entries and reads each matching name
 * through UTF16StringInBuffer, and then it closes the manager. On Linux, SystemdUnitFromCgroup
 * picks one line of a cgroup listing and takes a service unit from that line's path.
 */
#include "occupant/services.h"

#include "base/unicode.h"
#include "occupant/errors.h"
#include "occupant/target.h"
#include "process/process.h"

namespace korvex::occupant {

namespace {

// Layout of one enumeration entry: 56 bytes, with the 8-byte name pointer at byte 0 and the 4-byte
// little-endian process ID at byte 44.
constexpr std::size_t kEntrySize = 56;
constexpr std::size_t kPIDOffset = 44;
// Status that asks for a larger buffer and sets bytes_needed; growth is capped at 1 MiB and the
// number of calls at three.
constexpr std::uint32_t kErrorMoreData = 234;
constexpr std::uint32_t kMaxServiceBuffer = 1 << 20;
constexpr int kMaxEnumerations = 3;

// Little-endian reads with no bounds check; DecodeWindowsServicesForPID keeps every read inside b
// by checking count * 56 against the buffer size first.
std::uint64_t LE64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

std::uint32_t LE32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

std::optional<std::string> UTF16StringInBuffer(std::span<const std::uint8_t> buffer, std::uint64_t base,
                                               std::uint64_t ptr) {
  // ptr is an absolute address, so it must lie at or past base; the difference is the byte offset
  // into buffer.
  if (ptr < base) return std::nullopt;
  const std::uint64_t offset = ptr - base;
  // An odd offset is refused because UTF-16 units are read as pairs from the offset onward.
  if (offset >= buffer.size() || offset % 2 != 0) return std::nullopt;
  std::u16string units;
  // The loop ignores a lone trailing byte, and reaching the end without a zero unit means the
  // string is unterminated, which gives nullopt.
  for (std::size_t at = static_cast<std::size_t>(offset); at + 1 < buffer.size(); at += 2) {
    const char16_t u = static_cast<char16_t>(buffer[at] | (buffer[at + 1] << 8));
    if (u == 0) return unicode::Utf16ToUtf8(units);
    units.push_back(u);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> DecodeWindowsServicesForPID(std::span<const std::uint8_t> buffer,
                                                             std::uint64_t base, std::uint32_t count,
                                                             std::int64_t pid) {
  std::vector<std::string> names;
  // With no entries the result is empty and the buffer is not examined, even when it is empty.
  if (count == 0) return names;
  // Widened to 64 bits so count * 56 cannot wrap; for example, count 4 needs 224 bytes before any
  // entry is read.
  if (static_cast<std::uint64_t>(count) * kEntrySize > buffer.size()) return ErrOccupantIdentityUnavailable;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kEntrySize;
    const std::uint32_t entry_pid = LE32(buffer, at + kPIDOffset);
    // An entry with process ID 0 never matches, so asking for pid 0 returns no names.
    if (entry_pid == 0 || static_cast<std::int64_t>(entry_pid) != pid) continue;
    // Only a matching entry has its name pointer followed, so a bad pointer in another process's
    // entry is never read.
    std::optional<std::string> name = UTF16StringInBuffer(buffer, base, LE64(buffer, at));
    if (!name || name->empty()) return ErrOccupantIdentityUnavailable;
    names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<std::string>> WindowsServicesForPID(std::int64_t pid, const ServiceManagerOps& ops) {
  // Checked before Open, so an out-of-range PID never touches the manager.
  if (pid < 1 || pid > 0xFFFFFFFFLL) return process::ErrProcessNotFound;
  Result<std::intptr_t> manager = ops.Open();
  if (!manager.ok()) return manager.error();
  // The enumeration runs in a lambda so that each of its outcomes comes back here and reaches
  // Close below.
  auto enumerate = [&]() -> Result<std::vector<std::string>> {
    std::vector<std::uint8_t> buffer;
    for (int call = 0; call < kMaxEnumerations; ++call) {
      // The first call passes an empty buffer; each later call passes one sized from the previous
      // answer.
      const platform::ServiceEnumeration e = ops.Enumerate(*manager, buffer);
      if (e.error == 0) {
        // Name pointers are absolute addresses into the filled buffer, so the buffer's own address
        // is the base; it is read after the last call because assign may move the storage.
        return DecodeWindowsServicesForPID(buffer, reinterpret_cast<std::uintptr_t>(buffer.data()), e.count, pid);
      }
      if (e.error != kErrorMoreData) return e.os_error ? e.os_error : Error::New("enumerate services failed");
      // Growth stops when the requested size is no larger than the current buffer, since that
      // would only repeat the call, or when it exceeds 1 MiB. For example, with sizes 0, 100 and
      // 200, a third more-data answer ends the loop.
      if (e.bytes_needed <= buffer.size() || e.bytes_needed > kMaxServiceBuffer) break;
      buffer.assign(e.bytes_needed, 0);
    }
    // Three more-data answers, or a refused growth, leave the identity unknown.
    return ErrOccupantIdentityUnavailable;
  };
  Result<std::vector<std::string>> names = enumerate();
  Error closed = ops.Close(*manager);
  // A close failure replaces only a success; an enumeration error is kept.
  if (names.ok() && closed) return closed;
  return names;
}

ServiceSet SystemdUnitFromCgroup(std::string_view cgroup) {
  std::string_view unified, named;
  bool have_unified = false, have_named = false;
  // The text is split into lines, and only the first unified line (hierarchy 0, no controllers)
  // and the first name=systemd line are kept.
  while (!cgroup.empty()) {
    const std::size_t end = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, end);
    cgroup.remove_prefix(end == std::string_view::npos ? cgroup.size() : end + 1);
    // "hierarchy-ID:controller-list:cgroup-path"
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty() && !have_unified) {
      unified = path;
      have_unified = true;
    } else if (controllers == "name=systemd" && !have_named) {
      named = path;
      have_named = true;
    }
  }
  ServiceSet out;
  if (!have_unified && !have_named) return out;
  // The unified line wins whenever it is present, even when its path is "/", which yields no unit.
  std::string_view path = have_unified ? unified : named;
  // The elements of the path, then the last ".service" one after the
  // first marker that names a service manager.
  std::vector<std::string_view> parts;
  // Empty elements from leading, doubled or trailing slashes are dropped.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  auto is_user_manager = [&](std::string_view p) {
    constexpr std::string_view kPrefix = "user@";
    if (p.size() <= kPrefix.size() + 8 || p.substr(0, kPrefix.size()) != kPrefix || !ends_with(p, ".service")) {
      return false;
    }
    const std::string_view uid = p.substr(kPrefix.size(), p.size() - kPrefix.size() - 8);
    for (char c : uid) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Only the first marker counts: once one is found, the function returns with or without a unit.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool system = parts[i] == "system.slice";
    const bool user = !system && is_user_manager(parts[i]);
    if (!system && !user) continue;
    // The scan runs from the end back to just after the marker, so the innermost .service wins and
    // the user manager's own element is never taken.
    for (std::size_t k = parts.size(); k > i + 1; --k) {
      if (ends_with(parts[k - 1], ".service")) {
        out.Kind = system ? kKindSystemdSystem : kKindSystemdUser;
        out.Scope = system ? kScopeSystem : kScopeUser;
        out.Names.emplace_back(parts[k - 1]);
        return out;
      }
    }
    return out;
  }
  return out;
}

}  // namespace korvex::occupant
