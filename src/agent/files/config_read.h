// Reading agent configuration files: the bounded read, the lenient JSON
// object reader that accepts what a hand-edited file may hold, JSON with
// comments, and the tests whether a path is a regular file or writable.
// Failures are short internal texts; the operations turn them into coded
// errors.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvex::agent::files {

// Every agent file, backup read-back and revision read goes through this.
inline constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// "configuration file is too large" (compare with Error::Is).
const Error& ErrConfigTooLarge();
// "unterminated JSONC token".
const Error& ErrUnterminatedJsonc();

// The whole file, at most kMaxConfigBytes. Only a regular file is read,
// opened without waiting (a FIFO or device is refused, never blocks).
Result<std::string> ReadConfig(const std::string& path);

// Member name to the member's raw value bytes.
using ObjectMembers = std::map<std::string, std::string>;

// The members when the bytes hold exactly one JSON object (an optional
// UTF-8 byte-order mark first, white space after); a repeated member keeps
// its last value; string contents are not checked for valid UTF-8. Null,
// any other value or trailing bytes give nullopt.
std::optional<ObjectMembers> DecodeObject(std::string_view bytes);

// JSON with comments to JSON: line comments (their line feed kept), block
// comments (dropped whole) and a comma that only white space and comments
// separate from "]" or "}". An open string or block comment at the end
// fails.
Result<std::string> StripJSONC(std::string_view bytes);

// Stat following links: a regular file. False on any failure.
bool IsRegularFile(const std::string& path);

// An existing regular file that opens for writing, or a missing file whose
// nearest existing ancestor is a writable directory.
bool PathWritable(const std::string& path);

}  // namespace korvex::agent::files
