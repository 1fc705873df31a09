/*
 * Computes file revisions by reading a file between two stats and digesting its bytes. The digest
 * is either the signer's RevisionMAC, keyed by purpose and cleaned path, or plain SHA-256 in
 * lowercase hex. ReadWith holds the shared read, the ForContent functions build the same revision
 * from bytes already in memory, and the Verify functions reread the file and compare every field.
 * Content read for a comparison, or by a read that failed after reading, is zeroed before it is
 * dropped.
 */
#include "agent/core/revision.h"

#include <functional>

#include "agent/files/config_read.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace korvex::modelconfig {
// Fields marked kOmitEmpty vanish when zero or empty, so an absent file serializes as exists:false
// alone.
json::Fields KorvexJsonFields(const RevisionState*) {
  return {
      json::Field<&RevisionState::exists>("exists"),
      json::Field<&RevisionState::size>("size", json::kOmitEmpty),
      json::Field<&RevisionState::mode>("mode", json::kOmitEmpty),
      json::Field<&RevisionState::digest>("digest", json::kOmitEmpty),
  };
}
}  // namespace korvex::modelconfig

namespace korvex::agent {

namespace {

// Chooses only the error wording: keyed reads hide stat failures behind one message, while plain
// reads return them.
enum class Flavor { kKeyed, kPlain };

Result<RevisionRead> ReadWith(const std::string& path, Flavor flavor,
                              const std::function<Result<std::string>(std::string_view)>& digest) {
  Result<platform::FileInfo> first = platform::Stat(path);
  if (!first.ok()) {
    // A missing file is not an error: the default RevisionRead gives the zero revision and mode
    // 0600.
    if (platform::IsNotExist(first.error())) return RevisionRead{};
    if (flavor == Flavor::kPlain) return first.error();
    return Error::New("invalid revision target");
  }
  if (!first->IsRegular()) {
    return Error::New(flavor == Flavor::kPlain ? "not a regular file" : "invalid revision target");
  }
  RevisionRead out;
  KORVEX_ASSIGN_OR_RETURN(out.content, files::ReadConfig(path));
  // The second stat catches a replace, resize or touch during the read; an append, for example,
  // changes size and fails here.
  Result<platform::FileInfo> second = platform::Stat(path);
  if (!second.ok() || !platform::SameFile(*first, *second) || first->size != second->size ||
      first->mtime_ns != second->mtime_ns) {
    SecureZero(out.content);
    return Error::New("file changed while reading");
  }
  out.mode = second->PermissionBits();
  out.revision.exists = true;
  // Size is the number of bytes read, not the size that stat reports.
  out.revision.size = static_cast<int64_t>(out.content.size());
  out.revision.mode = out.mode;
  Result<std::string> d = digest(out.content);
  if (!d.ok()) {
    SecureZero(out.content);
    return d.error();
  }
  out.revision.digest = std::move(d).value();
  return out;
}

Result<std::string> PlainDigest(std::string_view content) {
  KORVEX_ASSIGN_OR_RETURN(platform::Digest256 d, platform::Sha256(content));
  return platform::HexLower(d);
}

Error CompareRead(Result<RevisionRead> read, const FileRevision& expected) {
  if (!read.ok()) return read.error();
  // The bytes are needed only for the digest, so they are zeroed before the comparison.
  SecureZero(read->content);
  if (read->revision != expected) return Error::New("revision mismatch");
  return Error();
}

}  // namespace

Result<RevisionRead> ReadKeyedRevision(const modelconfig::TokenSigner& signer, const std::string& path,
                                       std::string_view purpose) {
  // Only the MAC input is cleaned; the file is still read at the path as given, so x/../f and f
  // yield the same digest.
  const std::string cleaned = path::native::Clean(path);
  return ReadWith(path, Flavor::kKeyed,
                  [&](std::string_view content) { return signer.RevisionMAC(purpose, cleaned, content); });
}

Result<FileRevision> KeyedRevisionForContent(const modelconfig::TokenSigner& signer, std::string_view content,
                                             uint32_t mode, std::string_view purpose, const std::string& path) {
  FileRevision rev;
  rev.exists = true;
  rev.size = static_cast<int64_t>(content.size());
  // Masked to the nine permission bits; 04755, for example, becomes 0755.
  rev.mode = mode & 0777;
  KORVEX_ASSIGN_OR_RETURN(rev.digest, signer.RevisionMAC(purpose, path::native::Clean(path), content));
  return rev;
}

Error VerifyKeyedRevision(const modelconfig::TokenSigner& signer, const std::string& path,
                          const FileRevision& expected, std::string_view purpose) {
  return CompareRead(ReadKeyedRevision(signer, path, purpose), expected);
}

Result<RevisionRead> ReadRevision(const std::string& path) { return ReadWith(path, Flavor::kPlain, PlainDigest); }

Result<FileRevision> RevisionForContent(std::string_view content, uint32_t mode) {
  FileRevision rev;
  rev.exists = true;
  rev.size = static_cast<int64_t>(content.size());
  rev.mode = mode & 0777;
  KORVEX_ASSIGN_OR_RETURN(rev.digest, PlainDigest(content));
  return rev;
}

Error VerifyRevision(const std::string& path, const FileRevision& expected) {
  return CompareRead(ReadRevision(path), expected);
}

}  // namespace korvex::agent
