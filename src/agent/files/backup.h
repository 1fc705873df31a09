// Private backups beside a file: "<name>.<label>-<UTC time>-<24 hex>",
// created exclusively and owner-only, then verified by reading them back
// through an identity-checked handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvex::agent::files {

inline constexpr std::string_view kBackupLabel = "bak";
// The label of the copies a rollback makes: "rollback-<transaction id>".
std::string RollbackLabel(std::string_view transaction_id);

// "<base>.<label>-": how the names of source's backups with the label begin.
std::string BackupNamePrefix(const std::string& source, std::string_view label);

// "<dir>/<base>.<label>-YYYYMMDD-HHMMSS.NNNNNNNNN-<24 hex of random>".
std::string BackupName(const std::string& source, std::string_view label, std::chrono::system_clock::time_point now,
                       std::string_view random12);

struct BackupOutcome {
  // The verified backup on success; on failure the partial file that stays
  // because its removal failed too, else empty.
  std::string path;
  Error error;
};

// Up to 16 names are tried; `mode` is the source's permission bits (unused:
// a backup is always owner-only).
BackupOutcome CreatePrivateBackup(const std::string& source, std::string_view content, uint32_t mode,
                                  std::string_view label);

// The file at path is a regular file, the same one before opening, while
// open and after reading, and holds exactly `expected`.
Error VerifyPrivateBackup(const std::string& path, std::string_view expected);

}  // namespace korvex::agent::files
