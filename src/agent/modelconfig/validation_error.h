// The one error record of document reading and validation: a JSON Pointer
// (RFC 6901, "" for the whole document) and a rule id. It travels as the
// payload of an Error whose text is "invalid model config at PATH: RULE".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::modelconfig {

struct ValidationError {
  std::string path;
  std::string rule;

  std::string Text() const { return "invalid model config at " + path + ": " + rule; }
  bool operator==(const ValidationError&) const = default;
};

// An Error carrying a ValidationError.
Error MakeValidationError(std::string path, std::string rule);

// The ValidationError carried by err, or nullptr when err is another error.
const ValidationError* AsValidationError(const Error& err);

// path + "/" + name, with "~" escaped as "~0" and then "/" as "~1".
std::string Pointer(std::string_view path, std::string_view name);
// path + "/" + index in decimal.
std::string Pointer(std::string_view path, std::size_t index);

}  // namespace korvex::modelconfig
