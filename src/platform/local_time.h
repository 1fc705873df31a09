// The local wall-clock reading of an instant, in the zone the OS is set to
// (Windows: SystemTimeToTzSpecificLocalTime, the conversion behind
// GetLocalTime; POSIX: localtime_r).
#pragma once

#include <chrono>

namespace korvex::platform {

struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
};

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t);

}  // namespace korvex::platform
