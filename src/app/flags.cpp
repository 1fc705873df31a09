/*
 * Parses command-line flags with Go's flag grammar, and integers with Go's base-zero rules.
 * FlagSet::String and FlagSet::Int64 write each default into the caller's variable at once. Each
 * also records a Flag whose one non-null pointer gives its kind. Parse walks the arguments, looks
 * each name up with Find, converts integer values with ParseGoInt and writes through that pointer,
 * then keeps what follows the flags for Args. The caller's variables must still be alive whenever
 * Parse runs.
 */
#include "app/flags.h"

namespace korvex::app {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

// ASCII only; every other byte passes through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's rule for digit separators in a literal.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' after a digit or base prefix,
  // '_' after an underscore, '!' after anything else. An underscore must follow a digit or prefix
  // and must be followed by a digit.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A leading 0 without b, o or x counts here as an ordinary digit, so "0_7" passes.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Digits are checked against the base as they come, while underscores are only skipped; afterwards
// UnderscoreOK judges their placement on the whole original text.
Result<std::int64_t> ParseGoInt(std::string_view s0) {
  const Error syntax = Error::New("parse error");
  std::string_view s = s0;
  if (s.empty()) return syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // The size of at least 3 sends a bare "0x" to the octal branch, where 'x' then fails the base
    // check. "0" alone leaves an empty string and yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  std::uint64_t n = 0;
  const std::uint64_t max = ~std::uint64_t{0};
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return syntax;
    }
    if (d >= base) return syntax;
    // Tests whether n*base+d would pass 2^64-1 before computing it. After an overflow, scanning
    // goes on, so a later bad character still reports a syntax error rather than a range error.
    if (n > (max - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return syntax;
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  // A positive magnitude may be at most 2^63-1 and a negative one at most 2^63.
  // "9223372036854775808" is out of range, but with a minus sign it is INT64_MIN.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return Error::New("value out of range");
  // 2^63 cannot be negated as an int64, so it maps straight to INT64_MIN.
  if (neg) return n == cutoff ? INT64_MIN : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

void FlagSet::String(std::string name, std::string* target, std::string default_value) {
  *target = std::move(default_value);
  // Find returns the first definition of a name, so a later definition with the same name never
  // receives a value.
  flags_.push_back(Flag{std::move(name), target, nullptr});
}

void FlagSet::Int64(std::string name, std::int64_t* target, std::int64_t default_value) {
  *target = default_value;
  flags_.push_back(Flag{std::move(name), nullptr, target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Cleared first, so after an error Args is empty, while flags set before the error keep their
  // new values.
  rest_.clear();
  while (i < args.size()) {
    std::string_view s = args[i];
    // Stops at an empty argument, a non-hyphen argument or a lone "-"; that argument then heads
    // Args.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // Refuses three hyphens, or a name that starts with '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax");
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first '=', so "-listen=" sets an empty value and "-a=b=c" gives a the value
    // "b=c".
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // help and h produce ErrHelp only while no flag of that name is defined.
      if (name == "help" || name == "h") return ErrHelp;
      return Error::New("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i >= args.size()) return Error::New("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it is, even when it starts with a hyphen.
      value = args[i++];
    }
    if (flag->str != nullptr) {
      *flag->str = std::string(value);
    } else {
      Result<std::int64_t> n = ParseGoInt(value);
      if (!n.ok()) return Error::Wrap("invalid value for flag -" + std::string(name), n.error());
      *flag->int64 = *n;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // A default-constructed Error means success.
  return Error();
}

}  // namespace korvex::app
