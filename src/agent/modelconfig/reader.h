// The strict JSON reader of model configuration documents and canonical
// records. It refuses everything ambiguous (duplicate names, lone
// surrogates, invalid UTF-8, numbers that are no finite double, trailing
// data) and reports each refusal as a ValidationError pointing at the
// offending place.
//
// Rule ids raised here: "size", "utf8", "unicode", "json", "trailing_json",
// "number", "string_size", "array_size", "duplicate_key", "object" (and
// "json_value", kept for completeness: a closed value tree never needs it).
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/modelconfig/value.h"
#include "base/result.h"

namespace korvex::modelconfig {

inline constexpr std::size_t kMaxDocumentBytes = 2'097'152;
inline constexpr std::size_t kMaxStringBytes = 16'384;
inline constexpr std::size_t kMaxArrayElements = 1'024;
// Far above any valid document or record (they stay below 64 levels);
// deeper input is refused with rule "json" at the container's pointer.
inline constexpr std::size_t kMaxNestingDepth = 1'000;

// Exactly one JSON value of any kind followed by nothing but white space.
Result<Value> DecodeValue(std::string_view bytes);

// The entry of every document read: size, UTF-8, escape scan, DecodeValue,
// then the test that the top-level value is an object.
Result<Object> DecodeConfigObject(std::string_view bytes);

// The raw escape scan: every \u escape inside a string has four hex digits
// and surrogates come in high-low pairs; no string ends in a lone backslash.
bool ValidUnicodeEscapes(std::string_view bytes);

}  // namespace korvex::modelconfig
