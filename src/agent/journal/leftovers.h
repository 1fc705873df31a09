// The files a transaction makes beside its targets that are not meant to
// outlive it: the temporary files of its writes (a kill between a write
// and its rename leaves one, with the new content or the restored one)
// and the copies its rollback makes of targets in their post state (which
// may hold the new key). Both carry the transaction's identifier in their
// names, so that they are found without being journaled one by one.
#pragma once

#include "agent/core/service.h"
#include "agent/journal/journal.h"
#include "base/error.h"

namespace korvex::agent::journal {

// Removes them beside every target of the journal; a folder that is gone
// holds none. The first failure is returned.
Error RemoveTransactionLeftovers(const TransactionJournal& journal);

// Whether the entry's target is the reservation of a create that a kill
// stopped before its rename (platform::IsNoReplaceReservation), proven by
// the transaction's temporary file for that target still beside it.
bool IsUnfinishedCreate(const TransactionJournal& journal, const JournalEntry& entry);

// Removes the temporary files of journal writes from the state directory.
// With the operation lock held no journal is being written, so any there
// is left over; a kill during the first journal write leaves one with no
// journal to name its transaction.
Error RemoveJournalTemporaryFiles(const Service& service);

}  // namespace korvex::agent::journal
