#include "agent/write/transaction.h"

#include <map>
#include <utility>
#include <vector>

#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/files/backup.h"
#include "agent/files/config_read.h"
#include "agent/files/write.h"
#include "agent/journal/journal.h"
#include "agent/journal/leftovers.h"
#include "agent/journal/rollback.h"
#include "agent/write/result_marks.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::agent {

namespace {

using journal::JournalEntry;
using journal::TransactionJournal;

bool IsDelete(const PlannedFile& f) { return f.operation == journal::kOperationDelete; }
bool TargetDiffers(const PlannedFile& f) { return f.target_path != f.source_path; }
std::string_view PurposeOf(std::string_view scope) {
  return scope == kPlanScopeManagerState ? kLastAppliedPurpose : kAgentFilePurpose;
}

Error Stale(const char* message) { return OperationError(ErrorCode::kPreviewStale, message); }
Error WriteFailed(const char* message) { return OperationError(ErrorCode::kWriteFailed, message); }

// Rendered bytes, which may hold the key: zeroed on every way out.
struct Rendered {
  std::string bytes;
  Rendered() = default;
  Rendered(const Rendered&) = delete;
  Rendered& operator=(const Rendered&) = delete;
  ~Rendered() { SecureZero(bytes); }
};

// The new content of a planned file; nothing for a delete.
Error PlannedFileOutput(const PlannedFile& f, std::string_view key, Rendered& out) {
  if (IsDelete(f)) return Error();
  if (!f.render) return Error::New("planned file has no render step");
  Result<std::string> made = f.render(key);
  if (!made.ok()) return made.error();
  out.bytes = std::move(made).value();
  // A file larger than the read-back reads could be written but never
  // verified or rolled back: refused while nothing has changed yet.
  if (out.bytes.size() > files::kMaxConfigBytes) return Error::New("rendered file exceeds the read-back bound");
  return Error();
}

// The bits a written target reports: its applied bits when it existed,
// else those of a new private file (Windows mirrors only the read-only
// attribute, so a writable file reports 0666 there).
uint32_t PostMode(const PlannedFile& f, bool with_key) {
  if (f.target_revision.exists) return AppliedTargetMode(f, with_key);
  return platform::kWindows ? 0666 : 0600;
}

class Transaction {
 public:
  Transaction(Service& service, const ContextPtr& ctx, std::string_view key, WritePlan& plan)
      : service_(service), ctx_(ctx), key_(key), plan_(plan) {}

  TransactionOutcome Run() {
    if (service_.PrepareStateDir()) return {{}, WriteFailed("could not prepare Agent transaction state")};
    Result<std::string> id = RandomID();
    if (!id.ok()) return {{}, WriteFailed("could not initialize Agent transaction")};
    result_ = ResultForPlan(plan_, *id);
    journal_.version = journal::kJournalVersion;
    journal_.key_generation = service_.keyGeneration();
    journal_.transaction_id = *id;
    journal_.entries.resize(plan_.files.size());

    for (std::size_t i = 0; i < plan_.files.size(); ++i) {
      if (Error err = Prepare(plan_.files[i], journal_.entries[i])) return FailBeforeJournal(err);
    }
    if (Error err = ContextError(ctx_)) return FailBeforeJournal(err);
    if (VerifyPlanRevisionSet()) return FailBeforeJournal(Stale("Agent configuration changed before transaction journal"));
    // A journal already there is another transaction's, which its caller
    // recovers first; it is never written over.
    if (!JournalAbsent()) return FailBeforeJournal(WriteFailed("could not persist Agent transaction journal"));
    if (journal::WriteJournal(service_, journal_)) {
      if (files::RemoveAndSync(service_.StatePath(kJournalName))) {
        std::set<std::string> all(backups_.begin(), backups_.end());
        return Unproven(all);
      }
      return FailBeforeJournal(WriteFailed("could not persist Agent transaction journal"));
    }

    for (std::size_t i = 0; i < plan_.files.size(); ++i) {
      if (Error err = Replace(plan_.files[i], journal_.entries[i])) {
        return untouched_ ? FailUntouched(i, err) : FailAfterJournal(err);
      }
    }

    if (Error err = ContextError(ctx_)) return FailAfterJournal(err);
    if (VerifyRevisionGuards()) return FailAfterJournal(Stale("Agent configuration changed before transaction commit"));
    journal_.committed = true;
    if (journal::WriteJournal(service_, journal_)) {
      return FailAfterJournal(WriteFailed("could not commit Agent transaction journal"));
    }
    // A committed journal left behind is removed by the next start.
    (void)files::RemoveAndSync(service_.StatePath(kJournalName));
    for (AgentWriteStatus& a : result_.agents) a.success = true;
    return {std::move(result_), Error()};
  }

