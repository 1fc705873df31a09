// A journal that an operation finds once it holds the operation lock: left
// by a manager that died in the middle of a write (another process on the
// same state directory), or a committed journal whose removal failed. It
// is recovered exactly as at start-up before anything else is written, and
// never overwritten by the next transaction's own.
#pragma once

#include "agent/core/service.h"
#include "base/error.h"

namespace korvex::agent::journal {

// With the operation lock held: stale temporary files of journal writes
// go; nothing more without a journal; otherwise the
// state directory and the journal are made owner-only and the transaction
// recovered (RecoverLocked). The first failure is returned as it comes.
Error RecoverFoundJournal(Service& service);

// The first step of a write or cleanup under its locks: WritesDisabledError
// when writes are disabled; a journal found is recovered first, and when
// that fails writes are disabled as at start-up (with
// RestorationUnprovenError as the recovery error) and the answer is
// WritesDisabledError as well.
Error RecoverBeforeWriting(Service& service);

}  // namespace korvex::agent::journal
