#include "agent/plan/paths.h"

namespace korvex::agent {

bool IsJsoncPath(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".jsonc";
}

}  // namespace korvex::agent
