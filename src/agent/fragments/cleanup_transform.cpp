/*
 * Builds a CleanupTransform with sorted, de-duplicated removed paths and no content kept for a
 * deletion.
 */
#include "agent/fragments/cleanup_transform.h"

#include <algorithm>

namespace korvex::agent {

CleanupTransform NewCleanupTransform(std::string content, bool remove, std::vector<std::string> removed_paths) {
  std::sort(removed_paths.begin(), removed_paths.end());
  // std::unique drops only adjacent repeats, hence the sort first.
  removed_paths.erase(std::unique(removed_paths.begin(), removed_paths.end()), removed_paths.end());
  CleanupTransform t;
  t.remove = remove;
  if (!remove) t.content = std::move(content);
  t.removed_paths = std::move(removed_paths);
  return t;
}

}  // namespace korvex::agent
