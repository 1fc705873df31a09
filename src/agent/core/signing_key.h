// The token signing key file "token-signing-key.json" of the Agent state
// directory: {"version":1,"generation":"<32 hex>","key":"<43 base64>"} and
// a line feed, owner-only, 1 to 4096 bytes. It is created once, complete
// and private before it becomes visible (moved from a private temporary
// file without replacing anything), and never replaced or removed.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "json/schema.h"

namespace korvex::agent {

inline constexpr const char* kSigningKeyName = "token-signing-key.json";
inline constexpr const char* kJournalName = "agent-write-journal.json";
inline constexpr const char* kLastAppliedName = "last-applied-model-config.json";
inline constexpr std::size_t kMaxSigningKeyFileBytes = 4096;

struct SigningKeyFile {
  std::int64_t version = 0;
  std::string generation;
  std::string key;  // unpadded standard base64 of the 32 key bytes

  SigningKeyFile() = default;
  SigningKeyFile(SigningKeyFile&&) noexcept = default;
  SigningKeyFile& operator=(SigningKeyFile&&) noexcept = default;
  ~SigningKeyFile();

  static json::Fields JsonFields() {
    return {
        json::Field<&SigningKeyFile::version>("version"),
        json::Field<&SigningKeyFile::generation>("generation"),
        json::Field<&SigningKeyFile::key>("key"),
    };
  }
};

// Loads and checks the key file at path. A stat failure ("does not exist"
// included) is returned unchanged; "unsafe signing key file", "trailing
// signing key data", "invalid signing key", or the decoder's failure.
Result<SigningKeyFile> LoadSigningKey(const std::string& path);

// The key of the state directory, made when there is none yet; refused
// with "signing key missing for existing state" when the directory holds a
// write journal or last-applied record without a key. A process that
// loses a creation race adopts the winner's key. An empty file at the
// key's name (the reservation a kill can leave there) is never loaded: it
// is replaced by a new key where none would be refused, and is an unsafe
// key file otherwise. Where the file system cannot keep the new key's file
// owner-only, no key is written and none is left.
Result<SigningKeyFile> LoadOrCreateSigningKey(const std::string& state_dir);

// The 32 key bytes of a checked record (strict unpadded standard base64).
Result<std::string> DecodeSigningKey(const SigningKeyFile& record);

}  // namespace korvex::agent
