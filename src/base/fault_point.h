// Named points before the mutating file steps of the Agent transactions,
// for the crash and failure tests. They exist only in builds configured
// with KORVEX_FAULT_POINTS (the test builds); everywhere else Point is an
// empty inline function and nothing of this reaches the binary.
//
// A process of a test build reads three variables once:
//   KORVEX_FAULT_AT      the 1-based number of the point to act on;
//   KORVEX_FAULT_ACTION  "kill" (default): end the process at once with
//                        status 137, running no clean-up; "fail": the step
//                        fails with "injected fault" instead of running;
//   KORVEX_FAULT_TRACE   a file that gets one line "<number> <label>" per
//                        point reached, to learn the steps of a run.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvex::fault {

#if defined(KORVEX_FAULT_POINTS)
// Counts the point and acts when it is the chosen one.
Error Point(std::string_view label);
#else
inline Error Point(std::string_view) { return Error(); }
#endif

}  // namespace korvex::fault
