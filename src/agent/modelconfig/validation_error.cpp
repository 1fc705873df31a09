/*
 * Wraps a path and rule into an Error with a ValidationError payload, and extends JSON Pointers by
 * one escaped name or one decimal index.
 */
#include "agent/modelconfig/validation_error.h"

#include <utility>

namespace korvex::modelconfig {

Error MakeValidationError(std::string path, std::string rule) {
  ValidationError v{std::move(path), std::move(rule)};
  // The text is built before v is moved into the payload.
  std::string text = v.Text();
  return Error::WithPayload(std::move(v), std::move(text));
}

const ValidationError* AsValidationError(const Error& err) { return err.As<ValidationError>(); }

std::string Pointer(std::string_view path, std::string_view name) {
  std::string out;
  // This is a lower bound, since each escape adds one more byte.
  out.reserve(path.size() + name.size() + 1);
  out.append(path);
  out.push_back('/');
  for (char c : name) {
    // Example: the name "a/~b" appends "/a~1~0b".
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Pointer(std::string_view path, std::size_t index) {
  std::string out(path);
  out.push_back('/');
  out.append(std::to_string(index));
  return out;
}

}  // namespace korvex::modelconfig
