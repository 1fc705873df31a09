// The Agent service: the one object through which the manager configures
// the coding agents, over one Agent state directory that both owners
// share. This header holds what every operation stands on (the mutex and
// the operation lock, the signer from the key file, keyed revisions, the
// writes-disabled state); the operations themselves live beside their
// own concepts and reach the service through these members.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/operation_lock.h"
#include "agent/core/revision.h"
#include "agent/core/signing_key.h"
#include "agent/modelconfig/config.h"
#include "agent/modelconfig/token.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace korvex::agent {

using LookupEnvFunc = std::function<std::optional<std::string>(std::string_view)>;

// Where detection looks for the agents' files: a home directory override
// (empty: the user's own) and the environment lookup (null: the process's).
struct DetectorSettings {
  std::string home;
  LookupEnvFunc lookup_env;
};

// What the render steps of a plan read: set by the operation in progress
// before it plans; meaningful only while the mutex is held.
struct RenderInput {
  std::optional<modelconfig::Config> config;
  std::string router_base_url;
  std::string api_base_url;
  bool owns_opencode_root_model = false;
};

class Service {
 public:
  struct Options {
    std::string state_dir;  // cleaned by the constructor
    DetectorSettings detector;
    std::optional<modelconfig::Config> preset;
    bool simplify = false;
  };
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Held for the whole of a public operation: the mutex, then the operation
  // lock; destroyed (or Release) in reverse order.
  class Operation {
   public:
    Operation(Operation&&) noexcept = default;
    Operation& operator=(Operation&&) noexcept = default;
    ~Operation() { (void)Release(); }
    // Releases the file lock (its failures) and then the mutex.
    Error Release();

   private:
    friend class Service;
    Operation(std::unique_lock<std::mutex> mu, TransactionLock lock) : mu_(std::move(mu)), lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> mu_;  // declared first: released last
    TransactionLock lock_;
  };
  // Takes the mutex and the creating operation lock with the request's context.
  Result<Operation> Begin(const ContextPtr& ctx);
  // Takes the mutex and the existing-only operation lock (cleanup preview).
  Result<Operation> BeginExisting(const ContextPtr& ctx);
  // The mutex alone, for construction-time recovery, which takes the lock itself.
  std::unique_lock<std::mutex> LockMutex() { return std::unique_lock<std::mutex>(mu_); }

  // --- State, read and written with the mutex held ---
  const std::string& stateDir() const { return stateDir_; }
  std::string StatePath(std::string_view name) const;
  const DetectorSettings& detector() const { return detector_; }
  const std::optional<modelconfig::Config>& preset() const { return preset_; }
  bool simplify() const { return simplify_; }
  RenderInput& currentInput() { return currentInput_; }

  // The state directory with its parents (0700), owner-only.
  Error PrepareStateDir() const;

  // Loads (or, for model discovery, the write and journal recovery,
  // creates) the signing key and installs a signer built from it; on any
  // failure MODEL_STATE_INVALID "Agent model trust state is invalid" and
  // the previous signer stays.
  Error EnsureSigner();
  // Loads the existing key only: a missing key file is MODEL_STATE_INVALID.
  Error EnsureExistingSigner();
  // Null until a signer was installed.
  const modelconfig::TokenSigner* signer() const { return signer_ ? &*signer_ : nullptr; }
  const std::string& keyGeneration() const { return keyGeneration_; }

  // Keyed revisions under the installed signer (MODEL_STATE_INVALID
  // without one).
  Result<RevisionRead> ReadKeyedRevision(const std::string& path, std::string_view purpose) const;
  Result<FileRevision> KeyedRevisionForContent(std::string_view content, uint32_t mode, std::string_view purpose,
                                               const std::string& path) const;
  Error VerifyKeyedRevision(const std::string& path, const FileRevision& expected, std::string_view purpose) const;

  // Once set, never cleared while the process lives: writes, cleanup
  // previews and cleanup writes refuse with ROLLBACK_FAILED.
  void DisableWrites(const Error& err);
  bool writesDisabled() const { return writesDisabled_; }
  const Error& recoveryErr() const { return recoveryErr_; }

 private:
  Error SetSigner(Result<SigningKeyFile> record);

  std::mutex mu_;
  std::string stateDir_;
  DetectorSettings detector_;
  std::optional<modelconfig::TokenSigner> signer_;
  std::string keyGeneration_;
  bool writesDisabled_ = false;
  Error recoveryErr_;
  RenderInput currentInput_;
  std::optional<modelconfig::Config> preset_;
  bool simplify_ = false;
};

// ROLLBACK_FAILED "Agent writes are disabled because transaction recovery failed".
Error WritesDisabledError();

}  // namespace korvex::agent
