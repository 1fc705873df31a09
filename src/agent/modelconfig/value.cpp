#include "agent/modelconfig/value.h"

namespace korvex::modelconfig {

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // other may live inside this tree: take it out before releasing.
    Storage taken = std::move(other.v_);
    ReleaseChildren();
    v_ = std::move(taken);
  }
  return *this;
}

Value::~Value() { ReleaseChildren(); }

void Value::ReleaseChildren() noexcept {
  if (!is_array() && !is_object()) return;
  // Containers whose elements are all leaves or emptied containers can be
  // destroyed normally; deeper levels are moved to the work lists first.
  std::vector<Array> arrays;
  std::vector<Object> objects;
  auto take = [&](Value& v) {
    if (v.is_array()) {
      if (!v.as_array().empty()) arrays.push_back(std::move(v.as_array()));
      v.v_.emplace<0>();
    } else if (v.is_object()) {
      if (!v.as_object().empty()) objects.push_back(std::move(v.as_object()));
      v.v_.emplace<0>();
    }
  };
  take(*this);
  while (!arrays.empty() || !objects.empty()) {
    if (!arrays.empty()) {
      Array a = std::move(arrays.back());
      arrays.pop_back();
      for (Value& child : a) take(child);
    } else {
      Object o = std::move(objects.back());
      objects.pop_back();
      for (auto& [name, child] : o) take(child);
    }
  }
}

const Value* Find(const Object& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

}  // namespace korvex::modelconfig
