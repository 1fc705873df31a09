/*
 * Environment variables through the wide Win32 calls, with names and values converted between
 * UTF-8 and UTF-16. The home directory and the user data directory are read from USERPROFILE and
 * APPDATA.
 */
#include <windows.h>

#include "base/path.h"
#include "base/unicode.h"
#include "platform/environment.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

namespace {

using win32::LastError;
using win32::Narrow;
using win32::Wide;

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring wname = Wide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    // Cleared first, because a variable set to the empty string also returns 0; only
    // ERROR_ENVVAR_NOT_FOUND then means the variable is unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value that fits gives n without the NUL. A value too big for buf gives the size it needs,
    // with the NUL included. The loop retries because the value may grow between calls.
    if (n < buf.size()) return Narrow(buf.data(), n);
    buf.resize(n);  // n counts the terminating NUL here
  }
}

Error SetEnv(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=', 1) != std::string_view::npos) {
    return Error::Os("SetEnvironmentVariableW: invalid argument", ERROR_INVALID_PARAMETER);
  }
  if (!SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str())) return LastError("SetEnvironmentVariableW");
  return Error();
}

Error UnsetEnv(std::string_view name) {
  if (!SetEnvironmentVariableW(Wide(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return LastError("SetEnvironmentVariableW");
  }
  return Error();
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::size_t n = wcslen(p);
    // Names starting with '=' (hidden per-drive entries) are left out.
    if (p[0] != L'=') out.push_back(Narrow(p, n));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

Result<std::string> HomeDir() {
  auto v = GetEnv("USERPROFILE");
  if (!v || v->empty()) return Error::New("%userprofile% is not defined");
  return *v;
}

std::string UserDataDir(std::string_view home) {
  auto appdata = GetEnv("APPDATA");
  if (appdata && !appdata->empty()) return *appdata;
  // Fallback when APPDATA is unset or empty: home\AppData\Roaming.
  return path::windows::Join({home, "AppData", "Roaming"});
}

}  // namespace korvex::platform
