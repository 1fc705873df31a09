// Named points before the mutating file steps of the Agent transactions,
// for the crash and failure tests. They exist only in builds configured
// with KORVEX_FAULT_POINTS (the test builds); everywhere else Point is an
// empty inline function and nothing of this reaches the binary.
//
// A process of a test build reads three variables once:
//   KORVEX_FAULT_AT      the 1-based numbers of the points to act on,
//                        separated by commas;
//   KORVEX_FAULT_ACTION  "kill" (default): end the process at once with
//                        status 137, running no clean-up; "fail": the step
//                        fails with "injected fault" instead of running;
//                        "plant": a file is made at KORVEX_FAULT_PLANT
//                        holding kPlantedText, and the step then runs, as
//                        when another program makes a file meanwhile;
//   KORVEX_FAULT_PLANT   the path of that file;
//   KORVEX_FAULT_TRACE   a file that gets one line "<number> <label>" per
//                        point reached, to learn the steps of a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::fault {

// What a planted file holds: a JSON object, as an agent's own file would.
inline constexpr std::string_view kPlantedText = "{\"made_by\":\"another program, while the step ran\"}\n";

#if defined(KORVEX_FAULT_POINTS)
inline constexpr bool kEnabled = true;
// Counts the point and acts when it is a chosen one.
Error Point(std::string_view label);
// In-process tests and test children: from now on count from zero, fail
// the points `fail_at`, end the process at `kill_at`, and record the
// labels reached; replaces the variables.
void Arm(std::vector<long> fail_at, std::vector<long> kill_at = {});
// After Arm: at the points `at`, a file holding kPlantedText is made at
// `path` before the step runs.
void Plant(std::vector<long> at, std::string path);
// The labels reached since Arm, in order.
std::vector<std::string> Labels();
#else
inline constexpr bool kEnabled = false;
inline Error Point(std::string_view) { return Error(); }
#endif

}  // namespace korvex::fault
