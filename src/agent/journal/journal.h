// The write journal "agent-write-journal.json": what each file of an Agent
// transaction looked like before and will look like after, and where its
// backup lies. Version 3 is written; versions 1 (plain SHA-256 revisions)
// and 2 (keyed, no explicit operations) are still read. The reader is
// strict: unknown members are refused at every depth and every entry is
// checked before anything is trusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/revision.h"
#include "agent/core/service.h"
#include "base/result.h"
#include "json/schema.h"

namespace korvex::agent::journal {

inline constexpr std::int64_t kJournalVersion = 3;

inline constexpr std::string_view kScopeAgent = "agent";
inline constexpr std::string_view kScopeManagerState = "manager_state";
inline constexpr std::string_view kOperationReplace = "replace";
inline constexpr std::string_view kOperationDelete = "delete";
inline constexpr std::string_view kProgressPending = "pending";
inline constexpr std::string_view kProgressReplaced = "replaced";
inline constexpr std::string_view kProgressRestored = "restored";

struct JournalEntry {
  std::string scope;  // "agent" or "manager_state" (required from version 3)
  std::string agent;  // empty for "manager_state"
  std::string target_path;
  std::string operation;  // version 3 only; the reader fills in "replace" for 1 and 2
  FileRevision pre_revision;
  FileRevision post_revision;
  std::string backup_path;
  FileRevision backup_revision;
  std::string restore_from;
  std::string rollback_backup_path;
  std::uint32_t target_mode = 0;
  std::string progress;

  static json::Fields JsonFields() {
    return {
        json::Field<&JournalEntry::scope>("scope", json::kOmitEmpty),
        json::Field<&JournalEntry::agent>("agent", json::kOmitEmpty),
        json::Field<&JournalEntry::target_path>("target_path"),
        json::Field<&JournalEntry::operation>("operation", json::kOmitEmpty),
        json::Field<&JournalEntry::pre_revision>("pre_revision"),
        json::Field<&JournalEntry::post_revision>("post_revision"),
        json::Field<&JournalEntry::backup_path>("backup_path", json::kOmitEmpty),
        json::Field<&JournalEntry::backup_revision>("backup_revision"),
        json::Field<&JournalEntry::restore_from>("restore_from", json::kOmitEmpty),
        json::Field<&JournalEntry::rollback_backup_path>("rollback_backup_path", json::kOmitEmpty),
        json::Field<&JournalEntry::target_mode>("target_mode"),
        json::Field<&JournalEntry::progress>("progress"),
    };
  }
};

struct TransactionJournal {
  std::int64_t version = 0;
  std::string key_generation;  // required from version 2
  std::string transaction_id;
  bool committed = false;
  std::vector<JournalEntry> entries;

  static json::Fields JsonFields() {
    return {
        json::Field<&TransactionJournal::version>("version"),
        json::Field<&TransactionJournal::key_generation>("key_generation", json::kOmitEmpty),
        json::Field<&TransactionJournal::transaction_id>("transaction_id"),
        json::Field<&TransactionJournal::committed>("committed", json::kOmitEmpty),
        json::Field<&TransactionJournal::entries>("entries"),
    };
  }
};

// The journal's file form: two-space indentation, HTML-safe strings, one
// final line feed. Entries of a version 1 or 2 journal are written without
// "operation", as the reader requires.
Result<std::string> EncodeJournal(const TransactionJournal& journal);

// Reads and checks the journal at path; the first rule that fails names
// the failure ("trailing journal data", "invalid journal", "missing journal
// key generation", "legacy journal has explicit operation", "invalid
// journal entry", "invalid journal revision", "missing recovery backup",
// "missing keyed backup revision", "invalid journal operation revision",
// "backup is not beside its source", "backup is not beside its target").
Result<TransactionJournal> DecodeJournal(const std::string& path);
// The same rules over bytes already read.
Result<TransactionJournal> ParseJournal(std::string_view bytes);

// Replaces the journal of the service's state directory atomically,
// owner-only; the encoded bytes are zeroed afterwards.
Error WriteJournal(const Service& service, const TransactionJournal& journal);

// Revisions by journal version: plain for version 1, keyed under the
// journal-entry purpose for 2 and 3.
Result<RevisionRead> ReadJournalRevision(const Service& service, std::int64_t version, const std::string& path);
Error VerifyJournalRevision(const Service& service, std::int64_t version, const std::string& path,
                            const FileRevision& expected);

// Whether a backup's content is what the journal recorded: "backup size
// mismatch", "backup digest mismatch" (version 1) or "backup MAC mismatch".
Error VerifyBackupContent(const Service& service, std::int64_t version, const std::string& backup_path,
                          std::string_view content, const FileRevision& pre, const FileRevision& backup);

}  // namespace korvex::agent::journal
