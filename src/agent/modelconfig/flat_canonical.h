// The canonical JSON of a JSON text without a value tree: the strict walk
// writes each value as it reads it, strings and numbers straight from the
// input, and an object whose members came out of order has their texts
// moved into canonical order when it closes. No allocation per node or
// member name.
#pragma once

#include <string>
#include <string_view>

namespace korvex::modelconfig::internal {

// Appends the canonical form of json to out. False when the text is
// refused (out then holds partial output): the caller asks the tree reader
// for the refusal itself.
bool AppendFlatCanonical(std::string& out, std::string_view json);

}  // namespace korvex::modelconfig::internal
