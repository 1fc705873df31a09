/*
 * Converts a system_clock time point to local calendar fields by way of Windows FILETIME ticks and
 * the current time zone. If the ticks cannot be turned into a SYSTEMTIME, the current local time
 * is used instead. If the time-zone conversion fails, the UTC fields are kept.
 */
#include <windows.h>

#include "platform/local_time.h"

namespace korvex::platform {

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t) {
  // FILETIME counts 100 ns ticks since 1601-01-01 UTC.
  constexpr long long kEpochDelta = 116444736000000000LL;
  long long ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                    kEpochDelta;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) GetLocalTime(&local);
  else if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return CivilTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace korvex::platform
