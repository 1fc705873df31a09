// The result of taking the manager's entries out of one agent file.
#pragma once

#include <string>
#include <vector>

namespace korvex::agent {

struct CleanupTransform {
  // The new file content; empty when the file is to be deleted.
  std::string content;
  // No member is left, so the file is deleted instead of replaced.
  bool remove = false;
  // The managed paths taken out ("env.X", "provider.korvex-router",
  // "model", the Codex keys), in byte order without repeats.
  std::vector<std::string> removed_paths;

  bool operator==(const CleanupTransform&) const = default;
};

// Sorts and de-duplicates the paths and drops the content of a deletion.
CleanupTransform NewCleanupTransform(std::string content, bool remove, std::vector<std::string> removed_paths);

}  // namespace korvex::agent
