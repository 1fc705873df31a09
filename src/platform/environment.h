// Environment variables of the current process and the user's home. Names
// are case-insensitive on Windows and exact on POSIX; all texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace korvex::platform {

// The variable's value, or nullopt when it is not set (an empty value is set).
std::optional<std::string> GetEnv(std::string_view name);
// The value, or "" when unset.
std::string GetEnvOr(std::string_view name, std::string_view fallback = "");
Error SetEnv(std::string_view name, std::string_view value);
Error UnsetEnv(std::string_view name);
// Every variable as "NAME=value", in the order the OS keeps them. On Windows
// the hidden per-drive entries ("=C:=C:\dir") are left out.
std::vector<std::string> Environ();

// The user's home directory: USERPROFILE on Windows, HOME on POSIX. Unset
// or empty is an error; there is no fallback to the account database.
Result<std::string> HomeDir();

// Where per-user application data lives by default, given the home
// directory: on Windows APPDATA when non-empty, else home\AppData\Roaming;
// on POSIX XDG_DATA_HOME when non-empty, else home/.local/share.
std::string UserDataDir(std::string_view home);

}  // namespace korvex::platform
