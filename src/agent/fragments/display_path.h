// Which agent file paths may be shown to a client.
#pragma once

#include <string_view>

namespace korvex::agent {

// Not empty, absolute and free of control characters (U+0000..001F,
// U+007F..009F; undecodable bytes are not refused). Absolute means a drive
// letter, a colon and a separator, or two leading separators, on Windows,
// and a leading "/" on POSIX.
bool SafeDisplayPath(std::string_view path);

}  // namespace korvex::agent