 private:
  // Phase 0 for one file: backup, post revision, pre revision, journal entry.
  Error Prepare(PlannedFile& f, JournalEntry& e) {
    KORVEX_TRY(ContextError(ctx_));
    const std::string_view purpose = PurposeOf(f.scope);
    if (f.backup_required) {
      if (service_.VerifyKeyedRevision(f.source_path, f.source_revision, purpose)) {
        return Stale("Agent configuration changed before backup");
      }
      if (TargetDiffers(f) && service_.VerifyKeyedRevision(f.target_path, f.target_revision, purpose)) {
        return Stale("Agent configuration target changed before backup");
      }
      files::BackupOutcome made =
          files::CreatePrivateBackup(f.backup_source, f.source_content, f.source_mode, files::kBackupLabel);
      if (made.error) {
        if (!made.path.empty()) backups_.push_back(made.path);
        return OperationError(ErrorCode::kBackupFailed, "could not create an Agent configuration backup");
      }
      f.backup_path = made.path;
      backups_.push_back(made.path);
      AppendAgentBackup(result_, f, made.path);
    }

    FileRevision post;
    {
      Rendered rendered;
      if (PlannedFileOutput(f, key_, rendered)) return WriteFailed("could not render an Agent configuration file");
      if (!IsDelete(f)) {
        Result<FileRevision> r = service_.KeyedRevisionForContent(rendered.bytes, PostMode(f, !key_.empty()),
                                                                  kJournalEntryPurpose, f.target_path);
        if (!r.ok()) return OperationError(ErrorCode::kModelStateInvalid, "Agent revision state could not be created");
        post = std::move(r).value();
      }
    }
    Result<RevisionRead> pre = service_.ReadKeyedRevision(f.target_path, kJournalEntryPurpose);
    if (!pre.ok()) return WriteFailed("could not snapshot Agent transaction state");
    SecureZero(pre->content);

    FileRevision backup;
    if (!f.backup_path.empty()) {
      Result<FileRevision> r = service_.KeyedRevisionForContent(f.source_content, f.source_mode,
                                                                kBackupVerificationPurpose, f.backup_path);
      if (!r.ok()) return OperationError(ErrorCode::kModelStateInvalid, "Agent backup revision could not be created");
      backup = std::move(r).value();
    }

    e.scope = f.scope;
    e.agent = f.scope == kPlanScopeManagerState ? "" : std::string(KindText(f.agent));
    e.target_path = f.target_path;
    e.operation = std::string(IsDelete(f) ? journal::kOperationDelete : journal::kOperationReplace);
    e.pre_revision = pre->revision;
    e.post_revision = std::move(post);
    e.backup_path = f.backup_path;
    e.backup_revision = std::move(backup);
    e.restore_from = f.restore_from;
    e.target_mode = AppliedTargetMode(f, !key_.empty()) & 0777;
    e.progress = std::string(journal::kProgressPending);
    return Error();
  }

  // Phase 1 for one file: re-check, apply, read back, record progress.
  // Sets `replaced` for FailAfterJournal when the failure may have left
  // the target changed.
  Error Replace(PlannedFile& f, JournalEntry& e) {
    failure_replaced_ = replaced_;
    untouched_ = true;
    KORVEX_TRY(ContextError(ctx_));
    const std::string_view purpose = PurposeOf(f.scope);
    if (service_.VerifyKeyedRevision(f.source_path, f.source_revision, purpose)) {
      return Stale("Agent configuration changed while writing");
    }
    if (TargetDiffers(f) && service_.VerifyKeyedRevision(f.target_path, f.target_revision, purpose)) {
      return Stale("Agent configuration target changed while writing");
    }
    if (f.mode == ConfigMode::kRebuild) KORVEX_TRY(RevalidateRebuildAgents(service_, plan_, &rebuilt_));
    if (VerifyRevisionGuards()) return Stale("Agent configuration changed while writing");

    untouched_ = false;
    if (Error err = Apply(f)) {
      if (platform::IsTargetExists(err)) {
        untouched_ = true;
        return Stale("Agent configuration target changed while writing");
      }
      // A failed step leaves the target as it was, except when the move
      // itself went through and only the flush after it failed: decide by
      // what the target now is.
      if (!journal::VerifyJournalRevision(service_, journal_.version, f.target_path, e.post_revision)) {
        failure_replaced_ = true;
      }
      return WriteFailed("could not apply an Agent configuration file change");
    }
    failure_replaced_ = true;
    if (journal::VerifyJournalRevision(service_, journal_.version, f.target_path, e.post_revision)) {
      return WriteFailed("could not verify an Agent configuration file change");
    }
    if (f.mode == ConfigMode::kRebuild) rebuilt_.insert(path::native::Clean(f.target_path));
    MarkPlannedFileReplaced(result_, f);
    e.progress = std::string(journal::kProgressReplaced);
    if (journal::WriteJournal(service_, journal_)) return WriteFailed("could not record Agent transaction progress");
    replaced_ = true;
    return Error();
  }

