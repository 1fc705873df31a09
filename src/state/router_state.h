// The record of a running router in its owner's state file
// ("setup-state.json" for the command-line owner, "desktop-state.json" for
// the desktop owner), and the generic lenient reader and atomic private
// writer of such files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/schema.h"

namespace korvex::state {

// "manager state is corrupt": the file holds no single valid JSON value of
// the record's shape. Corruption errors read "manager state is corrupt: "
// followed by the decoder's message and are tested with Is.
extern const Error ErrStateCorrupt;

// Keys are written in the order of the fields; every key but "pid" is left
// out when empty. Records of older managers may lack any optional key.
struct RouterState {
  std::int64_t PID = 0;
  std::string ListenAddr;         // "http://" + the configured listen address
  std::string BinaryPath;         // normalised image path of the live router
  std::string LogPath;            // session log of this run
  std::string StartedAt;          // when the record was made, UTC, whole seconds
  std::string ProcessStartedAt;   // the router's identity start text
  std::string ProcessExecutable;  // the router's identity executable
  std::string Owner;              // "desktop" or "cli"
  // Desktop owner only.
  std::string DesktopSessionID;
  std::string InstallationID;
  std::int64_t PackageGeneration = 0;
  std::int64_t ManagerPID = 0;
  std::string ManagerProcessStartedAt;
  std::string ManagerProcessExecutable;
  // Both owners.
  std::string ManagerVersion;
  std::string RouterVersion;
  std::string DeploymentID;
  std::string ManagementProtocolVersion;

  friend bool operator==(const RouterState&, const RouterState&) = default;

  static json::Fields JsonFields();
};

// The file's bytes with a leading UTF-8 byte-order mark removed; the file
// system's own error (not-found above all) unchanged.
Result<std::string> ReadStateFileBytes(const std::string& path);
// A decoding failure as ErrStateCorrupt with the decoder's message.
Error CorruptStateError(const Error& decode_error);
// The atomic private write of already encoded bytes (see WriteJSON).
Error WriteStateFileBytes(const std::string& path, std::string_view bytes);

// Decodes the file into *out leniently: byte-order mark skipped, unknown
// keys ignored, keys matched exactly then without regard to case, a repeated
// key keeps its last value, null leaves a field (or, at the top, the whole
// record) empty. A missing or unreadable file gives the file system's error;
// bad JSON, an empty file, a wrongly typed field, stray bytes or a second
// value ("multiple JSON values") give ErrStateCorrupt.
template <class T>
Error ReadJSON(const std::string& path, T* out) {
  auto bytes = ReadStateFileBytes(path);
  if (!bytes.ok()) return bytes.error();
  if (Error err = json::DecodeLenient(*bytes, out)) return CorruptStateError(err);
  return Error();
}

// Writes the record with two-space indentation, HTML-safe escapes and one
// final line feed, through a temporary ".<name>-<digits>" file in the same
// directory that is flushed and moved over the target; the directory and
// both files get owner-only access. Each failing step is wrapped
// ("create state directory: ...", "replace state file: ...").
template <class T>
Error WriteJSON(const std::string& path, const T& record) {
  json::WriteOptions options;
  options.html_safe = true;
  options.indent = "  ";
  auto text = json::Marshal(record, options);
  if (!text.ok()) return Error::Wrap("encode state", text.error());
  return WriteStateFileBytes(path, *text + "\n");
}

// ReadJSON into an empty record.
Result<RouterState> Read(const std::string& path);
// WriteJSON of the record.
Error Write(const std::string& path, const RouterState& state);

}  // namespace korvex::state
