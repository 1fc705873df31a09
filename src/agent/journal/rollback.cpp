#include "agent/journal/rollback.h"

#include "agent/core/operation_error.h"
#include "agent/files/backup.h"
#include "agent/files/config_read.h"
#include "agent/files/write.h"
#include "agent/journal/leftovers.h"
#include "base/secret_bytes.h"
#include "platform/file.h"

namespace korvex::agent::journal {

namespace {

AgentWriteStatus* AgentStatus(WriteResult* result, const std::string& agent) {
  if (result == nullptr) return nullptr;
  for (AgentWriteStatus& a : result->agents) {
    if (a.agent == agent) return &a;
  }
  return nullptr;
}

// The status of the entry's file: the agent's file of that path, or the
// state change for the last-applied record.
FileWriteStatus* FileStatus(WriteResult* result, const JournalEntry& e) {
  if (result == nullptr) return nullptr;
  if (e.scope == kScopeManagerState) return result->state_change ? &*result->state_change : nullptr;
  AgentWriteStatus* a = AgentStatus(result, e.agent);
  if (a == nullptr) return nullptr;
  for (FileWriteStatus& f : a->files) {
    if (f.path == e.target_path) return &f;
  }
  return nullptr;
}

// Restores one entry whose target is in its post state.
Error RestoreEntry(Service& service, TransactionJournal& journal, JournalEntry& e, WriteResult* result) {
  KORVEX_ASSIGN_OR_RETURN(RevisionRead current, ReadJournalRevision(service, journal.version, e.target_path));
  if (current.revision.exists && e.rollback_backup_path.empty()) {
    files::BackupOutcome copy = files::CreatePrivateBackup(e.target_path, current.content, current.mode,
                                                           files::RollbackLabel(journal.transaction_id));
    SecureZero(current.content);
    if (copy.error) return copy.error;
    e.rollback_backup_path = copy.path;
    if (e.scope != kScopeManagerState) {
      if (AgentWriteStatus* a = AgentStatus(result, e.agent)) a->rollback_backups.push_back(copy.path);
    }
    if (FileWriteStatus* f = FileStatus(result, e)) f->rollback_backup_path = copy.path;
    KORVEX_TRY(WriteJournal(service, journal));
  }
  SecureZero(current.content);

  if (e.pre_revision.exists) {
    KORVEX_ASSIGN_OR_RETURN(std::string bytes, files::ReadConfig(e.backup_path));
    if (VerifyBackupContent(service, journal.version, e.backup_path, bytes, e.pre_revision, e.backup_revision)) {
      SecureZero(bytes);
      return Error::New("recovery backup revision mismatch");
    }
    // The restored file gets back the bits it had before: the write may
    // have narrowed them (a file that receives the key loses group and
    // other bits), and the pre revision includes them.
    Error written = files::WriteAtomicMode(e.target_path, bytes, e.pre_revision.mode, journal.transaction_id);
    SecureZero(bytes);
    KORVEX_TRY(written);
  } else {
    KORVEX_TRY(files::RemoveAndSync(e.target_path));
  }
  KORVEX_TRY(VerifyJournalRevision(service, journal.version, e.target_path, e.pre_revision));
  e.progress = kProgressRestored;
  if (FileWriteStatus* f = FileStatus(result, e)) f->restored = true;
  return WriteJournal(service, journal);
}

// The copies are gone once the rollback has finished: they were of files
// in the post state that no longer exists anywhere.
void ForgetRollbackCopies(WriteResult* result) {
  if (result == nullptr) return;
  for (AgentWriteStatus& a : result->agents) {
    a.rollback_backups.clear();
    for (FileWriteStatus& f : a.files) f.rollback_backup_path.clear();
  }
  if (result->state_change) result->state_change->rollback_backup_path.clear();
}

// The end of a transaction that changed nothing for good: what it made
// beside its files goes before the journal that names it.
Error RemoveLeftoversAndJournal(Service& service, const TransactionJournal& journal) {
  KORVEX_TRY(RemoveTransactionLeftovers(journal));
  return files::RemoveAndSync(service.StatePath(kJournalName));
}

void MarkFailed(WriteResult& result, ErrorCode code, bool mark_rolled_back) {
  for (AgentWriteStatus& a : result.agents) {
    a.success = false;
    a.error_code = std::string(CodeText(code));
    if (mark_rolled_back) {
      for (const FileWriteStatus& f : a.files) {
        if (f.restored) a.rolled_back = true;
      }
    }
  }
}

}  // namespace

Error RestorationUnprovenError() {
  return OperationError(ErrorCode::kRollbackFailed, "Agent transaction recovery could not prove restoration");
}

Error Rollback(Service& service, TransactionJournal& journal, WriteResult* result) {
  Error neither;
  for (std::size_t i = journal.entries.size(); i-- > 0;) {
    JournalEntry& e = journal.entries[i];
    if (!VerifyJournalRevision(service, journal.version, e.target_path, e.pre_revision)) {
      e.progress = kProgressRestored;
      KORVEX_TRY(WriteJournal(service, journal));
      continue;
    }
    if (!VerifyJournalRevision(service, journal.version, e.target_path, e.post_revision)) {
      KORVEX_TRY(RestoreEntry(service, journal, e, result));
      continue;
    }
    // A create stopped between taking its name and its rename: the empty
    // reservation is all it made there.
    if (IsUnfinishedCreate(journal, e)) {
      KORVEX_TRY(files::RemoveAndSync(e.target_path));
      e.progress = kProgressRestored;
      KORVEX_TRY(WriteJournal(service, journal));
      continue;
    }
    if (!neither) neither = Error::New("target matches neither transaction revision");
  }
  if (neither) return neither;
  for (const JournalEntry& e : journal.entries) {
    KORVEX_TRY(VerifyJournalRevision(service, journal.version, e.target_path, e.pre_revision));
  }
  KORVEX_TRY(RemoveLeftoversAndJournal(service, journal));
  ForgetRollbackCopies(result);
  return Error();
}

Error FailAndRollback(Service& service, TransactionJournal& journal, const Error& cause, bool replaced,
                      WriteResult& result) {
  Error undone;
  if (journal.committed) {
    // A failure after the commit mark: the mark goes first, so that a crash
    // during this rollback is still rolled back at the next start.
    journal.committed = false;
    undone = WriteJournal(service, journal);
  }
  if (!undone) {
    undone = replaced ? Rollback(service, journal, &result) : RemoveLeftoversAndJournal(service, journal);
  }
  if (undone) {
    const Error err = RestorationUnprovenError();
    service.DisableWrites(err);
    MarkFailed(result, ErrorCode::kRollbackFailed, false);
    return err;
  }
  MarkFailed(result, CodeOf(cause), replaced);
  return cause;
}

Error RecoverLocked(Service& service) {
  const std::string path = service.StatePath(kJournalName);
  Result<platform::FileInfo> info = platform::Stat(path);
  if (!info.ok()) return platform::IsNotExist(info.error()) ? Error() : info.error();
  KORVEX_ASSIGN_OR_RETURN(TransactionJournal journal, DecodeJournal(path));
  if (journal.version >= 2) {
    if (service.EnsureSigner() || service.keyGeneration() != journal.key_generation) {
      return Error::New("transaction signing key unavailable");
    }
  }
  if (journal.committed) return RemoveLeftoversAndJournal(service, journal);
  for (const JournalEntry& e : journal.entries) {
    if (!e.backup_path.empty()) KORVEX_TRY(files::RestrictPrivate(e.backup_path, false));
    // A finished rollback removes its copies before the journal: a kill
    // in between leaves a journal that names copies no longer there.
    if (!e.rollback_backup_path.empty()) {
      Error err = files::RestrictPrivate(e.rollback_backup_path, false);
      if (err && !platform::IsNotExist(err)) return err;
    }
  }
  return Rollback(service, journal, nullptr);
}

}  // namespace korvex::agent::journal
