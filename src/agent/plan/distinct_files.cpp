#include "agent/plan/distinct_files.h"

#include <optional>
#include <string>

#include "agent/core/operation_error.h"
#include "agent/core/operation_lock.h"
#include "agent/core/signing_key.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent {
namespace {

// One path a planned file reads or writes.
struct Touched {
  std::size_t file = 0;  // index of the planned file; unused for state files
  Kind agent = Kind::kClaude;
  bool target = false;
  std::string path;
  // Where the path leads, for a file that exists and one still to be made
  // alike; absent when that cannot be found out (the text still counts).
  std::optional<platform::PathAnchor> anchor;
};

Touched At(std::size_t file, Kind agent, bool target, const std::string& path) {
  Touched t{file, agent, target, path, std::nullopt};
  Result<platform::PathAnchor> anchor = platform::AnchorOf(path);
  if (anchor.ok()) t.anchor = std::move(anchor).value();
  return t;
}

bool OneFile(const Touched& a, const Touched& b) {
  if (path::native::SamePath(a.path, b.path)) return true;
  if (!a.anchor || !b.anchor || a.anchor->anchor != b.anchor->anchor) return false;
  if (a.anchor->rest.empty() || b.anchor->rest.empty()) return a.anchor->rest.empty() && b.anchor->rest.empty();
  return path::native::SamePath(a.anchor->rest, b.anchor->rest);
}

}  // namespace

Error CheckDistinctFiles(const Service& service, const std::vector<PlannedFile>& files) {
  std::vector<Touched> touched;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PlannedFile& f = files[i];
    touched.push_back(At(i, f.agent, true, f.target_path));
    if (!path::native::SamePath(f.source_path, f.target_path)) touched.push_back(At(i, f.agent, false, f.source_path));
  }
  for (std::size_t a = 0; a < touched.size(); ++a) {
    for (std::size_t b = a + 1; b < touched.size(); ++b) {
      const Touched& x = touched[a];
      const Touched& y = touched[b];
      if (x.file == y.file || (x.agent == y.agent && !(x.target && y.target))) continue;
      if (OneFile(x, y)) {
        return OperationError(ErrorCode::kConfigInvalid, "two planned Agent files are one file");
      }
    }
  }
  for (const char* name : {kLastAppliedName, kJournalName, kSigningKeyName, kOperationLockName}) {
    const Touched own = At(0, Kind::kClaude, true, service.StatePath(name));
    for (const Touched& t : touched) {
      if (OneFile(t, own)) {
        return OperationError(ErrorCode::kConfigInvalid, "a planned Agent file is a manager state file");
      }
    }
  }
  return Error();
}

}  // namespace korvex::agent
