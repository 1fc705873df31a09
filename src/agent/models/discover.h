// Model discovery for agent.models: the catalog signed into a token, the
// usable sections of the built-in preset, and a prefill of the model
// configuration document per agent, taken from the last-applied record
// when the agent's files are as the last write left them and otherwise
// read back from the agent's own file.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/detect/state.h"
#include "agent/lastapplied/record.h"
#include "agent/modelconfig/token.h"
#include "base/context.h"
#include "base/result.h"

namespace korvex::agent {

// Agent text to model identifiers, sorted and distinct.
using ModelsByAgent = std::map<std::string, std::vector<std::string>>;

struct ModelsExisting {
  std::string model_config = "{}";  // canonical; exactly "{}" when nothing is prefilled
  ModelsByAgent unavailable_models;
  // Read back from their own files, in the order claude, opencode, codex.
  std::vector<std::string> drifted_agents;
};

struct ModelsPreset {
  std::string model_config = "{}";  // canonical; exactly "{}" when nothing is usable
  ModelsByAgent unavailable_agents;
};

struct ModelsResult {
  std::string catalog_token;
  ModelsExisting existing;
  ModelsPreset preset;
};

// Under the mutex and the creating operation lock: the signing key (made
// when there is none), the token of the claims (a copy with the service's
// simplify setting), the preset and the prefill. Own failures, without
// cause: MODEL_STATE_INVALID "Agent model trust state is invalid" (signing)
// and "Agent model preset state is invalid", CONFIG_INVALID "Agent
// configuration inspection failed" (detection) and "Agent model prefill is
// invalid"; those of the lock, the key, the selection and the last-applied
// record come unchanged.
Result<ModelsResult> DiscoverModels(Service& service, const ContextPtr& ctx, const std::vector<Kind>& selection,
                                    const std::vector<std::string>& catalog, const modelconfig::CatalogClaims& claims);

// The usable preset sections of the selected kinds and, per kind whose
// preset section names models outside the catalog, those models.
Result<ModelsPreset> DiscoverPreset(const Service& service, const std::vector<Kind>& selection,
                                    const std::set<std::string, std::less<>>& catalog);

// What a recorded revision MAC is compared with: the keyed digest, or
// "absent" for a file that does not exist.
std::string RevisionTokenValue(const FileRevision& revision);

// Whether every recorded file of the entry still has its recorded keyed
// revision (a read failure counts as changed). Needs the signer.
bool AppliedRevisionsMatch(const Service& service, const LastAppliedAgent& entry);

// Whether the entry records exactly the agent's current files: the same
// roles at the same (cleaned) paths. When a location changed since the
// write, the record says nothing about the files now in use.
bool RecordsCurrentFiles(const LastAppliedAgent& entry, const AgentState& state);

}  // namespace korvex::agent
