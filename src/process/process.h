// Process identity: a process named by its PID, its creation instant and its
// normalised image path, which together survive PID reuse. Everything that
// records, compares, validates or signals a process goes through here.
// Stateless and safe to call from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace korvex::process {

// JSON keys, in this order, all three always written: "pid", "started_at",
// "executable".
struct Identity {
  std::int64_t PID = 0;
  // Creation instant in UTC, RFC 3339 with up to nine fractional digits
  // (trailing zeros dropped) and the zone "Z".
  std::string StartedAt;
  // Full image path after NormalizeExecutable.
  std::string Executable;

  // PID above 0 and both texts non-empty; an incomplete identity is never
  // genuine and never equal to anything.
  bool Complete() const { return PID > 0 && !StartedAt.empty() && !Executable.empty(); }

  friend bool operator==(const Identity&, const Identity&) = default;
};

enum class Status {
  kGenuine,  // the live process of that PID is the recorded one, with the expected image
  kStale,    // incomplete, another process holds the PID, or it cannot be examined
  kAbsent,   // no process with that PID exists
};

// "genuine", "stale", "absent".
std::string_view StatusText(Status status);

// "process not found": a PID below 1, or the OS reports the process gone.
inline const Error& ErrProcessNotFound = platform::ErrProcessNotFound;
// "process identity mismatch": a signal refused because validation did not
// answer genuine. Refusals read "process identity mismatch: <status>".
extern const Error ErrIdentityMismatch;

using ProcessSignal = platform::ProcessSignal;

// The identity of the live process `pid`. A normalisation failure is
// wrapped as "normalize process executable: <cause>".
Result<Identity> Inspect(std::int64_t pid);

// Trims white space, turns "\\?\UNC\" into "\\" or drops "\\?\", makes the
// path absolute and clean, and resolves links in its directory part only
// (keeping the cleaned path when that fails). Idempotent.
Result<std::string> NormalizeExecutable(std::string_view path);

// Outcome of Validate; only kStale may carry an error.
struct Validation {
  Status status = Status::kStale;
  Error error;
};

// Checks `recorded` against the live process of its PID and against the
// `expected` executable.
Validation Validate(const Identity& recorded, std::string_view expected);

// The identity that another program read with the wall clock of its own
// moment (the desktop parent on the command line), in the form identities
// are compared in. When its start is the live process's, as the boot clock
// keeps it or as the wall clock puts it now, the boot clock's text takes
// its place, so that no later step of the wall clock makes it another
// process. Otherwise it comes back unchanged, and validation judges it.
Identity AnchorLaunchIdentity(const Identity& given);

// Whether two identities name the same process, without looking at any
// live process: equal PIDs, the same start instant and equal normalised
// executables. An incomplete side gives false without error.
Result<bool> SameIdentity(const Identity& a, const Identity& b);

// Sends `signal` when `recorded` still validates as genuine against its own
// recorded executable.
Error SignalIdentity(const Identity& recorded, ProcessSignal signal);
// Sends `signal` when `recorded` validates as genuine against `expected`.
Error Signal(const Identity& recorded, std::string_view expected, ProcessSignal signal);

// Start texts naming the same instant (both must parse as RFC 3339).
bool sameStartIdentity(std::string_view a, std::string_view b);
// Normalised executables equal under Unicode simple case folding.
bool sameExecutable(std::string_view a, std::string_view b);

// The creation-instant text of StartedAt for an instant.
std::string FormatStartedAt(const rfc3339::Instant& instant);

}  // namespace korvex::process
