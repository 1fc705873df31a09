// Path tests of planning that do not touch the file system.
#pragma once

#include <string_view>

namespace korvex::agent {

// Whether the extension (from the last "." after the last "/" or "\")
// is exactly ".jsonc"; both separators count on every platform.
bool IsJsoncPath(std::string_view path);

}  // namespace korvex::agent