  Error Apply(const PlannedFile& f) {
    if (IsDelete(f)) return files::RemoveTargetAndSync(f.target_path);
    Rendered rendered;
    KORVEX_TRY(PlannedFileOutput(f, key_, rendered));
    const uint32_t mode = AppliedTargetMode(f, !key_.empty());
    // A file planned as new never goes over one that is there by now.
    if (!f.target_revision.exists) {
      return files::CreateAtomicMode(f.target_path, rendered.bytes, mode, journal_.transaction_id);
    }
    return files::WriteAtomicMode(f.target_path, rendered.bytes, mode, journal_.transaction_id);
  }

  // Every distinct (cleaned path, scope) is read once and must have been
  // planned with one revision.
  Error VerifyPlanRevisionSet() {
    std::map<std::pair<std::string, std::string>, FileRevision> seen;
    auto check = [&](const std::string& path, const FileRevision& revision, const std::string& scope) -> Error {
      auto [it, fresh] = seen.try_emplace({path::native::Clean(path), scope}, revision);
      if (!fresh) return it->second == revision ? Error() : Error::New("inconsistent planned revision");
      return service_.VerifyKeyedRevision(path, revision, PurposeOf(scope));
    };
    for (const PlannedFile& f : plan_.files) {
      KORVEX_TRY(check(f.source_path, f.source_revision, f.scope));
      if (TargetDiffers(f)) KORVEX_TRY(check(f.target_path, f.target_revision, f.scope));
    }
    for (const PlannedRevisionGuard& g : plan_.revision_guards) KORVEX_TRY(check(g.path, g.revision, g.scope));
    return Error();
  }

  bool JournalAbsent() const {
    Result<platform::FileInfo> info = platform::Lstat(service_.StatePath(kJournalName));
    return !info.ok() && platform::IsNotExist(info.error());
  }

  Error VerifyRevisionGuards() {
    for (const PlannedRevisionGuard& g : plan_.revision_guards) {
      KORVEX_TRY(service_.VerifyKeyedRevision(g.path, g.revision, PurposeOf(g.scope)));
    }
    return Error();
  }

  // Before the journal: the new backups go, last to first.
  TransactionOutcome FailBeforeJournal(const Error& err) {
    for (std::size_t i = backups_.size(); i-- > 0;) {
      if (files::RemoveAndSync(backups_[i])) {
        return Unproven(std::set<std::string>(backups_.begin(), backups_.begin() + static_cast<std::ptrdiff_t>(i) + 1));
      }
    }
    ClearResultBackups(result_);
    MarkResultFailure(result_, err);
    return {std::move(result_), err};
  }

  // Cleanup that cannot be proven: the backups still on disk stay listed
  // and writes are disabled.
  TransactionOutcome Unproven(const std::set<std::string>& kept) {
    RetainResultBackups(result_, kept);
    const Error err = journal::RestorationUnprovenError();
    service_.DisableWrites(err);
    MarkResultFailure(result_, err);
    return {std::move(result_), err};
  }

  // File k failed before this write changed it (a check found it changed,
  // or its move found a file where it was to be made), so neither it nor
  // the files after it were touched: they leave the journal before the
  // rollback, and whatever another program made of them meanwhile, or an
  // earlier file of this write reached under a second spelling, is never
  // restored away. Should a temporary file of file k not go, the journal
  // stays whole, as for any other failure.
  TransactionOutcome FailUntouched(std::size_t k, const Error& err) {
    TransactionJournal at_k = journal_;
    at_k.entries.assign(1, journal_.entries[k]);
    if (!journal::RemoveTransactionLeftovers(at_k) && k > 0) {
      journal_.entries.resize(k);
      // The rollback writes it again after its first step; a failure here
      // fails that step as well.
      (void)journal::WriteJournal(service_, journal_);
    }
    return FailAfterJournal(err);
  }

  TransactionOutcome FailAfterJournal(const Error& err) {
    Error out = journal::FailAndRollback(service_, journal_, err, failure_replaced_, result_);
    return {std::move(result_), out};
  }

  Service& service_;
  const ContextPtr& ctx_;
  std::string_view key_;
  WritePlan& plan_;
  TransactionJournal journal_;
  WriteResult result_;
  std::vector<std::string> backups_;
  bool replaced_ = false;
  // The file whose step failed in phase 1 is as the write found it.
  bool untouched_ = false;
  // What a failure in phase 1 hands to the rollback as "replaced".
  bool failure_replaced_ = false;
  std::set<std::string> rebuilt_;
};

}  // namespace

uint32_t AppliedTargetMode(const PlannedFile& file, bool with_key) {
  if (!file.target_revision.exists) return 0600;
  uint32_t bits = file.target_mode & 0777;
  if (with_key && file.contains_api_key && !platform::kWindows) bits &= 0700;
  return bits;
}

TransactionOutcome ExecutePlan(Service& service, const ContextPtr& ctx, std::string_view key, WritePlan& plan) {
  return Transaction(service, ctx, key, plan).Run();
}

}  // namespace korvex::agent
