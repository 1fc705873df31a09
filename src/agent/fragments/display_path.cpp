/*
 * Refuses empty paths and paths with control characters, then applies the platform's test of
 * absoluteness.
 */
#include "agent/fragments/display_path.h"

#include "agent/modelconfig/config.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool AbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
      IsWindowsSeparator(p[2])) {
    return true;
  }
  // Two leading separators of either kind, as in a UNC path. A drive letter and colon without a
  // separator, like "C:x", is relative and refused.
  return p.size() >= 2 && IsWindowsSeparator(p[0]) && IsWindowsSeparator(p[1]);
}

}  // namespace

bool SafeDisplayPath(std::string_view path) {
  if (path.empty() || modelconfig::HasControl(path)) return false;
  return platform::kWindows ? AbsoluteWindowsPath(path) : path.front() == '/';
}

}  // namespace korvex::agent
