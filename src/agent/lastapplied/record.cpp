/*
 * Reads, checks and builds the signed sidecar that records, per agent, the model configuration
 * section last applied, a keyed digest of each written file and the setting paths it owns.
 * ReadSidecar reads the keyed revision, checks permissions and size, decodes strictly, validates
 * the header and entries, and accepts the bytes only if they equal their own canonical
 * re-encoding. SidecarSectionOf and NewSidecarEntry turn a configuration and rendered files into
 * one agent entry, and NextSidecarBytes merges such entries over the previous state.
 * AnnotateCleanupState reads the same sidecar to report, per agent, whether cleanup is managed and
 * available.
 */
#include "agent/lastapplied/record.h"

#include <algorithm>

#include "agent/codex/codex.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/fragments/claude.h"
#include "agent/fragments/opencode.h"
#include "agent/files/write.h"
#include "agent/modelconfig/canonical.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/tokenizer.h"
#include "platform/file.h"

namespace korvex::agent {
namespace {

constexpr const char* kCannotRead = "Agent model state cannot be read";
constexpr const char* kInvalid = "Agent model state is invalid";
constexpr const char* kNotCanonical = "Agent model state is not canonical";
constexpr const char* kCannotCreate = "Agent model state could not be created";

// Keeps the outward text fixed at kInvalid and carries the specific reason only as the cause.
Error Invalid(std::string_view why) {
  return OperationErrorWithCause(ErrorCode::kModelStateInvalid, kInvalid, Error::New(std::string(why)));
}

}  // namespace

json::Fields LastAppliedFile::JsonFields() {
  return {
      json::Field<&LastAppliedFile::role>("role"),
      json::Field<&LastAppliedFile::path>("path"),
      json::Field<&LastAppliedFile::revision_mac>("revision_mac"),
  };
}

json::Fields LastAppliedAgent::JsonFields() {
  return {
      json::Field<&LastAppliedAgent::model_config>("model_config"),
      json::Field<&LastAppliedAgent::files>("files"),
      json::Field<&LastAppliedAgent::owned_paths>("owned_paths"),
  };
}

json::Fields LastAppliedState::JsonFields() {
  return {
      json::Field<&LastAppliedState::version>("version"),
      json::Field<&LastAppliedState::key_generation>("key_generation"),
      json::Field<&LastAppliedState::agents>("agents"),
  };
}

// Besides the header checks, every agent key must parse as a Kind and name a non-empty section and
// file list, so at most one entry exists per kind.
Error ValidateSidecarState(const LastAppliedState& state, std::string_view expected_generation) {
  if (state.version != 1 || state.key_generation != expected_generation || !state.agents ||
      state.agents->size() > 3) {
    return Error::New("invalid state header");
  }
  for (const auto& [name, entry] : *state.agents) {
    std::optional<Kind> kind = ParseKind(name);
    if (!kind || entry.model_config.empty() || entry.files.empty()) return Error::New("invalid Agent state");
    bool config = false;
    bool auth = false;
    for (const LastAppliedFile& file : entry.files) {
      // Any role other than "config" binds to the auth flag; an unknown role is refused in the
      // same test before the flag is used, and a repeated role is refused by `seen`.
      bool& seen = file.role == "config" ? config : auth;
      if ((file.role != "config" && file.role != "auth") || seen || !path::native::IsAbs(file.path) ||
          file.revision_mac.empty() || file.revision_mac.size() > kMaxRevisionMACChars) {
        return Error::New("invalid state file");
      }
      seen = true;
    }
    // Codex needs exactly one config and one auth file; every other kind needs exactly one file,
    // of either role.
    bool consistent = *kind == Kind::kCodex ? entry.files.size() == 2 && config && auth
                                            : entry.files.size() == 1;
    if (!consistent) return Error::New("inconsistent state files");
    // Owned paths must be strictly ascending, with no duplicates, empty, oversized or space-padded
    // paths, which is the shape SidecarSectionOf produces.
    if (!std::is_sorted(entry.owned_paths.begin(), entry.owned_paths.end())) {
      return Error::New("noncanonical owned paths");
    }
    for (std::size_t i = 0; i < entry.owned_paths.size(); ++i) {
      const std::string& p = entry.owned_paths[i];
      if (p.empty() || p.size() > kMaxOwnedPathBytes || unicode::TrimSpace(p) != p ||
          (i > 0 && entry.owned_paths[i - 1] == p)) {
        return Error::New("invalid owned path");
      }
    }
  }
  return Error();
}

// Returns true both for a repeated key and when the first value cannot be skipped at all, so
// malformed input also counts as refused.
bool HasDuplicateJSONKey(std::string_view bytes) {
  // Only the first value is walked; what follows is StrictJSON's concern.
  json::Tokenizer tz(bytes);
  if (tz.SkipValue()) return true;
  // Only the prefix up to the end of the first value is scanned, since the tokenizer offset stops
  // there.
  Error err = json::ScanUniqueKeys(bytes.substr(0, tz.Offset()));
  return static_cast<bool>(err);
}

Error StrictJSON(std::string_view bytes, LastAppliedState* out) {
  if (!unicode::ValidUtf8(bytes) || HasDuplicateJSONKey(bytes)) return Error::New("invalid JSON");
  json::Tokenizer tz(bytes);
  // Members not in JsonFields are refused rather than dropped, so an unknown key fails the read.
  KORVEX_TRY(json::DecodeNext(tz, out, json::UnknownMembers::kRefuse));
  auto end = tz.Next();
  // Exactly one JSON value is allowed: "{}{}" decodes the first object and then fails here on the
  // second.
  if (!end.ok() || end->kind != json::TokenKind::kEndOfInput) return Error::New("trailing JSON");
  return Error();
}

Result<std::string> EncodeSidecar(const LastAppliedState& state) {
  KORVEX_ASSIGN_OR_RETURN(std::string text, json::Marshal(state));
  // ReadSidecar compares stored bytes to this output, so any difference in spacing or key order
  // makes a stored file non-canonical.
  return modelconfig::CanonicalJsonText(text);
}

Result<SidecarRead> ReadSidecar(const Service& service) {
  const std::string path = service.StatePath(kLastAppliedName);
  Result<RevisionRead> read = service.ReadKeyedRevision(path, kLastAppliedPurpose);
  if (!read.ok()) return OperationErrorWithCause(ErrorCode::kModelStateInvalid, kCannotRead, read.error());
  SidecarRead out;
  out.record.key_generation = service.keyGeneration();
  // A missing sidecar returns exists false with an empty agent map and the current key generation,
  // so callers can treat it as an empty state.
  out.record.agents.emplace();
  out.revision = read->revision;
  out.mode = read->mode;
  if (!read->revision.exists) return out;
  out.exists = true;
  out.bytes = std::move(read->content);
  // Each failure after the content is taken zeroes the bytes before returning the error.
  auto fail = [&](Error err) {
    SecureZero(out.bytes);
    return err;
  };
  Result<platform::FileInfo> info = platform::Stat(path);
  if (!info.ok() || !files::PrivatePermissionsOK(path, false) || out.bytes.empty() ||
      out.bytes.size() > kMaxLastAppliedBytes) {
    return fail(Invalid("unsafe or out of bounds"));
  }
  LastAppliedState record;
  if (Error err = StrictJSON(out.bytes, &record)) return fail(Invalid(err.Message()));
  if (Error err = ValidateSidecarState(record, service.keyGeneration())) return fail(Invalid(err.Message()));
  Result<std::string> canonical = EncodeSidecar(record);
  // The round trip rejects any file that decodes and validates but was not written by
  // EncodeSidecar.
  if (!canonical.ok() || *canonical != out.bytes) {
    return fail(OperationError(ErrorCode::kModelStateInvalid, kNotCanonical));
  }
  out.record = std::move(record);
  return out;
}

Result<SidecarSection> SidecarSectionOf(const modelconfig::Config& config, Kind kind) {
  KORVEX_ASSIGN_OR_RETURN(modelconfig::Value doc, modelconfig::ToJson(config));
  const modelconfig::Value* section =
      doc.is_object() ? modelconfig::Find(doc.as_object(), ModelAgent(kind)) : nullptr;
  // Fails when the configuration has no object section under the kind's agent name, or the
  // document is not an object.
  if (section == nullptr) return Error::New("model configuration has no section for " + std::string(KindText(kind)));
  SidecarSection out;
  KORVEX_ASSIGN_OR_RETURN(out.section, modelconfig::CanonicalRecord(*section));
  switch (kind) {
    case Kind::kClaude:
      for (const std::string& name : ClaudeOwnedEnvKeys(*config.claude)) {
        out.owned_paths.push_back(std::string(kClaudeEnvPathPrefix) + name);
      }
      break;
    case Kind::kOpenCode:
      // Every write points the root model at the managed provider.
      out.owned_paths = {std::string(kOpenCodeModelPath), std::string(kOpenCodeProviderPath)};
      break;
    case Kind::kCodex:
      out.owned_paths = {std::string(kCodexProviderPath), std::string(kCodexAuthModePath),
                         std::string(kCodexAPIKeyPath)};
      for (std::string& key : CodexManagedRootKeys(*config.codex)) out.owned_paths.push_back(std::move(key));
      break;
  }
  // Sorting and removing duplicates, for example a Claude env key listed twice, makes the list
  // pass the order and uniqueness checks in ValidateSidecarState.
  std::sort(out.owned_paths.begin(), out.owned_paths.end());
  out.owned_paths.erase(std::unique(out.owned_paths.begin(), out.owned_paths.end()), out.owned_paths.end());
  return out;
}

Result<LastAppliedAgent> NewSidecarEntry(const Service& service, const modelconfig::Config& config, Kind kind,
                                         const std::vector<RenderedAgentFile>& files) {
  Result<SidecarSection> section = SidecarSectionOf(config, kind);
  if (!section.ok()) return OperationErrorWithCause(ErrorCode::kModelStateInvalid, kCannotCreate, section.error());
  LastAppliedAgent entry;
  entry.model_config.text = std::move(section->section);
  entry.owned_paths = std::move(section->owned_paths);
  for (const RenderedAgentFile& file : files) {
    // The digest is computed as if the file had mode 0600, keyed by purpose and path, and is
    // stored as revision_mac.
    Result<FileRevision> rev = service.KeyedRevisionForContent(file.content, 0600, kAgentFilePurpose, file.path);
    if (!rev.ok()) return OperationErrorWithCause(ErrorCode::kModelStateInvalid, kCannotCreate, rev.error());
    entry.files.push_back(LastAppliedFile{file.role, file.path, rev->digest});
  }
  return entry;
}

Result<std::string> NextSidecarBytes(const Service& service, const LastAppliedState& previous,
                                     const std::map<Kind, LastAppliedAgent>& written) {
  LastAppliedState next;
  next.version = 1;
  next.key_generation = service.keyGeneration();
  // Agents not written this time keep their previous entries; each written kind replaces the entry
  // under its kind name.
  next.agents = previous.agents.value_or(std::map<std::string, LastAppliedAgent>{});
  for (const auto& [kind, entry] : written) next.agents->insert_or_assign(std::string(KindText(kind)), entry);
  Result<std::string> bytes = EncodeSidecar(next);
  if (!bytes.ok()) return OperationErrorWithCause(ErrorCode::kModelStateInvalid, kCannotCreate, bytes.error());
  // The same bound that ReadSidecar enforces, so a sidecar written here can be read back.
  if (bytes->size() > kMaxLastAppliedBytes) return OperationError(ErrorCode::kModelStateInvalid, kCannotCreate);
  return bytes;
}

void AnnotateCleanupState(Service& service, std::vector<AgentState>& states) {
  auto set_all = [&](bool managed, bool available, std::string_view reason) {
    for (AgentState& s : states) s.cleanup = CleanupState{managed, available, std::string(reason)};
  };
  Result<platform::FileInfo> info = platform::Stat(service.StatePath(kLastAppliedName));
  // Only a sidecar that is absent means not managed; any other stat failure, a signer failure or a
  // failed read marks every agent as model_state_invalid.
  if (!info.ok() && platform::IsNotExist(info.error())) return set_all(false, false, "not_managed");
  if (!info.ok() || service.EnsureExistingSigner()) return set_all(false, false, "model_state_invalid");
  Result<SidecarRead> read = ReadSidecar(service);
  if (!read.ok()) return set_all(false, false, "model_state_invalid");
  // Only the decoded record is needed from here on.
  SecureZero(read->bytes);
  Result<platform::FileInfo> journal = platform::Lstat(service.StatePath(kJournalName));
  // Cleanup is blocked while writes are disabled, while a journal exists, or when its presence
  // cannot be ruled out because Lstat failed for a reason other than not existing.
  bool blocked = service.writesDisabled() || journal.ok() || !platform::IsNotExist(journal.error());
  for (AgentState& s : states) {
    // An agent counts as managed only when the sidecar has an entry under its name.
    bool managed = read->record.agents->count(s.agent) > 0;
    if (!managed) {
      s.cleanup = CleanupState{false, false, "not_managed"};
    } else if (blocked) {
      s.cleanup = CleanupState{true, false, "writes_disabled"};
    } else {
      s.cleanup = CleanupState{true, true, ""};
    }
  }
}

}  // namespace korvex::agent
