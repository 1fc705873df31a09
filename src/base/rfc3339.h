// RFC 3339 time text in UTC: formatting with up to nine fractional digits
// (trailing zeros dropped, no point when the fraction is zero) or in whole
// seconds, and parsing with the leniency of Go's time.Parse(RFC3339Nano, ...).
// Instants are kept as seconds and nanoseconds since 1970-01-01T00:00:00Z so
// that years far from 1970 (a Windows file time of 0 is 1601) still fit.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvex::rfc3339 {

// The seconds of the instants that four-digit years hold, the only ones
// Parse reads back: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kMinSeconds = -62167219200;
inline constexpr std::int64_t kMaxSeconds = 253402300799;

struct Instant {
  std::int64_t seconds = 0;  // since the Unix epoch, rounded towards -infinity
  std::int32_t nanos = 0;    // always in [0, 999999999]

  static Instant FromUnixNanos(std::int64_t nanos_since_epoch);
  // Normalises any nanosecond value into [0, 1e9).
  static Instant FromSecondsAndNanos(std::int64_t seconds, std::int64_t nanos);
  static Instant FromTimePoint(std::chrono::system_clock::time_point t);

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// "2026-03-01T10:15:30.1234567Z": the fraction keeps up to nine digits with
// trailing zeros dropped and is left out when zero. Years outside 0..9999
// are written with as many digits as they need (a minus sign before zero).
std::string FormatNano(Instant t);
std::string FormatNano(std::chrono::system_clock::time_point t);

// "2026-03-01T10:15:30Z": the fraction is cut off.
std::string FormatSeconds(Instant t);
std::string FormatSeconds(std::chrono::system_clock::time_point t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z" or with a "+hh:mm"/"-hh:mm" zone.
// The fraction may be introduced by '.' or ',' and have any length (digits
// past the ninth are ignored). Refused: lowercase 't' or 'z', hour 24,
// second 60, dates that are not on the calendar, anything trailing.
Result<Instant> Parse(std::string_view text);

}  // namespace korvex::rfc3339
