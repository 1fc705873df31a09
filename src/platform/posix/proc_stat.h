// The fields of a /proc/<pid>/stat line that process identity reads; a
// header of the POSIX backend only, so that its tests can reach the parser.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace korvex::platform::detail {

struct ProcStat {
  char state = 0;                // field 3
  std::uint64_t flags = 0;       // field 9, the kernel's PF_* bits
  std::int64_t threads = 0;      // field 20, threads not yet released
  std::int64_t start_ticks = 0;  // field 22, clock ticks after boot
};

// PF_EXITING: the process has begun to exit and will not run user code again.
inline constexpr std::uint64_t kProcFlagExiting = 0x4;

// Parses "pid (comm) state ppid ...". comm may hold spaces and parentheses,
// so the fields are counted from the last ')'.
Result<ProcStat> ParseProcStat(std::string_view line);

// A zombie or dead process, or one that is exiting, is gone for identity.
bool IsGone(const ProcStat& stat);

// Exiting, and either not yet a zombie or a zombie leader whose other
// threads are still exiting: it may still hold its files (they are closed
// when its last thread has gone).
bool IsStillExiting(const ProcStat& stat);

}  // namespace korvex::platform::detail
