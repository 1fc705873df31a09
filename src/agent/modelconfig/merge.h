// Deep merge of generic objects: the managed OpenCode entries are laid over
// the user's own extra settings with it.
#pragma once

#include "agent/modelconfig/value.h"

namespace korvex::modelconfig {

// A new object: a deep copy of base with every overlay member laid over it;
// where both sides hold an object under one name the two are merged, in
// every other case (arrays included) the overlay's value replaces. Neither
// input is changed and the result shares nothing with them.
Object DeepMerge(const Object& base, const Object& overlay);

}  // namespace korvex::modelconfig
