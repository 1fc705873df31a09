// The build's target operating system as constants, so that portable code
// can choose behaviour (path flavour, file name rules) without an OS header.
#pragma once

namespace korvex::platform {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
inline constexpr bool kPosix = !kWindows;

}  // namespace korvex::platform
