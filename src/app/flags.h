// A command-line flag parser with the Go flag package's grammar: -name=value
// or -name value with one or two hyphens, "--" ends the flags, parsing stops
// at the first argument that is not a flag (a lone "-" is one), a repeated
// flag keeps its last value, and integers take Go's prefixed forms. Errors
// are returned, never printed; there is no usage text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace korvex::app {

// Go strconv.ParseInt(s, 0, 64): optional sign, then 0x/0o/0b prefixes or a
// leading 0 for octal, underscores only between digits (or after a prefix).
Result<std::int64_t> ParseGoInt(std::string_view s);

// Reported when the arguments ask for help (-h, -help).
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // Each definition stores its default into target at once.
  void String(std::string name, std::string* target, std::string default_value = "");
  void Int64(std::string name, std::int64_t* target, std::int64_t default_value = 0);

  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string* str = nullptr;
    std::int64_t* int64 = nullptr;
  };
  const Flag* Find(std::string_view name) const;

  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace korvex::app
