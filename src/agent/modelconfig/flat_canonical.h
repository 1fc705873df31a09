// The canonical JSON of a JSON text without a value tree: the strict walk
// fills one flat array of nodes whose strings and number literals point
// into the input, members are sorted when their object closes, and the
// writer copies the nodes out in order. One allocation per growth of the
// array instead of one per node and member name.
#pragma once

#include <string>
#include <string_view>

namespace korvex::modelconfig::internal {

// Appends the canonical form of json to out. False when the text is
// refused (out then holds partial output): the caller asks the tree reader
// for the refusal itself.
bool AppendFlatCanonical(std::string& out, std::string_view json);

}  // namespace korvex::modelconfig::internal
