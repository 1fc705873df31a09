/*
 * Implements the state-file helpers: reads are size-capped and stripped of a byte-order mark,
 * decoding failures become ErrStateCorrupt carrying the decoder's message, and writes are atomic
 * and private; Read and Write apply these to RouterState.
 */
#include "state/router_state.h"

#include "json/tokenizer.h"
#include "platform/atomic_file.h"
#include "platform/file.h"

namespace korvex::state {

// Kept as one object so that CorruptStateError can attach it as the cause that Is tests for.
const Error ErrStateCorrupt = Error::New("manager state is corrupt");

namespace {
// Far above any real record; a larger file cannot be one.
constexpr std::size_t kMaxStateFileBytes = 4 << 20;
}  // namespace

// Key order in the written file follows this list; "pid" has no kOmitEmpty, so it is written even
// when 0.
json::Fields RouterState::JsonFields() {
  using json::Field;
  using json::kOmitEmpty;
  return {
      Field<&RouterState::PID>("pid"),
      Field<&RouterState::ListenAddr>("listen_addr", kOmitEmpty),
      Field<&RouterState::BinaryPath>("binary_path", kOmitEmpty),
      Field<&RouterState::LogPath>("log_path", kOmitEmpty),
      Field<&RouterState::StartedAt>("started_at", kOmitEmpty),
      Field<&RouterState::ProcessStartedAt>("process_started_at", kOmitEmpty),
      Field<&RouterState::ProcessExecutable>("process_executable", kOmitEmpty),
      Field<&RouterState::Owner>("owner", kOmitEmpty),
      Field<&RouterState::DesktopSessionID>("desktop_session_id", kOmitEmpty),
      Field<&RouterState::InstallationID>("installation_id", kOmitEmpty),
      Field<&RouterState::PackageGeneration>("package_generation", kOmitEmpty),
      Field<&RouterState::ManagerPID>("manager_pid", kOmitEmpty),
      Field<&RouterState::ManagerProcessStartedAt>("manager_process_started_at", kOmitEmpty),
      Field<&RouterState::ManagerProcessExecutable>("manager_process_executable", kOmitEmpty),
      Field<&RouterState::ManagerVersion>("manager_version", kOmitEmpty),
      Field<&RouterState::RouterVersion>("router_version", kOmitEmpty),
      Field<&RouterState::DeploymentID>("deployment_id", kOmitEmpty),
      Field<&RouterState::ManagementProtocolVersion>("management_protocol_version", kOmitEmpty),
  };
}

Result<std::string> ReadStateFileBytes(const std::string& path) {
  // The cap is 4 << 20, that is 4194304 bytes; a larger file counts as corrupt rather than as an
  // I/O failure, while other errors, not-found among them, pass through unchanged.
  auto bytes = platform::ReadFile(path, kMaxStateFileBytes);
  if (!bytes.ok()) {
    if (bytes.error().Is(platform::FileTooLargeError())) return CorruptStateError(bytes.error());
    return bytes.error();
  }
  return std::string(json::SkipUtf8Bom(*bytes));
}

Error CorruptStateError(const Error& decode_error) {
  // The text reads "manager state is corrupt: " plus the decoder's message, while the cause keeps
  // Is(ErrStateCorrupt) true.
  return Error::WithCause(ErrStateCorrupt.Message() + ": " + decode_error.Message(), ErrStateCorrupt);
}

Error WriteStateFileBytes(const std::string& path, std::string_view bytes) {
  platform::AtomicWriteOptions options;
  // Together these give the directory and the file owner-only access.
  options.restrict_directory = true;
  options.access = platform::TargetAccess::kPrivate;
  options.steps = platform::StateFileSteps();
  return platform::WriteFileAtomic(path, bytes, options);
}

Result<RouterState> Read(const std::string& path) {
  // Decoding starts from an empty record, so a top-level null leaves every field at its default.
  RouterState state;
  if (Error err = ReadJSON(path, &state)) return err;
  return state;
}

Error Write(const std::string& path, const RouterState& state) { return WriteJSON(path, state); }

}  // namespace korvex::state
