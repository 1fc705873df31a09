// The generic JSON value tree of model configuration documents. Numbers
// read from a document keep their literal text, so 1.0, 1e2 and 100 stay
// distinct until they are written canonically; code that builds trees may
// also use native integers and doubles. Trees of any depth are destroyed
// without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvex::modelconfig {

class Value;

using Array = std::vector<Value>;
// Member names are unique by construction; iteration is in byte order,
// which is not the canonical order (see Utf16Less).
using Object = std::map<std::string, Value, std::less<>>;

// A number as it stood in the input, grammar-checked by the reader.
struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kNumberText, kInt, kDouble, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}  // NOLINT(google-explicit-constructor)
  Value(Object o) : v_(std::move(o)) {}  // NOLINT(google-explicit-constructor)

  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Number(std::string literal) {
    return Value(Storage(std::in_place_index<2>, NumberText{std::move(literal)}));
  }
  static Value Int(std::int64_t i) { return Value(Storage(std::in_place_index<3>, i)); }
  static Value Double(double d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value String(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }

  Value(const Value& other) = default;
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  // Literal text, native integer or native double.
  bool is_number() const {
    return kind() == Kind::kNumberText || kind() == Kind::kInt || kind() == Kind::kDouble;
  }
  bool is_number_text() const { return kind() == Kind::kNumberText; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; calling one for another kind is a programming error.
  bool as_bool() const { return std::get<1>(v_); }
  const std::string& number_text() const { return std::get<2>(v_).text; }
  std::int64_t as_int() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Same kind and same content (number texts compare as text).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  using Storage = std::variant<std::monostate, bool, NumberText, std::int64_t, double, std::string, Array, Object>;
  explicit Value(Storage s) : v_(std::move(s)) {}
  // Empties this value's containers level by level so that no destructor
  // below recurses.
  void ReleaseChildren() noexcept;

  Storage v_;
};

// The member value under name, or nullptr.
const Value* Find(const Object& object, std::string_view name);

}  // namespace korvex::modelconfig
