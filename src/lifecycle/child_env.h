// The environments of the two kinds of router child, filtered from the
// manager's own. Names are the text before the first "=" (the whole entry
// without one) and are compared without regard to letter case; entries with
// an empty name (such as Windows' "=C:=C:\dir") pass both filters.
#pragma once

#include <string>
#include <vector>

namespace korvex::lifecycle {

// For a command-line owner's router: every entry, in order, but those named
// KORVEX_BACKEND (Unicode simple case folding, as strings.EqualFold).
std::vector<std::string> ChildEnv(const std::vector<std::string>& env);

// For a desktop router: every entry, in order, but those whose upper-cased
// name begins with KORVEX_, so none of the manager's configuration
// variables reaches it.
std::vector<std::string> DesktopChildEnv(const std::vector<std::string>& env);

}  // namespace korvex::lifecycle
