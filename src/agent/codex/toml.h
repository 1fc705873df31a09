// The TOML adapter through which every TOML text of the system is read
// and written. Reading: at most 16 MiB of valid UTF-8, nesting bounded
// before the text reaches the parser (which recurses on dotted keys and
// nested values), then TOML 1.0. Writing: the manager's own layout, so
// that a file it writes is the same bytes on every platform:
//
//   - per table, plain keys first, then tables and arrays of tables, each
//     group in byte order; two spaces of indentation per level below the
//     root, for keys and headers alike;
//   - an empty line before each top-level [table] header and before every
//     [[array]] element, unless nothing has been written yet; every table
//     has a header, also one that holds only tables;
//   - other arrays inline "[a, b]" with inline tables "{k = v, ...}";
//   - bare keys only for [A-Za-z0-9_-]+; strings in double quotes with
//     \" \\ \b \t \n \f \r and \u00xx (lower-case hex) for the other C0
//     controls and DEL; floats in plain notation with the shortest digits
//     and ".0" when there is no point; nan, -nan, inf, -inf.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/codex/toml_value.h"
#include "base/result.h"

namespace korvex::agent {

inline constexpr std::size_t kMaxTomlInputBytes = 16'777'216;
inline constexpr std::size_t kMaxTomlOutputBytes = 2'097'152;
// Levels of dotted key parts, headers, arrays and inline tables together.
inline constexpr std::size_t kMaxTomlNesting = 100;

// The root table, or nothing when the text is too long, not UTF-8, nested
// too deeply or not a valid TOML document.
std::optional<TomlTable> DecodeTOML(std::string_view bytes);

// Whether no key, header or value of the text nests deeper than max_depth
// levels. Counts generously (every dotted part, every bracket); strings
// and comments are skipped. A header that does not start with a key is
// refused here too.
bool TomlNestingWithin(std::string_view text, std::size_t max_depth);

// The document in the layout above; "TOML output exceeds limit" beyond
// 2 MiB. An empty table gives empty text.
Result<std::string> EncodeTOML(const TomlTable& root);

// Plain decimal with the shortest round-trip digits (1e23 gives
// "100000000000000000000000.0").
std::string FormatTomlFloat(double d);
// A date or time as the writer spells it (1979-05-27T07:32:00Z).
std::string FormatTomlDateTime(const TomlDateTime& t);

}  // namespace korvex::agent
