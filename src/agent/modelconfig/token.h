// Signed tokens and keyed file revisions. A token is the canonical JSON of
// its claims, base64url (no padding), ".", and an HMAC-SHA-256 tag under a
// key derived from the signing key for that use. Tokens carry no expiry and
// no nonce: the same claims under the same key give the same token.
//
// Every verification failure is the one error "invalid authenticated
// token"; only signing reports "authenticated token exceeds limits".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/secret_bytes.h"

namespace korvex::modelconfig {

inline constexpr std::string_view kCanonicalization = "jcs-rfc8785-v1";

inline constexpr std::size_t kSigningKeyBytes = 32;
inline constexpr std::size_t kMaxTokenPayloadBytes = 393'216;
inline constexpr std::size_t kMaxCatalogTokenChars = 524'288;
inline constexpr std::size_t kMaxRevisionTokenChars = 131'072;
inline constexpr std::size_t kMaxTokenFieldBytes = 4'096;
inline constexpr std::size_t kMaxCatalogModels = 1'000;
inline constexpr std::size_t kMaxRevisionFiles = 16;
inline constexpr std::size_t kMaxRemovedPaths = 256;
inline constexpr std::int64_t kMaxRevisionSize = 1'073'741'824;

// The two errors of this module (compare with Error::Is).
const Error& ErrInvalidToken();        // "invalid authenticated token"
const Error& ErrTokenExceedsLimits();  // "authenticated token exceeds limits"

// The observed state of a file. An absent file is {"exists":false}.
struct RevisionState {
  bool exists = false;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::string digest;
  bool operator==(const RevisionState&) const = default;
};

struct CatalogClaims {
  std::int64_t version = 0;
  std::vector<std::string> models;
  std::vector<std::string> agents;
  std::string owner;  // "cli" or "desktop"
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  bool simplify = false;
  std::string canonicalization;
  std::string key_generation;
  bool operator==(const CatalogClaims&) const = default;
};

struct RevisionAgent {
  std::string agent;
  std::string mode;  // "merge" or "rebuild"
  bool operator==(const RevisionAgent&) const = default;
};

struct RevisionFile {
  std::string agent;
  std::string role;    // "config" or "auth"
  std::string format;  // "json", "jsonc" or "toml"
  std::string source_path;
  std::string target_path;
  // "create" or "replace"; "delete" only for the source of an OpenCode
  // JSONC migration (which then carries the backup instead of the new file).
  std::string operation;
  bool backup_required = false;
  std::string backup_source;
  RevisionState source_revision;
  RevisionState target_revision;
  bool companion_exists = false;  // Codex only
  bool operator==(const RevisionFile&) const = default;
};

struct RevisionClaims {
  std::int64_t version = 0;
  std::vector<RevisionAgent> agent_plans;
  // Embedded as a JSON value (not a string); must already be canonical.
  std::string canonical_config;
  std::string catalog_identity;
  RevisionState sidecar_revision;
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::string canonicalization;
  std::string key_generation;
  bool managed_drift = false;
  bool requires_codex_auth_approval = false;
  std::vector<std::string> drifted_agents;
  std::vector<RevisionFile> files;
  bool operator==(const RevisionClaims&) const = default;
};

struct CleanupRevisionFile {
  std::string role;  // "config" or "auth"
  std::string source_path;
  std::string target_path;
  std::string operation;  // "replace" or "delete"
  bool backup_required = false;
  std::string backup_source;
  RevisionState source_revision;
  RevisionState target_revision;
  std::vector<std::string> removed_paths;
  bool operator==(const CleanupRevisionFile&) const = default;
};

struct CleanupRevisionClaims {
  std::string agent;
  std::vector<CleanupRevisionFile> files;
  std::string state_operation;  // "replace" or "delete"
  RevisionState state_revision;
  bool managed_config_drift = false;
  bool operator==(const CleanupRevisionClaims&) const = default;
};

// A text of 1 to 4,096 bytes without Unicode White_Space at either end.
bool ValidTokenField(std::string_view s);
// A token field that is an absolute Windows path (drive letter, colon and
// separator; or two leading separators) or begins with "/".
bool ValidAbsolutePath(std::string_view s);
bool ValidRevisionState(const RevisionState& state);

// The canonical JSON of the claims (the token payload); exposed for the
// catalog identity and for tests.
Result<std::string> CanonicalCatalogClaims(const CatalogClaims& claims);
Result<std::string> CanonicalRevisionClaims(const RevisionClaims& claims);

// The holder of the 32-byte signing key and its generation. Immutable;
// every operation may be called from any thread.
class TokenSigner {
 public:
  // "invalid authenticated token" unless the key has exactly 32 bytes and
  // the generation is a token field.
  static Result<TokenSigner> New(std::span<const std::uint8_t> key, std::string generation);
  static Result<TokenSigner> New(std::string_view key, std::string generation);

  TokenSigner(TokenSigner&&) noexcept = default;
  TokenSigner& operator=(TokenSigner&&) noexcept = default;

  const std::string& generation() const { return generation_; }

  // Normalises (models sorted and unique, agents distinct in agent order),
  // fills version, canonicalization and key generation, checks and signs.
  Result<std::string> SignCatalog(CatalogClaims claims) const;
  // On success out holds the claims; on any failure it is cleared.
  Error VerifyCatalog(std::string_view token, CatalogClaims& out) const;

  // Normalises the order of plans, drifted agents and files, checks and
  // signs. Revision tokens are checked by re-signing, so there is no
  // verifier.
  Result<std::string> SignRevision(RevisionClaims claims) const;

  // The claims are not reordered.
  Result<std::string> SignCleanupRevision(std::string agent, std::vector<CleanupRevisionFile> files,
                                          std::string state_operation, RevisionState state_revision,
                                          bool managed_config_drift) const;
  Error VerifyCleanupRevision(std::string_view token, CleanupRevisionClaims& out) const;

  // The keyed revision of a file's content: 43 characters of base64url.
  Result<std::string> RevisionMAC(std::string_view purpose, std::string_view path, std::string_view content) const;

 private:
  TokenSigner() = default;
  Result<std::string> Sign(const SecretBytes& key, std::string_view payload, std::size_t limit) const;
  // Checks form, encoding and tag; gives the payload.
  Result<std::string> VerifiedPayload(const SecretBytes& key, std::string_view token, std::size_t limit) const;

  SecretBytes key_;
  std::string generation_;
  SecretBytes catalog_key_;
  SecretBytes revision_key_;
  SecretBytes cleanup_key_;
};

}  // namespace korvex::modelconfig
