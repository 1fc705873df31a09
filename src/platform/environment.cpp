// The backend-independent parts of environment.h.
#include "platform/environment.h"

namespace korvex::platform {

std::string GetEnvOr(std::string_view name, std::string_view fallback) {
  auto v = GetEnv(name);
  return v ? *v : std::string(fallback);
}

}  // namespace korvex::platform
