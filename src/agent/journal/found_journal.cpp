#include "agent/journal/found_journal.h"

#include "agent/core/signing_key.h"
#include "agent/files/write.h"
#include "agent/journal/leftovers.h"
#include "agent/journal/rollback.h"
#include "platform/file.h"

namespace korvex::agent::journal {

Error RecoverFoundJournal(Service& service) {
  // They hold no key and no revision that recovery needs: one that cannot
  // be removed is no reason to stop.
  (void)RemoveJournalTemporaryFiles(service);
  const std::string journal = service.StatePath(kJournalName);
  Result<platform::FileInfo> info = platform::Stat(journal);
  if (!info.ok()) return platform::IsNotExist(info.error()) ? Error() : info.error();
  KORVEX_TRY(files::RestrictPrivate(service.stateDir(), true));
  KORVEX_TRY(files::RestrictPrivate(journal, false));
  return RecoverLocked(service);
}

Error RecoverBeforeWriting(Service& service) {
  if (service.writesDisabled()) return WritesDisabledError();
  if (RecoverFoundJournal(service)) {
    service.DisableWrites(RestorationUnprovenError());
    return WritesDisabledError();
  }
  return Error();
}

}  // namespace korvex::agent::journal
