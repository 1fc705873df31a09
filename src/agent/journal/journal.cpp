/*
 * Encodes, parses and checks the transaction journal, and chooses by journal version how revisions
 * are read or verified. ParseJournal decodes strictly and refuses trailing tokens. It then checks
 * the header rules and every entry through CheckEntry, and only afterwards rewrites version 1 and
 * 2 entries to the replace operation. DecodeJournal reads a file through ParseJournal and zeroes
 * the bytes it read. EncodeJournal is the inverse and strips operations for older versions, so its
 * output parses again. The revision and backup helpers use plain SHA-256 for version 1 and keyed
 * revisions from the Service for versions 2 and 3.
 */
#include "agent/journal/journal.h"

#include "agent/core/operation_error.h"
#include "agent/files/config_read.h"
#include "agent/files/write.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "json/decode.h"
#include "json/encode.h"
#include "platform/crypto.h"

namespace korvex::agent::journal {

namespace {

// A missing file must carry no other data: it has to equal a default FileRevision, so a leftover
// size or digest beside exists=false is refused. A present file needs a size from 0 to
// files::kMaxConfigBytes and a non-empty digest; the digest's form is not checked here.
bool ValidRevision(const FileRevision& r) {
  if (!r.exists) return r == FileRevision{};
  return r.size >= 0 && r.size <= static_cast<std::int64_t>(files::kMaxConfigBytes) && !r.digest.empty();
}

Error CheckEntry(const TransactionJournal& j, std::size_t index) {
  const JournalEntry& e = j.entries[index];
  // This is checked before the operation is derived. In versions 1 and 2 the member must be
  // absent, because ParseJournal later overwrites it with replace.
  if (j.version < 3 && !e.operation.empty()) return Error::New("legacy journal has explicit operation");
  const std::string operation = j.version < 3 ? std::string(kOperationReplace) : e.operation;
  const bool manager_state = e.scope == kScopeManagerState;
  // Shape rules for an entry: the target path is absolute; an agent name is present exactly when
  // the scope is not manager_state; from version 3 the scope must be agent or manager_state; and a
  // manager_state entry may only be the last one. For example, a manager_state entry placed before
  // an agent entry fails here.
  if (e.target_path.empty() || !path::native::IsAbs(e.target_path) || (manager_state != e.agent.empty()) ||
      (j.version >= 3 && e.scope != kScopeAgent && !manager_state) ||
      (manager_state && index + 1 != j.entries.size())) {
    return Error::New("invalid journal entry");
  }
  if (!ValidRevision(e.pre_revision) || !ValidRevision(e.post_revision) || !ValidRevision(e.backup_revision)) {
    return Error::New("invalid journal revision");
  }
  // A file that existed before needs a backup path to be restored from. From version 2 the
  // backup's keyed revision must also be recorded.
  if (e.pre_revision.exists && e.backup_path.empty()) return Error::New("missing recovery backup");
  if (j.version >= 2 && e.pre_revision.exists && !e.backup_revision.exists) {
    return Error::New("missing keyed backup revision");
  }
  // The operation must agree with the revisions. A replace leaves a file in place. A delete leaves
  // none and needs a file that existed, so deleting a missing file, or a delete whose post
  // revision exists, is refused.
  const bool replace_ok = operation == kOperationReplace && e.post_revision.exists;
  const bool delete_ok =
      operation == kOperationDelete && e.post_revision == FileRevision{} && e.pre_revision.exists;
  if (!replace_ok && !delete_ok) return Error::New("invalid journal operation revision");
  // The backup, its restore_from source and the target must share one directory. The check
  // compares path::native::Dir over the path text. An entry without a backup skips it.
  if (!e.backup_path.empty()) {
    const std::string dir = path::native::Dir(e.backup_path);
    if (dir != path::native::Dir(e.restore_from)) return Error::New("backup is not beside its source");
    if (dir != path::native::Dir(e.target_path)) return Error::New("backup is not beside its target");
  }
  return Error();
}

}  // namespace

Result<std::string> EncodeJournal(const TransactionJournal& journal) {
  const auto options = json::WriteOptions::Indented(true);
  // For versions 1 and 2, a copy of the journal has its operations cleared so that kOmitEmpty
  // drops the member, which ParseJournal refuses in those versions. The caller's journal is not
  // changed.
  Result<std::string> text = journal.version < 3 ? [&] {
    TransactionJournal legacy = journal;
    for (JournalEntry& e : legacy.entries) e.operation.clear();
    return json::Marshal(legacy, options);
  }()
                                                 : json::Marshal(journal, options);
  if (!text.ok()) return text;
  std::string bytes = std::move(text).value();
  // The line feed is appended after marshalling. The reader skips it before reaching end of input,
  // as the recovery tests' journals show.
  bytes.push_back('\n');
  return bytes;
}

Result<TransactionJournal> ParseJournal(std::string_view bytes) {
  TransactionJournal j;
  json::Tokenizer tz(bytes);
  KORVEX_TRY(json::DecodeNext(tz, &j, json::UnknownMembers::kRefuse));
  Result<json::Token> next = tz.Next();
  // A second token, such as another object after the first, is refused, and so is a tokenizer
  // error on the remainder.
  if (!next.ok() || next->kind != json::TokenKind::kEndOfInput) return Error::New("trailing journal data");
  // Only versions 1 to 3 are taken, and the journal must have a transaction id and at least one
  // entry.
  if (j.version < 1 || j.version > 3 || j.transaction_id.empty() || j.entries.empty()) {
    return Error::New("invalid journal");
  }
  if (j.version >= 2 && j.key_generation.empty()) return Error::New("missing journal key generation");
  for (std::size_t i = 0; i < j.entries.size(); ++i) KORVEX_TRY(CheckEntry(j, i));
  // The fill comes after the checks, so CheckEntry sees the operation member exactly as written.
  if (j.version < 3) {
    for (JournalEntry& e : j.entries) e.operation = kOperationReplace;
  }
  return j;
}

Result<TransactionJournal> DecodeJournal(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(std::string bytes, files::ReadConfig(path));
  Result<TransactionJournal> j = ParseJournal(bytes);
  // The bytes are zeroed whether or not parsing succeeded. The parsed journal holds its own
  // strings.
  SecureZero(bytes);
  return j;
}

Error WriteJournal(const Service& service, const TransactionJournal& journal) {
  KORVEX_ASSIGN_OR_RETURN(std::string bytes, EncodeJournal(journal));
  // The write goes to the state directory's journal path with mode 0600. The encoded text is
  // zeroed afterwards even when the write fails.
  Error err = files::WriteAtomic(service.StatePath(kJournalName), bytes, 0600, true);
  SecureZero(bytes);
  return err;
}

Result<RevisionRead> ReadJournalRevision(const Service& service, std::int64_t version, const std::string& path) {
  // Version 1 revisions are plain. Every other version is read keyed under the journal-entry
  // purpose.
  if (version == 1) return ReadRevision(path);
  return service.ReadKeyedRevision(path, kJournalEntryPurpose);
}

Error VerifyJournalRevision(const Service& service, std::int64_t version, const std::string& path,
                            const FileRevision& expected) {
  if (version == 1) return VerifyRevision(path, expected);
  return service.VerifyKeyedRevision(path, expected, kJournalEntryPurpose);
}

Error VerifyBackupContent(const Service& service, std::int64_t version, const std::string& backup_path,
                          std::string_view content, const FileRevision& pre, const FileRevision& backup) {
  // Size is compared first, against the pre revision, because the backup holds the target's
  // content from before the transaction.
  if (static_cast<std::int64_t>(content.size()) != pre.size) return Error::New("backup size mismatch");
  if (version == 1) {
    KORVEX_ASSIGN_OR_RETURN(platform::Digest256 d, platform::Sha256(content));
    if (platform::HexLower(d) != pre.digest) return Error::New("backup digest mismatch");
    return Error();
  }
  // From version 2 the keyed revision is recomputed over the content, using the recorded backup
  // mode, the verification purpose and the backup path. The whole revision is then compared with
  // the recorded one.
  KORVEX_ASSIGN_OR_RETURN(FileRevision got, service.KeyedRevisionForContent(content, backup.mode,
                                                                            kBackupVerificationPurpose, backup_path));
  if (got != backup) return Error::New("backup MAC mismatch");
  return Error();
}

}  // namespace korvex::agent::journal
