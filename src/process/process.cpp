/*
 * Identifies processes by PID, creation instant and normalised image path, and validates, compares
 * or signals them through that identity. Inspect reads the live values through
 * platform::ProcessQuery and normalises the path. Validate compares a recorded identity with the
 * live one and with an expected executable, and Signal sends only after Validate answers genuine.
 * AnchorLaunchIdentity swaps a start text read elsewhere for the boot-clock text when both name
 * the same instant.
 */
#include "process/process.h"

#include <utility>

#include "base/path.h"
#include "base/rfc3339.h"
#include "base/unicode.h"

namespace korvex::process {
namespace {

// The UNC prefix is tested first because the shorter prefix also matches it.
// "\\?\UNC\srv\share\a.exe" becomes "\\srv\share\a.exe".
constexpr std::string_view kLongUncPrefix = R"(\\?\UNC\)";
constexpr std::string_view kLongPrefix = R"(\\?\)";

// Go's filepath.Split: the directory keeps its trailing separator.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view p) {
  // Walks back to the last separator but never into the volume name. "C:\x\y.exe" splits into
  // "C:\x\" and "y.exe".
  const std::size_t vol = path::native::VolumeName(p).size();
  std::size_t i = p.size();
  while (i > vol && !path::native::IsSeparator(p[i - 1])) --i;
  return {p.substr(0, i), p.substr(i)};
}

}  // namespace

const Error ErrIdentityMismatch = Error::New("process identity mismatch");

// kStale and any value outside the enum both give "stale".
std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kGenuine:
      return "genuine";
    case Status::kAbsent:
      return "absent";
    case Status::kStale:
      break;
  }
  return "stale";
}

std::string FormatStartedAt(const rfc3339::Instant& instant) { return rfc3339::FormatNano(instant); }

Result<std::string> NormalizeExecutable(std::string_view raw) {
  std::string_view p = unicode::TrimSpace(raw);
  std::string text;
  if (p.substr(0, kLongUncPrefix.size()) == kLongUncPrefix) {
    text = R"(\\)";
    text.append(p.substr(kLongUncPrefix.size()));
  } else if (p.substr(0, kLongPrefix.size()) == kLongPrefix) {
    text = std::string(p.substr(kLongPrefix.size()));
  } else {
    text = std::string(p);
  }
  // Reached when trimming and prefix removal leave nothing, as for a bare "\\?\".
  if (text.empty()) return Error::New("empty executable path");

  KORVEX_ASSIGN_OR_RETURN(std::string absolute, platform::AbsolutePath(text));
  const auto [dir, name] = SplitLast(absolute);
  if (dir.empty()) return absolute;
  // Only the directory is resolved: the final name is what the process was
  // started as, even when it is itself a link.
  Result<std::string> resolved = platform::ResolveDirectory(dir);
  // When resolving the directory fails, the absolute path is kept rather than reporting an error.
  if (!resolved.ok()) return absolute;
  return path::native::Join({*resolved, name});
}

Result<Identity> Inspect(std::int64_t pid) {
  // PIDs below 1 are refused without asking the OS.
  if (pid < 1) return ErrProcessNotFound;
  KORVEX_ASSIGN_OR_RETURN(platform::ProcessQuery query, platform::ProcessQuery::Open(pid));
  KORVEX_ASSIGN_OR_RETURN(rfc3339::Instant created, query.CreationInstant());
  KORVEX_ASSIGN_OR_RETURN(std::string image, query.ImagePath());
  Result<std::string> executable = NormalizeExecutable(image);
  if (!executable.ok()) return Error::Wrap("normalize process executable", executable.error());
  return Identity{pid, FormatStartedAt(created), std::move(executable).value()};
}

