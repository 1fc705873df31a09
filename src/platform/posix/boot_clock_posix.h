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
};
// /proc/sys/kernel/random/boot_id and the btime line of /proc/stat.
BootSource SystemBootSource();
Result<std::int64_t> BootTimeNow();

class BootClock {
 public:
  explicit BootClock(BootSource source) : source_(std::move(source)) {}
  BootClock(const BootClock&) = delete;
  BootClock& operator=(const BootClock&) = delete;

  // The boot's start in seconds: the kept one, else the first reading.
  Result<std::int64_t> StartSeconds();
  // See UseBootClockFile. A file made across a step may hold another start
  // than this clock read: the file's wins, since every manager keeps to it.
  Error UseFile(const std::string& path);

 private:
  BootSource source_;
  std::mutex mu_;
  std::optional<std::int64_t> start_;  // guarded by mu_
};

// The one clock of this process.
BootClock& ProcessBootClock();

}  // namespace korvex::platform::detail
