// Key derivation labels of the token signer.
//
// PERMANENT: these bytes are part of every stored catalog token, revision
// token, cleanup token and keyed file revision (the last-applied record and
// the write journal keep keyed revisions across restarts). Changing any of
// them makes every recorded file look drifted and breaks journal recovery.
// token_test.cpp pins them with a golden vector.
//
// A derived key is HMAC-SHA-256 under the 32-byte signing key over
// kKeyDerivationPrefix (29 characters and a zero byte) followed by the
// label; for keyed file revisions the label is kFileRevisionLabel, a zero
// byte, then the purpose text.
#pragma once

#include <string_view>

namespace korvex::modelconfig::labels {

inline constexpr std::string_view kKeyDerivationPrefix{"korvex-router-manager-tokens-\0", 30};
inline constexpr std::string_view kCatalogTokenLabel = "catalog-token-v1";
inline constexpr std::string_view kRevisionTokenLabel = "revision-token-v1";
inline constexpr std::string_view kCleanupRevisionTokenLabel = "cleanup-revision-token-v1";
inline constexpr std::string_view kFileRevisionLabel{"file-revision-v1\0", 17};

// Purposes of keyed file revisions, mixed in after kFileRevisionLabel.
// PERMANENT as the labels above: write journals and the last-applied
// record store MACs made under them.
inline constexpr std::string_view kAgentFilePurpose = "agent-file";
inline constexpr std::string_view kLastAppliedPurpose = "last-applied-snapshot";
inline constexpr std::string_view kJournalEntryPurpose = "journal-entry";
inline constexpr std::string_view kBackupVerificationPurpose = "backup-verification";

static_assert(kKeyDerivationPrefix.size() == 30 && kKeyDerivationPrefix.back() == '\0');
static_assert(kCatalogTokenLabel.size() == 16);
static_assert(kRevisionTokenLabel.size() == 17);
static_assert(kCleanupRevisionTokenLabel.size() == 25);
static_assert(kFileRevisionLabel.size() == 17 && kFileRevisionLabel.back() == '\0');
static_assert(kAgentFilePurpose.size() == 10);
static_assert(kLastAppliedPurpose.size() == 21);
static_assert(kJournalEntryPurpose.size() == 13);
static_assert(kBackupVerificationPurpose.size() == 19);

}  // namespace korvex::modelconfig::labels
