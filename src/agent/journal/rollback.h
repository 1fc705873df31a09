// Bringing every file of a journaled transaction back to its pre-write
// revision. A file is restored only when it is provably in the
// transaction's post state, or when it is the reservation of a create
// stopped before its rename; a file that matches neither revision is left
// alone and keeps the journal. Neither rollback nor recovery stops for a
// deadline.
#pragma once

#include "agent/core/service.h"
#include "agent/core/write_result.h"
#include "agent/journal/journal.h"
#include "base/error.h"

namespace korvex::agent::journal {

// Walks the entries from the last to the first, copying a target in its
// post state aside ("rollback-<id>") and restoring it from its verified
// backup (or removing it when it did not exist), rewriting the journal
// after each step; then checks every target against its pre revision,
// removes the transaction's leftovers (its rollback copies and temporary
// files) and the journal. `result` (may be null) records restored files,
// and the rollback copies while they exist. The first failure is returned
// and the journal stays, with the copies it names.
Error Rollback(Service& service, TransactionJournal& journal, WriteResult* result);

// After a failed step of a transaction whose journal exists: rolls back
// (when a target was replaced) or removes the leftovers and the journal, and marks every
// agent of the result failed. Returns the cause, or, when restoration
// cannot be proven, disables writes and returns ROLLBACK_FAILED.
Error FailAndRollback(Service& service, TransactionJournal& journal, const Error& cause, bool replaced,
                      WriteResult& result);

// Start-up recovery with the operation lock held: nothing without a
// journal; a committed journal is removed with the leftovers; otherwise the
// backups and the rollback copies still there are made owner-only again
// and the transaction rolled back. Journals of version 2
// and 3 need the signing key of their generation ("transaction signing
// key unavailable").
Error RecoverLocked(Service& service);

// ROLLBACK_FAILED "Agent transaction recovery could not prove restoration".
Error RestorationUnprovenError();

}  // namespace korvex::agent::journal
