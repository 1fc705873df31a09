/*
 * Finds and removes what a transaction left beside its targets and in the state directory,
 * matching files by name prefix rather than by journal record. RemoveTransactionLeftovers groups
 * the temporary-file and rollback-copy prefixes by target directory, so each directory is scanned
 * once. IsUnfinishedCreate looks for the same temporary prefix. RemoveJournalTemporaryFiles clears
 * the journal's own temporary files.
 */
#include "agent/journal/leftovers.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "agent/core/signing_key.h"
#include "agent/files/backup.h"
#include "agent/files/write.h"
#include "base/path.h"
#include "platform/atomic_file.h"
#include "platform/file.h"

namespace korvex::agent::journal {

Error RemoveTransactionLeftovers(const TransactionJournal& journal) {
  // A set per directory drops duplicate prefixes when entries share a target.
  std::map<std::string, std::set<std::string>> by_dir;
  const std::string rollback = files::RollbackLabel(journal.transaction_id);
  for (const JournalEntry& e : journal.entries) {
    std::set<std::string>& prefixes = by_dir[path::native::Dir(e.target_path)];
    prefixes.insert(files::TransactionTempPrefix(e.target_path, journal.transaction_id));
    prefixes.insert(files::BackupNamePrefix(e.target_path, rollback));
  }
  for (const auto& [dir, prefixes] : by_dir) KORVEX_TRY(files::RemoveFilesStartingWith(dir, prefixes));
  return Error();
}

bool IsUnfinishedCreate(const TransactionJournal& journal, const JournalEntry& entry) {
  // An existing pre revision means the entry was not a create, and without a reservation at the
  // target there is nothing to prove.
  if (entry.pre_revision.exists || !platform::IsNoReplaceReservation(entry.target_path)) return false;
  Result<std::vector<platform::DirEntry>> entries = platform::ListDirectory(path::native::Dir(entry.target_path));
  // A directory that cannot be listed counts as no proof, not as an error.
  if (!entries.ok()) return false;
  const std::string prefix = files::TransactionTempPrefix(entry.target_path, journal.transaction_id);
  return std::any_of(entries->begin(), entries->end(), [&](const platform::DirEntry& e) {
    // Only regular files count; rfind at position 0 is a prefix test.
    return e.type == platform::FileType::kRegular && e.name.rfind(prefix, 0) == 0;
  });
}

Error RemoveJournalTemporaryFiles(const Service& service) {
  return files::RemoveFilesStartingWith(service.stateDir(), {platform::TempFilePrefix(kJournalName)});
}

}  // namespace korvex::agent::journal