// Any failure to parse, open or read returns the identity unchanged. The boot-clock instant is
// tried first and the wall-clock reading second, and on a match StartedAt is rewritten from the
// boot-clock instant.
Identity AnchorLaunchIdentity(const Identity& given) {
  if (!given.Complete()) return given;
  Result<rfc3339::Instant> named = rfc3339::Parse(given.StartedAt);
  Result<platform::ProcessQuery> query = platform::ProcessQuery::Open(given.PID);
  if (!named.ok() || !query.ok()) return given;
  Result<rfc3339::Instant> kept = query->CreationInstant();
  if (!kept.ok()) return given;
  if (*named != *kept) {
    Result<rfc3339::Instant> wall = query->CreationInstantOnWallClock();
    if (!wall.ok() || *named != *wall) return given;
  }
  Identity anchored = given;
  anchored.StartedAt = FormatStartedAt(*kept);
  return anchored;
}

// The texts are compared as instants, so "…:00.5Z" and "…:00.500Z" match. Text that does not parse
// matches nothing.
bool sameStartIdentity(std::string_view a, std::string_view b) {
  Result<rfc3339::Instant> ta = rfc3339::Parse(a);
  Result<rfc3339::Instant> tb = rfc3339::Parse(b);
  return ta.ok() && tb.ok() && *ta == *tb;
}

bool sameExecutable(std::string_view a, std::string_view b) { return unicode::EqualFold(a, b); }

// Steps in order: an incomplete record or empty expected path is stale without error; a missing
// process is absent; other inspect or normalisation errors are stale with that error. Genuine
// requires an equal start, and the recorded executable must equal both the live one and the
// expected one.
Validation Validate(const Identity& recorded, std::string_view expected) {
  if (!recorded.Complete() || expected.empty()) return {Status::kStale, Error()};
  Result<Identity> live = Inspect(recorded.PID);
  if (!live.ok()) {
    if (live.error().Is(ErrProcessNotFound)) return {Status::kAbsent, Error()};
    return {Status::kStale, live.error()};
  }
  Result<std::string> recorded_exe = NormalizeExecutable(recorded.Executable);
  if (!recorded_exe.ok()) return {Status::kStale, recorded_exe.error()};
  Result<std::string> expected_exe = NormalizeExecutable(expected);
  if (!expected_exe.ok()) return {Status::kStale, expected_exe.error()};
  // live->Executable was already normalised by Inspect.
  if (sameStartIdentity(recorded.StartedAt, live->StartedAt) && sameExecutable(*recorded_exe, live->Executable) &&
      sameExecutable(*recorded_exe, *expected_exe)) {
    return {Status::kGenuine, Error()};
  }
  return {Status::kStale, Error()};
}

// A normalisation error on either side is returned as an error, not as false.
Result<bool> SameIdentity(const Identity& a, const Identity& b) {
  if (!a.Complete() || !b.Complete()) return false;
  KORVEX_ASSIGN_OR_RETURN(std::string exe_a, NormalizeExecutable(a.Executable));
  KORVEX_ASSIGN_OR_RETURN(std::string exe_b, NormalizeExecutable(b.Executable));
  return a.PID == b.PID && sameStartIdentity(a.StartedAt, b.StartedAt) && sameExecutable(exe_a, exe_b);
}

// A validation error is returned as is. Any other non-genuine result becomes, for example,
// "process identity mismatch: absent", with ErrIdentityMismatch as its cause so Is matches it.
Error Signal(const Identity& recorded, std::string_view expected, ProcessSignal signal) {
  Validation v = Validate(recorded, expected);
  if (v.error) return v.error;
  if (v.status != Status::kGenuine) {
    return Error::WithCause(ErrIdentityMismatch.Message() + ": " + std::string(StatusText(v.status)),
                            ErrIdentityMismatch);
  }
  return platform::SignalProcess(recorded.PID, signal);
}

// Uses the record's own executable as the expected one.
Error SignalIdentity(const Identity& recorded, ProcessSignal signal) {
  return Signal(recorded, recorded.Executable, signal);
}

}  // namespace korvex::process
