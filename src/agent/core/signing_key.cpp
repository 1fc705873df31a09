#include "agent/core/signing_key.h"

#include "agent/core/checkpoint.h"
#include "agent/files/write.h"
#include "base/base64.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "json/decode.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace korvex::agent {

namespace {

// Where a new key is written before it is published.
constexpr const char* kTempPrefix = ".token-signing-key-";

Error InvalidKey() { return Error::New("invalid signing key"); }

// Zeros a string on every way out of a scope.
struct Zeroed {
  std::string& s;
  ~Zeroed() { SecureZero(s); }
};

bool Exists(const std::string& path) {
  Result<platform::FileInfo> info = platform::Stat(path);
  return info.ok() || !platform::IsNotExist(info.error());
}

bool IsEmptyFile(const std::string& path) {
  Result<platform::FileInfo> info = platform::Lstat(path);
  return info.ok() && info->IsRegular() && info->size == 0;
}

}  // namespace

SigningKeyFile::~SigningKeyFile() { SecureZero(key); }

Result<std::string> DecodeSigningKey(const SigningKeyFile& record) {
  // Line breaks inside the text are ignored, as by the decoder the key
  // files were first written for.
  std::string text;
  Zeroed zero_text{text};
  for (char c : record.key) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  Result<std::string> key = base64::Decode(text, base64::kRawStd);
  if (!key.ok()) return InvalidKey();
  if (key->size() != 32) {
    std::string bytes = std::move(key).value();
    SecureZero(bytes);
    return InvalidKey();
  }
  return key;
}

Result<SigningKeyFile> LoadSigningKey(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(platform::FileInfo info, platform::Stat(path));
  if (!info.IsRegular() || !files::PrivatePermissionsOK(path, false) || info.size < 1 ||
      info.size > kMaxSigningKeyFileBytes) {
    return Error::New("unsafe signing key file");
  }
  KORVEX_ASSIGN_OR_RETURN(std::string bytes, platform::ReadFile(path, kMaxSigningKeyFileBytes));
  Zeroed zero_bytes{bytes};
  SigningKeyFile record;
  json::Tokenizer tz(bytes);
  KORVEX_TRY(json::DecodeNext(tz, &record, json::UnknownMembers::kRefuse));
  Result<json::Token> next = tz.Next();
  if (!next.ok() || next->kind != json::TokenKind::kEndOfInput) return Error::New("trailing signing key data");
  if (record.version != 1 || record.generation.size() != 32) return InvalidKey();
  KORVEX_ASSIGN_OR_RETURN(std::string key, DecodeSigningKey(record));
  SecureZero(key);
  return record;
}

Result<SigningKeyFile> LoadOrCreateSigningKey(const std::string& state_dir) {
  const std::string key_path = path::native::Join({state_dir, kSigningKeyName});
  Result<SigningKeyFile> loaded = LoadSigningKey(key_path);
  if (loaded.ok()) return loaded;
  // An empty file is never a key: a kill while the key was published
  // without hard links leaves the name's empty reservation, which a file
  // system that keeps no permission bits shows as any other empty file.
  const bool reserved = IsEmptyFile(key_path);
  if (!reserved && !platform::IsNotExist(loaded.error())) return loaded;
  // A key is made only where nothing signed by an earlier key exists.
  if (Exists(path::native::Join({state_dir, kJournalName})) ||
      Exists(path::native::Join({state_dir, kLastAppliedName}))) {
    if (reserved) return loaded;
    return Error::New("signing key missing for existing state");
  }
  if (reserved) {
    Error removed = platform::Remove(key_path);
    if (removed && !platform::IsNotExist(removed)) return removed;
    // The key the killed manager was publishing is still in its temporary file.
    (void)files::RemoveFilesStartingWith(state_dir, {kTempPrefix});
  }
  KORVEX_TRY(platform::MakePrivateDirectories(state_dir));

  SecretBytes raw(32);
  KORVEX_TRY(platform::FillRandom(raw.span()));
  KORVEX_ASSIGN_OR_RETURN(std::string generation, RandomID());
  std::string encoded = base64::Encode(raw.span(), base64::kRawStd);
  Zeroed zero_encoded{encoded};
  raw.Clear();
  std::string bytes;
  Zeroed zero_bytes{bytes};
  bytes.reserve(128);
  bytes.append("{\"version\":1,\"generation\":\"").append(generation).append("\",\"key\":\"");
  bytes.append(encoded).append("\"}\n");

  KORVEX_ASSIGN_OR_RETURN(platform::TempFile temp, platform::CreateTemp(state_dir, kTempPrefix));
  struct RemoveByName {
    const std::string& path;
    bool moved = false;
    ~RemoveByName() {
      if (!moved) (void)platform::Remove(path);
    }
  } remove_temp{temp.path};
  Error err = files::RestrictPrivate(temp.path, false);
  // Read back on the descriptor: a file system that keeps no owner-only
  // mode would leave the key where the group or others may read it.
  if (!err) err = platform::CheckOwnerOnly(temp.file);
  if (!err) err = temp.file.WriteAll(bytes);
  if (!err) err = temp.file.Sync();
  if (Error closed = temp.file.Close(); !err) err = closed;
  if (err) return err;

  // Published complete and private, never over a key another manager made
  // meanwhile: that one is loaded instead.
  if (Error moved = platform::MoveNoReplace(temp.path, key_path)) {
    if (platform::IsTargetExists(moved)) return LoadSigningKey(key_path);
    return moved;
  }
  remove_temp.moved = true;
  SigningKeyFile record;
  record.version = 1;
  record.generation = std::move(generation);
  record.key = encoded;
  return record;
}

}  // namespace korvex::agent
