// The tree that TOML documents are read into and written from: tables
// (keys in byte order), arrays, strings, 64-bit integers, doubles,
// booleans and the four date and time kinds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvex::agent {

class TomlValue;
using TomlTable = std::map<std::string, TomlValue, std::less<>>;
using TomlArray = std::vector<TomlValue>;

struct TomlDateTime {
  enum class Kind { kOffsetDateTime, kLocalDateTime, kLocalDate, kLocalTime };
  Kind kind = Kind::kOffsetDateTime;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  // Minutes east of UTC; offset date-times only.
  int offset_minutes = 0;
  bool operator==(const TomlDateTime&) const = default;
};

class TomlValue {
 public:
  TomlValue() : v_(false) {}
  explicit TomlValue(bool b) : v_(b) {}
  explicit TomlValue(std::int64_t i) : v_(i) {}
  explicit TomlValue(double d) : v_(d) {}
  explicit TomlValue(std::string s) : v_(std::move(s)) {}
  explicit TomlValue(const char* s) : v_(std::string(s)) {}
  explicit TomlValue(TomlDateTime t) : v_(t) {}
  TomlValue(TomlArray a) : v_(std::move(a)) {}  // NOLINT(google-explicit-constructor)
  TomlValue(TomlTable t) : v_(std::move(t)) {}  // NOLINT(google-explicit-constructor)

  bool is_bool() const { return v_.index() == 0; }
  bool is_integer() const { return v_.index() == 1; }
  bool is_float() const { return v_.index() == 2; }
  bool is_string() const { return v_.index() == 3; }
  bool is_datetime() const { return v_.index() == 4; }
  bool is_array() const { return v_.index() == 5; }
  bool is_table() const { return v_.index() == 6; }

  // Accessors; calling one for another kind is a programming error.
  bool as_bool() const { return std::get<0>(v_); }
  std::int64_t as_integer() const { return std::get<1>(v_); }
  double as_float() const { return std::get<2>(v_); }
  const std::string& as_string() const { return std::get<3>(v_); }
  const TomlDateTime& as_datetime() const { return std::get<4>(v_); }
  const TomlArray& as_array() const { return std::get<5>(v_); }
  TomlArray& as_array() { return std::get<5>(v_); }
  const TomlTable& as_table() const { return std::get<6>(v_); }
  TomlTable& as_table() { return std::get<6>(v_); }

  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<bool, std::int64_t, double, std::string, TomlDateTime, TomlArray, TomlTable> v_;
};

// The member under name, or nullptr.
inline const TomlValue* Find(const TomlTable& table, std::string_view name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}
// Whether the member under name is the text `text`.
inline bool IsText(const TomlTable& table, std::string_view name, std::string_view text) {
  const TomlValue* v = Find(table, name);
  return v != nullptr && v->is_string() && v->as_string() == text;
}

}  // namespace korvex::agent
