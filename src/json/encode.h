// Encoding records declared with schema.h (and plain values, lists, maps)
// as JSON through the streaming Writer: members in declared order, members
// marked kOmitEmpty left out when empty, everything else always written.
#pragma once

#include <string>

#include "base/result.h"
#include "json/schema.h"
#include "json/writer.h"

namespace korvex::json {

namespace internal {
void WriteValue(Writer& writer, const TypeOps* ops, const void* value);
}  // namespace internal

// Writes value as the next value of writer (errors stay in the writer).
template <class T>
void Write(Writer& writer, const T& value) {
  internal::WriteValue(writer, OpsOf<T>(), &value);
}

// The JSON text of value (Go's Marshal with options.html_safe, or
// MarshalIndent when options.indent is set; no final newline).
template <class T>
Result<std::string> Marshal(const T& value, const WriteOptions& options = {}) {
  Writer writer(options);
  Write(writer, value);
  return writer.Finish();
}

// Whether a value counts as empty for kOmitEmpty.
bool IsEmptyValue(const TypeOps* ops, const void* value);

}  // namespace korvex::json
