// The JSON module in one include: the pull tokenizer (tokenizer.h), record
// field tables (schema.h), policy decoders (decode.h), the streaming writer
// (writer.h) and record encoding (encode.h). Behaviour follows Go's
// encoding/json wherever the system relies on it.
#pragma once

#include "json/decode.h"
#include "json/encode.h"
#include "json/schema.h"
#include "json/tokenizer.h"
#include "json/writer.h"
