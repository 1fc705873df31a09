// The boot clock of the POSIX backend, open to process identity and to its
// tests, which step a clock of their own instead of the machine's.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvex::platform::detail {

// One line of the boot clock file: "<boot id> <seconds>\n".
struct BootStart {
  std::string boot_id;
  std::int64_t seconds = 0;
  friend bool operator==(const BootStart&, const BootStart&) = default;
};
// Nothing for a text that is not exactly one such line with a boot id of
// letters, digits and hyphens and a positive number of seconds.
std::optional<BootStart> ParseBootStart(std::string_view text);
std::string FormatBootStart(const BootStart& start);

// What a boot clock reads of the machine.
struct BootSource {
  std::function<Result<std::string>()> boot_id;
  // The boot's start as the wall clock puts it now, in whole seconds.
  std::function<Result<std::int64_t>()> boot_time_now;
  // Whole seconds since the boot, which no wall-clock step moves.
  std::function<Result<std::int64_t>()> uptime;
};
// /proc/sys/kernel/random/boot_id, the btime line of /proc/stat and
// CLOCK_BOOTTIME.
BootSource SystemBootSource();
Result<std::int64_t> BootTimeNow();

// Whether a kept boot start can stand for this boot `uptime` seconds in:
// positive, and every process started so far gets an instant that records
// hold (a year up to 9999).
bool UsableBootStart(std::int64_t seconds, std::int64_t uptime);

// The seconds of an instant `offset` seconds after the boot's start; an
// error past the instants that records hold, never an overflow.
Result<std::int64_t> SecondsAfterBoot(std::int64_t boot_start, std::int64_t offset);

// How long a manager waits for the boot clock file's lock before it goes on
// with its own reading: whoever holds it longer is not a manager writing
// one line.
inline constexpr int kBootClockLockMillis = 5000;

class BootClock {
 public:
  explicit BootClock(BootSource source) : source_(std::move(source)) {}
  BootClock(const BootClock&) = delete;
  BootClock& operator=(const BootClock&) = delete;

  // The boot's start in seconds: the kept one, else the first reading.
  Result<std::int64_t> StartSeconds();
  // See UseBootClockFile. A file made across a step may hold another start
  // than this clock read: the file's wins, since every manager keeps to it.
  // `lock_wait_millis` bounds the waits for the file's lock, together.
  Error UseFile(const std::string& path, int lock_wait_millis = kBootClockLockMillis);

 private:
  BootSource source_;
  std::mutex mu_;
  std::optional<std::int64_t> start_;  // guarded by mu_
};

// The one clock of this process.
BootClock& ProcessBootClock();

}  // namespace korvex::platform::detail
