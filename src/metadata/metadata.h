// The build's identity: four values fixed when the manager is built and two
// constants of this program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/records.h"

namespace korvex::metadata {

inline constexpr std::string_view kManagementProtocolVersion = "4";

// The build date of a program linked without a stamp of its build (the tests
// and tools); the manager's link stamps the time of its build, or the time
// SOURCE_DATE_EPOCH gives for a reproducible build.
inline constexpr std::string_view kUnstampedBuildDate = "1970-01-01T00:00:00Z";

namespace internal {
// RFC 3339 text in UTC, whole seconds.
extern const char kBuildDate[];
}  // namespace internal

std::string_view Version();
std::string_view Commit();
std::string_view BuildDate();
std::string_view DeploymentID();
// "windows/amd64" or "linux/amd64": the target the build was made for.
std::string_view Target();
// The built-in simplify text of the model catalog, unparsed.
std::string_view SimplifyText();

// The six values as manager.info answers them.
protocol::ManagerInfoResult Info();

// The built-in simplify setting: ASCII-only and "true" or "false" in any
// letter case; anything else is "invalid embedded simplify value".
Result<bool> ParseSimplify();
Result<bool> ParseSimplifyText(std::string_view text);

}  // namespace korvex::metadata
