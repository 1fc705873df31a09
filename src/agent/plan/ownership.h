// Who owns what in the files a plan touches: the managed keys the last
// write owned and the new section no longer needs, and the inspection that
// finds drifted agents, collisions with unowned settings and the Codex
// approval. Ownership is judged per file: a planned file that is not among
// the recorded files of its agent's last-applied entry is judged as if the
// agent had no entry.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "agent/core/kinds.h"
#include "agent/core/service.h"
#include "agent/lastapplied/record.h"
#include "agent/modelconfig/config.h"
#include "agent/plan/plan.h"

namespace korvex::agent {

// The kind's entry when it records a file at target_path (compared after
// lexical cleaning), else null.
const LastAppliedAgent* EntryOwningFile(const LastAppliedState& state, Kind kind, std::string_view target_path);

// Env names the entry owned ("env.X") that the new section does not manage.
std::set<std::string> ObsoleteClaudeEnv(const LastAppliedAgent* entry, const modelconfig::ClaudeConfig& section);
// Owned paths of the entry beginning with "model_" that are no root key of
// the managed configuration of the new section.
std::set<std::string> ObsoleteCodexOptional(const LastAppliedAgent* entry, const modelconfig::CodexConfig& section,
                                            std::string_view api_base_url);

// Fills the drifted agents, the collisions and the Codex approval flag of
// the plan from its files, its render input and its last-applied state.
// Never fails: what cannot be read counts as drift for a recorded file and
// as no collision for an unowned one.
void InspectOwnership(const Service& service, WritePlan& plan);

}  // namespace korvex::agent
