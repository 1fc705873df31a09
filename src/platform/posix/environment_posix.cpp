/*
 * Wraps the POSIX environment calls, copying every value into std::string so later changes to the
 * environment cannot alter a returned result. HomeDir and UserDataDir derive user locations from
 * HOME and XDG_DATA_HOME.
 */
#include "platform/environment.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"

extern char** environ;

namespace korvex::platform {

// The name is copied into a NUL-terminated string for getenv, so an embedded NUL cuts the name
// short there.
std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error SetEnv(std::string_view name, std::string_view value) {
  // Empty names and names containing '=' are refused here with EINVAL, before setenv sees them.
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return Error::Os("setenv: invalid argument", EINVAL);
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    int e = errno;
    return Error::Os(std::string("setenv: ") + std::strerror(e), e);
  }
  return Error();
}

Error UnsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    int e = errno;
    return Error::Os(std::string("unsetenv: ") + std::strerror(e), e);
  }
  return Error();
}

// A snapshot of "NAME=value" strings in environ order; a null environ gives an empty list.
std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// An empty HOME counts as undefined.
Result<std::string> HomeDir() {
  auto v = GetEnv("HOME");
  if (!v || v->empty()) return Error::New("$HOME is not defined");
  return *v;
}

// A non-empty XDG_DATA_HOME is returned as is. Otherwise the result is home joined with .local and
// share.
std::string UserDataDir(std::string_view home) {
  auto xdg = GetEnv("XDG_DATA_HOME");
  if (xdg && !xdg->empty()) return *xdg;
  return path::posix::Join({home, ".local", "share"});
}

}  // namespace korvex::platform
