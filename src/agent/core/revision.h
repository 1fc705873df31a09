// Revisions of files on the Agent side: {exists, size, the nine permission
// bits, digest}. Keyed revisions digest with the signer's RevisionMAC over
// a purpose, the cleaned path and the content, so the same content at
// another path or under another key differs; plain revisions (write
// journals of version 1) use the SHA-256 of the content. The absent file
// has the zero revision; two revisions are equal when all four fields are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/modelconfig/token.h"
#include "agent/modelconfig/token_labels.h"
#include "base/result.h"
#include "json/schema.h"

namespace korvex::modelconfig {
// The journal form: "exists" always, "size", "mode", "digest" left out when empty.
json::Fields KorvexJsonFields(const RevisionState*);
}  // namespace korvex::modelconfig

namespace korvex::agent {

using FileRevision = modelconfig::RevisionState;

// The purposes, fixed for ever (stored MACs depend on them).
inline constexpr std::string_view kAgentFilePurpose = modelconfig::labels::kAgentFilePurpose;
inline constexpr std::string_view kLastAppliedPurpose = modelconfig::labels::kLastAppliedPurpose;
inline constexpr std::string_view kJournalEntryPurpose = modelconfig::labels::kJournalEntryPurpose;
inline constexpr std::string_view kBackupVerificationPurpose = modelconfig::labels::kBackupVerificationPurpose;

struct RevisionRead {
  FileRevision revision;
  // The bytes read (empty for an absent file); callers zero them when done.
  std::string content;
  // The permission bits for a replacement: the file's own, 0600 when absent.
  uint32_t mode = 0600;
};

// Stat, a bounded read and a second stat that must show the same file,
// size and modification time ("file changed while reading"). A missing
// file is the zero revision; anything else that is not a regular file is
// "invalid revision target".
Result<RevisionRead> ReadKeyedRevision(const modelconfig::TokenSigner& signer, const std::string& path,
                                       std::string_view purpose);
Result<FileRevision> KeyedRevisionForContent(const modelconfig::TokenSigner& signer, std::string_view content,
                                             uint32_t mode, std::string_view purpose, const std::string& path);
// "revision mismatch" when the file's revision differs in any field.
Error VerifyKeyedRevision(const modelconfig::TokenSigner& signer, const std::string& path,
                          const FileRevision& expected, std::string_view purpose);

// The plain variants: a stat failure other than "does not exist" is
// returned unchanged and a file that is not regular is "not a regular file".
Result<RevisionRead> ReadRevision(const std::string& path);
Result<FileRevision> RevisionForContent(std::string_view content, uint32_t mode);
Error VerifyRevision(const std::string& path, const FileRevision& expected);

}  // namespace korvex::agent
