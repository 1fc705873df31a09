#include "agent/detect/opencode_companions.h"

#include "agent/detect/detector.h"
#include "agent/files/config_read.h"
#include "agent/fragments/opencode_reach.h"
#include "base/path.h"
#include "json/tokenizer.h"
#include "platform/file.h"

namespace korvex::agent {

std::vector<OpenCodeCompanion> OpenCodeCompanions(std::string_view config_dir, std::string_view taken,
                                                  bool overridden) {
  const std::string json = path::native::Join({config_dir, "opencode.json"});
  const std::string jsonc = path::native::Join({config_dir, "opencode.jsonc"});
  const std::string legacy = path::native::Join({config_dir, "config.json"});
  const std::string cleaned = path::native::Clean(taken);
  std::vector<OpenCodeCompanion> out;
  if (path::native::Clean(legacy) != cleaned) out.push_back({legacy, false});
  if (overridden) {
    for (const std::string& p : {json, jsonc}) {
      if (path::native::Clean(p) != cleaned) out.push_back({p, false});
    }
  } else if (path::native::Clean(json) == cleaned) {
    out.push_back({jsonc, true});
  } else if (path::native::Clean(jsonc) == cleaned) {
    // Taken only where opencode.json is no regular file: OpenCode still
    // stops at a folder or a FIFO there.
    out.push_back({json, false});
  }
  return out;
}

std::optional<RecoveryFileState> InspectOpenCodeCompanion(const OpenCodeCompanion& companion, std::string_view home) {
  // OpenCode skips a file that is not there, behind a link to nothing too,
  // and stops at anything else that it cannot read as a file.
  Result<platform::FileInfo> info = platform::Stat(companion.path);
  if (!info.ok() && platform::IsNotExist(info.error())) return std::nullopt;
  RecoveryFileState file;
  file.role = "config";
  file.path = companion.path;
  file.format = OpenCodeFormat(companion.path);
  file.exists = true;
  if (!info.ok()) {
    file.AddReason(kReasonUnreadable);
    return file;
  }
  // Never opened, a FIFO included.
  if (!info->IsRegular()) {
    file.AddReason(kReasonNonRegular);
    return file;
  }
  std::optional<std::string> bytes = ReadInspected(companion.path, file);
  if (!bytes) return file;
  // OpenCode skips an empty file, and one of a byte-order mark alone, not a
  // blank one.
  if (json::SkipUtf8Bom(*bytes).empty()) return std::nullopt;
  Result<std::string> stripped = files::StripJSONC(*bytes);
  if (!stripped.ok()) {
    file.AddReason(kReasonSyntaxInvalid);
    return file;
  }
  RecoveryObject decoded = DecodeRecoveryObject(*stripped);
  if (!decoded.object) {
    file.AddReason(decoded.reason);
    return file;
  }
  const FileReferences refs{std::string(home), path::native::Dir(companion.path)};
  if (ProvidersRefused(*decoded.object, false) || ProviderFiltersExcludeRouter(*decoded.object, refs) ||
      (companion.merged_later && SetsManagedMembers(*decoded.object))) {
    file.AddReason(kReasonUnsupportedStructure);
    return file;
  }
  return std::nullopt;
}

void AddOpenCodeCompanions(AgentState& state, const std::vector<OpenCodeCompanion>& companions) {
  for (const OpenCodeCompanion& c : companions) {
    std::optional<RecoveryFileState> file = InspectOpenCodeCompanion(c, state.home);
    if (!file) continue;
    state.configured = false;
    state.recovery.files.push_back(std::move(*file));
  }
  FinalizeRecovery(state);
  // A rebuild replaces only the file taken; it cannot mend another one.
  if (OpenCodeCompanionAtFault(state)) state.recovery.eligible = false;
}

bool OpenCodeCompanionAtFault(const AgentState& state) { return state.recovery.files.size() > 1; }

}  // namespace korvex::agent
