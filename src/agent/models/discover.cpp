/*
 * Answers a model discovery by signing the caller's catalog claims into a token, keeping the
 * preset sections whose models the catalog offers, and prefilling one section per selected agent.
 * For each agent, the prefill comes from the last-applied record when the record names the agent's
 * current files and their keyed revisions still match. Otherwise it is read back from the agent's
 * own file, and the agent is reported as drifted. Propose is the one gate for both preset and
 * prefill: a section naming any model outside the catalog is left out, and its missing models are
 * listed.
 */
#include "agent/models/discover.h"

#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/detect/detector.h"
#include "agent/modelconfig/canonical.h"
#include "agent/models/readback.h"
#include "base/path.h"

namespace korvex::agent {
namespace {

using Catalog = std::set<std::string, std::less<>>;

// Puts the kind's section into the prefill document or, when it names
// models the catalog lacks, lists them instead.
void Propose(Kind kind, modelconfig::Config section, const Catalog& catalog, modelconfig::Config& document,
             ModelsByAgent& unavailable) {
  // All or nothing: with models {m-a, m-z} and catalog {m-a, m-b}, m-z is listed and the section
  // is not moved into document.
  std::vector<std::string> missing = Unavailable(SectionModelIDs(kind, section), catalog);
  if (!missing.empty()) {
    unavailable[std::string(KindText(kind))] = std::move(missing);
    return;
  }
  MoveSection(kind, section, document);
}

// Only the three agent sections count; a version field alone does not make a Config non-empty.
bool HasSection(const modelconfig::Config& c) { return c.claude || c.opencode || c.codex; }

}  // namespace

// The fixed "absent" lets a recorded absence match a file that is still missing.
std::string RevisionTokenValue(const FileRevision& revision) { return revision.exists ? revision.digest : "absent"; }

// An entry with no files matches. The first read failure or differing revision ends the loop as
// changed.
bool AppliedRevisionsMatch(const Service& service, const LastAppliedAgent& entry) {
  for (const LastAppliedFile& file : entry.files) {
    Result<RevisionRead> read = service.ReadKeyedRevision(file.path, kAgentFilePurpose);
    if (!read.ok()) return false;
    // Only the revision is compared. Agent files may hold the API key, so the content is zeroed at
    // once.
    ZeroBytes(read->content);
    if (RevisionTokenValue(read->revision) != file.revision_mac) return false;
  }
  return true;
}

bool RecordsCurrentFiles(const LastAppliedAgent& entry, const AgentState& state) {
  // The current set is always "config", plus "auth" when the state has an auth path. For example,
  // two recorded files against a state with no auth path fail on the size check.
  std::map<std::string, std::string> current = {{"config", state.path}};
  if (!state.auth_path.empty()) current.emplace("auth", state.auth_path);
  if (entry.files.size() != current.size()) return false;
  for (const LastAppliedFile& file : entry.files) {
    auto it = current.find(file.role);
    if (it == current.end() || path::native::Clean(it->second) != path::native::Clean(file.path)) return false;
  }
  return true;
}

Result<ModelsPreset> DiscoverPreset(const Service& service, const std::vector<Kind>& selection,
                                    const Catalog& catalog) {
  ModelsPreset out;
  const std::optional<modelconfig::Config>& preset = service.preset();
  // With no preset, the result keeps its defaults: "{}" and no unavailable agents.
  if (!preset) return out;
  modelconfig::Config document;
  for (Kind kind : selection) {
    // The whole preset is copied for each kind, so MoveSection takes out only this kind's section
    // and the preset itself is left intact.
    modelconfig::Config section = *preset;
    modelconfig::Config only;
    MoveSection(kind, section, only);
    // Kinds the preset has no section for are neither proposed nor listed.
    if (!HasSection(only)) continue;
    Propose(kind, std::move(only), catalog, document, out.unavailable_agents);
  }
  // model_config stays "{}" unless at least one section passed Propose.
  if (HasSection(document)) {
    KORVEX_ASSIGN_OR_RETURN(out.model_config, modelconfig::Canonical(document));
  }
  return out;
}

Result<ModelsResult> DiscoverModels(Service& service, const ContextPtr& ctx, const std::vector<Kind>& selection,
                                    const std::vector<std::string>& catalog, const modelconfig::CatalogClaims& claims) {
  // op holds the operation for the rest of the call. The signer is ensured before anything that
  // signs or reads keyed revisions.
  KORVEX_ASSIGN_OR_RETURN(Service::Operation op, service.Begin(ctx));
  KORVEX_TRY(service.EnsureSigner());
  // Reported agents always come in the fixed order.
  KORVEX_ASSIGN_OR_RETURN(std::vector<Kind> kinds, NormalizeSelection(selection));

  ModelsResult out;
  modelconfig::CatalogClaims signed_claims = claims;
  // The token carries the service's simplify setting instead of the caller's, because that is the
  // value VerifyCatalogToken compares.
  signed_claims.simplify = service.simplify();
  Result<std::string> token = service.signer()->SignCatalog(std::move(signed_claims));
  // The signing cause is dropped; only the fixed code and message are returned.
  if (!token.ok()) return OperationError(ErrorCode::kModelStateInvalid, "Agent model trust state is invalid");
  out.catalog_token = std::move(token).value();

  // A set for lookup; duplicate catalog entries collapse.
  const Catalog offered(catalog.begin(), catalog.end());
  Result<ModelsPreset> preset = DiscoverPreset(service, kinds, offered);
  if (!preset.ok()) return OperationError(ErrorCode::kModelStateInvalid, "Agent model preset state is invalid");
  out.preset = std::move(preset).value();

  Result<std::vector<AgentState>> states = Detector(service.detector()).Detect();
  if (!states.ok()) return OperationError(ErrorCode::kConfigInvalid, "Agent configuration inspection failed");

  KORVEX_ASSIGN_OR_RETURN(SidecarRead sidecar, ReadSidecar(service));
  // Only the decoded record is used; the raw bytes are zeroed straight away.
  ZeroBytes(sidecar.bytes);
  const std::map<std::string, LastAppliedAgent>& applied = *sidecar.record.agents;

  modelconfig::Config prefill;
  for (Kind kind : kinds) {
    const std::string agent(KindText(kind));
    const AgentState* state = nullptr;
    // If detection reports the same agent twice, the last match wins.
    for (const AgentState& s : *states) {
      if (s.agent == agent) state = &s;
    }
    // Agents with no file or an invalid one are neither proposed nor reported as drifted.
    if (state == nullptr || !state->exists || state->invalid) continue;
    auto entry = applied.find(agent);
    // The record is used only when it names the current files and none of them changed. A stored
    // section that fails to decode falls through to the read-back.
    if (entry != applied.end() && RecordsCurrentFiles(entry->second, *state) &&
        AppliedRevisionsMatch(service, entry->second)) {
      if (std::optional<modelconfig::Config> stored = DecodeAppliedSection(kind, entry->second.model_config.text)) {
        // Coming from the record, the agent is not drifted, even when its models are only listed
        // as unavailable.
        Propose(kind, std::move(*stored), offered, prefill, out.existing.unavailable_models);
        continue;
      }
    }
    std::optional<modelconfig::Config> current = TypedCurrentSection(kind, *state);
    // A file that reads back into no usable section is skipped without being marked drifted.
    if (!current) continue;
    Propose(kind, std::move(*current), offered, prefill, out.existing.unavailable_models);
    // Drifted is recorded even when Propose only listed unavailable models, so an agent can be
    // drifted without a prefilled section.
    out.existing.drifted_agents.push_back(agent);
  }
  if (HasSection(prefill)) {
    Result<std::string> canonical = modelconfig::Canonical(prefill);
    // Any failure to canonicalise the prefill is returned as CONFIG_INVALID, without its cause.
    if (!canonical.ok()) return OperationError(ErrorCode::kConfigInvalid, "Agent model prefill is invalid");
    out.existing.model_config = std::move(canonical).value();
  }
  return out;
}

}  // namespace korvex::agent
