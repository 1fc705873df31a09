/*
 * Looks up planned agent files by kind and role, taking the first match in plan order; the
 * non-const overload shares the const search. Also zeroes every source content and the record
 * bytes a plan holds.
 */
#include "agent/plan/plan.h"

#include "agent/core/checkpoint.h"

namespace korvex::agent {

const PlannedFile* FindPlannedFile(const WritePlan& plan, Kind kind, std::string_view role) {
  for (const PlannedFile& f : plan.files) {
    if (f.scope == kPlanScopeAgent && f.agent == kind && f.role == role) return &f;
  }
  return nullptr;
}

PlannedFile* FindPlannedFile(WritePlan& plan, Kind kind, std::string_view role) {
  return const_cast<PlannedFile*>(FindPlannedFile(static_cast<const WritePlan&>(plan), kind, role));
}

void WipePlan(WritePlan& plan) {
  for (PlannedFile& f : plan.files) ZeroBytes(f.source_content);
  ZeroBytes(plan.last_applied_bytes);
}

}  // namespace korvex::agent
