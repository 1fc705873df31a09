/*
 * Implements Service's locking, signer and keyed-revision members. Begin and BeginExisting take
 * the in-process mutex before the state directory's transaction lock, and hand both to an
 * Operation whose Release frees them in reverse order. SetSigner builds the signer from a key
 * record. EnsureSigner may load or create that record, while EnsureExistingSigner only loads it.
 * The three keyed-revision methods forward to the free functions of the same name, but only once a
 * signer is installed.
 */
#include "agent/core/service.h"

#include "agent/core/operation_error.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "platform/file.h"

namespace korvex::agent {

Service::Service(Options options)
    : stateDir_(path::native::Clean(options.state_dir)),
      detector_(std::move(options.detector)),
      preset_(std::move(options.preset)),
      simplify_(options.simplify) {}

Error Service::Operation::Release() {
  Error err = lock_.Release();
  // The destructor calls Release again after an explicit Release, and a moved-from Operation owns
  // no mutex, so the owns_lock test keeps the mutex from being unlocked twice.
  if (mu_.owns_lock()) mu_.unlock();
  return err;
}

Result<Service::Operation> Service::Begin(const ContextPtr& ctx) {
  // The mutex is taken first, so threads of one process queue here rather than on the file lock.
  // If acquiring the file lock fails, the macro returns and mu's destructor releases the mutex.
  std::unique_lock<std::mutex> mu(mu_);
  KORVEX_ASSIGN_OR_RETURN(TransactionLock lock, AcquireTransactionLock(ctx, stateDir_));
  return Operation(std::move(mu), std::move(lock));
}

Result<Service::Operation> Service::BeginExisting(const ContextPtr& ctx) {
  std::unique_lock<std::mutex> mu(mu_);
  KORVEX_ASSIGN_OR_RETURN(TransactionLock lock, AcquireExistingTransactionLock(ctx, stateDir_));
  return Operation(std::move(mu), std::move(lock));
}

std::string Service::StatePath(std::string_view name) const { return path::native::Join({stateDir_, name}); }

Error Service::PrepareStateDir() const { return platform::MakePrivateDirectories(stateDir_); }

Error Service::SetSigner(Result<SigningKeyFile> record) {
  // Every failure below returns this same error and leaves signer_ and keyGeneration_ as they
  // were.
  const Error invalid = OperationError(ErrorCode::kModelStateInvalid, "Agent model trust state is invalid");
  if (!record.ok()) return invalid;
  Result<std::string> key = DecodeSigningKey(*record);
  if (!key.ok()) return invalid;
  std::string bytes = std::move(key).value();
  Result<modelconfig::TokenSigner> made = modelconfig::TokenSigner::New(std::string_view(bytes), record->generation);
  // The decoded key bytes are wiped as soon as the signer has been built, whether or not New
  // succeeded.
  SecureZero(bytes);
  if (!made.ok()) return invalid;
  // emplace replaces any earlier signer, and the generation is recorded only after a signer
  // exists.
  signer_.emplace(std::move(made).value());
  keyGeneration_ = record->generation;
  return Error();
}

Error Service::EnsureSigner() { return SetSigner(LoadOrCreateSigningKey(stateDir_)); }

// Only LoadSigningKey is used here, so a missing key file is a failure instead of the start of a
// new key.
Error Service::EnsureExistingSigner() { return SetSigner(LoadSigningKey(StatePath(kSigningKeyName))); }

namespace {
Error NoSigner() { return OperationError(ErrorCode::kModelStateInvalid, "Agent model trust state is invalid"); }
}  // namespace

Result<RevisionRead> Service::ReadKeyedRevision(const std::string& path, std::string_view purpose) const {
  // NoSigner carries the same code and message as a SetSigner failure.
  if (!signer_) return NoSigner();
  return agent::ReadKeyedRevision(*signer_, path, purpose);
}

Result<FileRevision> Service::KeyedRevisionForContent(std::string_view content, uint32_t mode,
                                                      std::string_view purpose, const std::string& path) const {
  if (!signer_) return NoSigner();
  return agent::KeyedRevisionForContent(*signer_, content, mode, purpose, path);
}

Error Service::VerifyKeyedRevision(const std::string& path, const FileRevision& expected,
                                   std::string_view purpose) const {
  if (!signer_) return NoSigner();
  return agent::VerifyKeyedRevision(*signer_, path, expected, purpose);
}

void Service::DisableWrites(const Error& err) {
  writesDisabled_ = true;
  recoveryErr_ = err;
}

Error WritesDisabledError() {
  return OperationError(ErrorCode::kRollbackFailed, "Agent writes are disabled because transaction recovery failed");
}

}  // namespace korvex::agent
