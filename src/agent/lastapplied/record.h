// The last-applied record "last-applied-model-config.json": per agent the
// canonical model section the manager last applied, a keyed MAC of every
// file it wrote and the paths inside those files that it owns. It is bound
// to the signing key (its generation and keyed MACs) and stored as its own
// RFC 8785 canonical form, which the reader insists on byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/revision.h"
#include "agent/core/service.h"
#include "agent/detect/state.h"
#include "agent/modelconfig/config.h"
#include "base/result.h"
#include "json/schema.h"

namespace korvex::agent {

inline constexpr std::size_t kMaxLastAppliedBytes = 2'097'152;
inline constexpr std::size_t kMaxOwnedPathBytes = 4096;
inline constexpr std::size_t kMaxRevisionMACChars = 128;

struct LastAppliedFile {
  std::string role;  // "config" or "auth"
  std::string path;  // absolute, as written
  std::string revision_mac;
  bool operator==(const LastAppliedFile&) const = default;
  static json::Fields JsonFields();
};

struct LastAppliedAgent {
  // The agent's section of the document as applied, canonical.
  json::RawValue model_config;
  std::vector<LastAppliedFile> files;
  // Sorted by bytes, no repeats.
  std::vector<std::string> owned_paths;
  bool operator==(const LastAppliedAgent&) const = default;
  static json::Fields JsonFields();
};

struct LastAppliedState {
  std::int64_t version = 1;
  std::string key_generation;
  // Absent (or null) in a file is refused; by agent text.
  std::optional<std::map<std::string, LastAppliedAgent>> agents;
  bool operator==(const LastAppliedState&) const = default;
  static json::Fields JsonFields();
};

// Internal texts ("invalid state header", "invalid Agent state", "invalid
// state file", "inconsistent state files", "noncanonical owned paths",
// "invalid owned path"); callers report them all as one coded failure.
Error ValidateSidecarState(const LastAppliedState& state, std::string_view expected_generation);

// Strict reading: valid UTF-8, no repeated member name in any object, no
// member the record lacks, one value only ("invalid JSON", "trailing JSON"
// or the decoder's text).
Error StrictJSON(std::string_view bytes, LastAppliedState* out);
// True when an object repeats a member name or the bytes are not JSON.
bool HasDuplicateJSONKey(std::string_view bytes);

// The record's canonical bytes.
Result<std::string> EncodeSidecar(const LastAppliedState& state);

struct SidecarRead {
  LastAppliedState record;
  bool exists = false;
  FileRevision revision;  // under the last-applied purpose
  std::string bytes;      // empty when absent; callers zero them when done
  uint32_t mode = 0600;   // for a replacement
};

// Reads the record under the service's signer (loaded by the caller). An
// absent file is an empty record of the current key generation. Failures
// are MODEL_STATE_INVALID: "Agent model state cannot be read", "... is
// invalid", "... is not canonical".
Result<SidecarRead> ReadSidecar(const Service& service);

// An agent's new entry: the canonical section of the document for the kind
// and the paths it makes the manager own, sorted.
struct SidecarSection {
  std::string section;
  std::vector<std::string> owned_paths;
};
Result<SidecarSection> SidecarSectionOf(const modelconfig::Config& config, Kind kind);

// A written file of an agent, for its entry: the role, the target path and
// the bytes as rendered for the write (with the key).
struct RenderedAgentFile {
  std::string role;
  std::string path;
  std::string content;
};
// The entry of a kind after a write of these files; MODEL_STATE_INVALID
// "Agent model state could not be created" when the section or a MAC
// cannot be made.
Result<LastAppliedAgent> NewSidecarEntry(const Service& service, const modelconfig::Config& config, Kind kind,
                                         const std::vector<RenderedAgentFile>& files);
// The record after a write: the previous entries of agents the write does
// not touch stay as they were; canonical bytes, at most 2 MiB, else
// MODEL_STATE_INVALID "Agent model state could not be created".
Result<std::string> NextSidecarBytes(const Service& service, const LastAppliedState& previous,
                                     const std::map<Kind, LastAppliedAgent>& written);

// The cleanup availability of each detection record, the last step of
// detection. Needs the service's mutex and operation lock.
void AnnotateCleanupState(Service& service, std::vector<AgentState>& states);

}  // namespace korvex::agent
