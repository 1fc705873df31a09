/*
 * Makes owner-only backup copies beside a source file, named with a UTC timestamp and 24 random
 * hex digits. CreatePrivateBackup draws random bytes, builds a name with BackupName and creates
 * that file exclusively, retrying only on a name clash; it then writes, syncs and closes the file
 * and checks it with VerifyPrivateBackup, removing it when any step fails.
 */
#include "agent/files/backup.h"

#include <cstdio>

#include "agent/files/config_read.h"
#include "agent/files/write.h"
#include "base/fault_point.h"
#include "base/path.h"
#include "platform/crypto.h"
#include "base/secret_bytes.h"
#include "platform/file.h"

namespace korvex::agent::files {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count so day 0 is 0000-03-01, putting each leap day at the end of a March-based
  // year; traced, z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next civil year.
  if (m <= 2) ++y;
}

}  // namespace

std::string RollbackLabel(std::string_view transaction_id) {
  std::string label = "rollback-";
  label += transaction_id;
  return label;
}

// For source "dir/opencode.json" and label "bak" this gives "opencode.json.bak-", the same start
// BackupName uses.
std::string BackupNamePrefix(const std::string& source, std::string_view label) {
  std::string prefix = path::native::Base(source);
  prefix += '.';
  prefix += label;
  prefix += '-';
  return prefix;
}

std::string BackupName(const std::string& source, std::string_view label, std::chrono::system_clock::time_point now,
                       std::string_view random12) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: ns = -1
  // becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  CivilFromDays(days, y, mo, d);
  char stamp[64];
  // The Unix epoch renders as "19700101-000000.000000000".
  std::snprintf(stamp, sizeof stamp, "%04lld%02u%02u-%02lld%02lld%02lld.%09lld", static_cast<long long>(y), mo, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(frac));
  std::string name = BackupNamePrefix(source, label);
  name += stamp;
  name += '-';
  name += platform::HexLower(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(random12.data()), random12.size()));
  return path::native::Join({path::native::Dir(source), name});
}

BackupOutcome CreatePrivateBackup(const std::string& source, std::string_view content, uint32_t /*mode*/,
                                  std::string_view label) {
  constexpr int kAttempts = 16;
  std::string path;
  platform::File file;
  if (Error err = fault::Point("backup " + path::native::Base(source))) return {"", err};
  // Only a clash with an existing name leads to another try, with fresh random bytes and a fresh
  // time; after 16 clashes it gives up.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts) return {"", Error::New("could not allocate unique backup path")};
    Result<std::string> random = platform::RandomBytes(12);
    if (!random.ok()) return {"", random.error()};
    path = BackupName(source, label, std::chrono::system_clock::now(), *random);
    Result<platform::File> created =
        platform::File::Open(path, platform::Access::kWrite, platform::Disposition::kCreatePrivate);
    if (created.ok()) {
      file = std::move(created).value();
      break;
    }
    if (!platform::IsExist(created.error())) return {"", created.error()};
  }
  // Owner-only permissions are set before any content is written and set again after the close.
  Error err = RestrictPrivate(path, false);
  if (!err) err = fault::Point("backup-write " + path::native::Base(source));
  if (!err) err = file.WriteAll(content);
  if (!err) err = file.Sync();
  if (!err) err = file.Close();
  if (!err) err = RestrictPrivate(path, false);
  if (!err) err = VerifyPrivateBackup(path, content);
  if (!err) return {path, Error()};
  (void)file.Close();
  if (Error removal = RemoveAndSync(path)) return {path, Error::Join({err, removal})};
  return {"", err};
}

Error VerifyPrivateBackup(const std::string& path, std::string_view expected) {
  Result<platform::FileInfo> before = platform::Lstat(path);
  if (!before.ok() || platform::IsFinalComponentLink(path, *before) || !before->IsRegular()) {
    return Error::New("backup identity is unsafe");
  }
  KORVEX_ASSIGN_OR_RETURN(platform::File file, platform::File::OpenRegularRead(path));
  Result<platform::FileInfo> open = file.Stat();
  // The path is checked before opening, the handle against it, and the path again after, so all
  // three must be the same regular file.
  if (!open.ok() || !open->IsRegular() || !platform::SameFile(*open, *before)) {
    return Error::New("backup identity changed");
  }
  Result<platform::FileInfo> again = platform::Lstat(path);
  if (!again.ok() || again->IsLink() || !again->IsRegular() || !platform::SameFile(*again, *open)) {
    return Error::New("backup path identity changed");
  }
  Result<std::string> content = file.ReadAll(kMaxConfigBytes);
  (void)file.Close();
  if (!content.ok()) return Error::New("backup read-back failed");
  const bool same = *content == expected;
  // The read copy is wiped once compared, match or not.
  SecureZero(*content);
  if (!same) return Error::New("backup content mismatch");
  return Error();
}

}  // namespace korvex::agent::files
