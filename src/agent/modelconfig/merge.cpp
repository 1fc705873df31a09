#include "agent/modelconfig/merge.h"

namespace korvex::modelconfig {

// The tree holds containers by value, so a copy is already deep.
Object DeepMerge(const Object& base, const Object& overlay) {
  Object result = base;
  for (const auto& [name, value] : overlay) {
    auto it = result.find(name);
    if (it != result.end() && it->second.is_object() && value.is_object()) {
      it->second = Value(DeepMerge(it->second.as_object(), value.as_object()));
    } else {
      result.insert_or_assign(name, value);
    }
  }
  return result;
}

}  // namespace korvex::modelconfig
