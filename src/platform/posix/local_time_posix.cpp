/*
 * Converts a system_clock time point to local calendar fields, falling back to UTC when
 * localtime_r fails, and shifts tm_year from 1900 and tm_mon from 0.
 */
#include <time.h>

#include "platform/local_time.h"

namespace korvex::platform {

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace korvex::platform
