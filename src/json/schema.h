// Declarative field tables that tie C++ records to JSON objects, shared by
// the decoder (decode.h) and the encoder (encode.h). A record lists its
// members once, in the order they are written:
//
//   struct RouterStatusResult {
//     std::string state;
//     std::int64_t pid = 0;
//     std::vector<std::string> recent_logs;
//     static json::Fields JsonFields() {
//       return {
//           json::Field<&RouterStatusResult::state>("state"),
//           json::Field<&RouterStatusResult::pid>("pid", json::kOmitEmpty),
//           json::Field<&RouterStatusResult::recent_logs>("recent_logs", json::kOmitEmpty),
//       };
//     }
//   };
//
// (A record that must not include this header may instead have a free
// function `json::Fields KorvexJsonFields(const T*)` found by ADL.)
//
// Supported member types: std::string, bool, every integer type, double,
// RawValue, std::optional<T>, std::vector<T>, std::map<std::string, T> and
// nested records. On output an empty std::vector is written [], an absent
// std::optional and an empty RawValue are written null, maps in key byte
// order. On input null leaves strings, numbers, bools and records as they
// are, empties optionals, lists and maps, and gives a RawValue "null". As
// in Go, an array decodes into the elements a list already holds (a
// repeated member) and then cuts the list to its own length.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvex::json {

