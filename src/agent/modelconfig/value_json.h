// Writing a generic tree through the standard JSON writer, for the agent
// files that carry document values: number texts go out as the document
// spelt them, native integers in decimal, native doubles in Go's form.
#pragma once

#include "agent/modelconfig/value.h"
#include "json/writer.h"

namespace korvex::modelconfig {

// Writes value as the next value of writer; errors stay in the writer.
void WriteJson(json::Writer& writer, const Value& value);

}  // namespace korvex::modelconfig
