// The journaled write transaction: carries out a verified write plan over
// several files (the agents' files and, last, the last-applied record) so
// that they change together or not at all, across failures and crashes.
//
// Phase 0 touches no agent file: it backs up every file that needs it,
// renders each file once to fix its post-write revision, records the
// pre-write revisions and writes the journal. Phase 1 replaces or deletes
// the files one by one, reads each back and records the progress; then
// the journal is marked committed and removed. A failure before the
// journal removes the new backups; a failure after it rolls back (or only
// removes the journal when nothing was replaced yet); a failure whose
// cleanup cannot be proven disables Agent writes for the process.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "agent/core/service.h"
#include "agent/core/write_result.h"
#include "agent/plan/plan.h"
#include "base/context.h"
#include "base/error.h"

namespace korvex::agent {

// The caller holds the service mutex and the operation lock, has loaded
// the signer, verified the revision token and set the render input that
// the plan's render steps read. `key` is handed to each render step and
// never stored; empty for a cleanup. The result is returned on failure
// too, annotated (failure codes, backups kept, rollback copies); the error
// is coded BACKUP_FAILED, MODEL_STATE_INVALID, OPERATION_TIMEOUT,
// PREVIEW_STALE, ROLLBACK_FAILED or WRITE_FAILED. The plan's backup paths
// are filled in.
struct TransactionOutcome {
  WriteResult result;
  Error error;
};
TransactionOutcome ExecutePlan(Service& service, const ContextPtr& ctx, std::string_view key, WritePlan& plan);

// Every rebuild agent of the plan still qualifies for its rebuild: against
// detection as it is now or, once some of its files were replaced, against
// the set of replaced targets (cleaned paths). PREVIEW_STALE "Agent
// recovery state changed after preview".
Error RevalidateRebuildAgents(Service& service, const WritePlan& plan, const std::set<std::string>* replaced);

// The permission bits a planned target is written with: its own bits when
// it exists, without the group and other bits on POSIX when the write
// puts a key into it; 0600 for a new file.
uint32_t AppliedTargetMode(const PlannedFile& file, bool with_key);

}  // namespace korvex::agent