// The exact bytes of one JSON value as they stood in the input (not
// compacted). Empty means absent; written as null when not omitted.
struct RawValue {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

enum FieldFlags : unsigned {
  kNoFlags = 0,
  // Left out on output when empty: "", 0, false, an empty list or map, an
  // absent optional, an empty RawValue. Records are never empty (as Go).
  kOmitEmpty = 1,
};

enum class Kind : std::uint8_t { kString, kBool, kSigned, kUnsigned, kDouble, kRaw, kOptional, kList, kMap, kRecord };

struct TypeOps;

struct FieldInfo {
  std::string_view name;
  bool omit_empty = false;
  void* (*member)(void* record) = nullptr;
  const void* (*const_member)(const void* record) = nullptr;
  const TypeOps* (*ops)() = nullptr;
};
using Fields = std::vector<FieldInfo>;

using MapEntries = std::vector<std::pair<std::string_view, const void*>>;

// What the decoder and encoder know of one C++ type; made by OpsOf<T>().
struct TypeOps {
  Kind kind = Kind::kString;
  // kSigned / kUnsigned: the type's range, and access through 64 bits.
  std::int64_t min_signed = 0;
  std::int64_t max_signed = 0;
  std::uint64_t max_unsigned = 0;
  void (*set_signed)(void*, std::int64_t) = nullptr;
  std::int64_t (*get_signed)(const void*) = nullptr;
  void (*set_unsigned)(void*, std::uint64_t) = nullptr;
  std::uint64_t (*get_unsigned)(const void*) = nullptr;
  // kOptional, kList, kMap.
  const TypeOps* (*element)() = nullptr;
  void (*clear)(void*) = nullptr;
  std::size_t (*size)(const void*) = nullptr;
  // kOptional: the held value (made when absent); kList: a new last element.
  void* (*emplace)(void*) = nullptr;
  // kOptional (index 0) and kList.
  const void* (*at)(const void*, std::size_t) = nullptr;
  // kList: the element at an index below size(), and cutting to a length.
  void* (*item)(void*, std::size_t) = nullptr;
  void (*truncate)(void*, std::size_t) = nullptr;
  // kMap: a fresh value stored under key (replacing an earlier one).
  void* (*emplace_key)(void*, const std::string& key) = nullptr;
  void (*entries)(const void*, MapEntries&) = nullptr;
  // kRecord.
  const Fields* fields = nullptr;
};

template <class T>
const TypeOps* OpsOf();

namespace internal {

template <class T>
concept HasMemberFields = requires {
  { T::JsonFields() } -> std::convertible_to<Fields>;
};
template <class T>
concept HasAdlFields = requires(const T* p) {
  { KorvexJsonFields(p) } -> std::convertible_to<Fields>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
TypeOps MakeOps() {
  TypeOps ops;
  if constexpr (std::is_same_v<T, std::string>) {
    ops.kind = Kind::kString;
  } else if constexpr (std::is_same_v<T, bool>) {
    ops.kind = Kind::kBool;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    ops.kind = Kind::kSigned;
    ops.min_signed = std::numeric_limits<T>::min();
    ops.max_signed = std::numeric_limits<T>::max();
    ops.set_signed = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    ops.get_signed = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_integral_v<T>) {
    ops.kind = Kind::kUnsigned;
    ops.max_unsigned = std::numeric_limits<T>::max();
    ops.set_unsigned = [](void* p, std::uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    ops.get_unsigned = [](const void* p) { return static_cast<std::uint64_t>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_same_v<T, double>) {
    ops.kind = Kind::kDouble;
  } else if constexpr (std::is_same_v<T, RawValue>) {
    ops.kind = Kind::kRaw;
  } else if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    ops.kind = Kind::kOptional;
    ops.element = &OpsOf<U>;
    ops.clear = [](void* p) { static_cast<T*>(p)->reset(); };
    ops.size = [](const void* p) -> std::size_t { return static_cast<const T*>(p)->has_value() ? 1 : 0; };
    ops.emplace = [](void* p) -> void* {
      T& o = *static_cast<T*>(p);
      if (!o) o.emplace();
      return &*o;
    };
    ops.at = [](const void* p, std::size_t) -> const void* { return &**static_cast<const T*>(p); };
  } else if constexpr (IsVector<T>::value) {
    using U = typename T::value_type;
    static_assert(!std::is_same_v<U, bool>, "std::vector<bool> has no addressable elements");
    ops.kind = Kind::kList;
    ops.element = &OpsOf<U>;
    ops.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    ops.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    ops.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    ops.at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    ops.item = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    ops.truncate = [](void* p, std::size_t n) { static_cast<T*>(p)->resize(n); };
  } else if constexpr (IsStringMap<T>::value) {
    using U = typename T::mapped_type;
    ops.kind = Kind::kMap;
    ops.element = &OpsOf<U>;
    ops.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    ops.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    ops.emplace_key = [](void* p, const std::string& key) -> void* {
      return &static_cast<T*>(p)->insert_or_assign(key, U{}).first->second;
    };
    ops.entries = [](const void* p, MapEntries& out) {
      for (const auto& [k, v] : *static_cast<const T*>(p)) out.emplace_back(k, &v);
    };
  } else if constexpr (HasMemberFields<T>) {
    static const Fields fields = T::JsonFields();
    ops.kind = Kind::kRecord;
    ops.fields = &fields;
  } else if constexpr (HasAdlFields<T>) {
    static const Fields fields = KorvexJsonFields(static_cast<const T*>(nullptr));
    ops.kind = Kind::kRecord;
    ops.fields = &fields;
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: add JsonFields()");
  }
  return ops;
}

template <class M>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace internal

template <class T>
const TypeOps* OpsOf() {
  static const TypeOps ops = internal::MakeOps<T>();
  return &ops;
}

// One member of a record's field table: its JSON name (matched on input
// exactly first, then case-insensitively: unicode::EqualFoldName) and flags.
template <auto Member>
FieldInfo Field(std::string_view name, unsigned flags = kNoFlags) {
  using Traits = internal::MemberTraits<decltype(Member)>;
  using C = typename Traits::Class;
  using M = typename Traits::Type;
  FieldInfo f;
  f.name = name;
  f.omit_empty = (flags & kOmitEmpty) != 0;
  f.member = [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); };
  f.const_member = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*Member); };
  f.ops = &OpsOf<M>;
  return f;
}

}  // namespace korvex::json
