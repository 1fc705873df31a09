// The nesting guard in front of the parser: a cheap scan that bounds how
// deep any key, header or value can reach, so that no input can make the
// parser recurse without bound.
#include <vector>

#include "agent/codex/toml.h"

namespace korvex::agent {
namespace {

class Scanner {
 public:
  Scanner(std::string_view s, std::size_t max) : s_(s), max_(max) {}

  bool Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        SkipLine();
      } else if (c == '[') {
        if (!Header()) return false;
      } else if (!KeyValue()) {
        return false;
      }
    }
    return true;
  }

 private:
  void SkipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  static bool KeyStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '"' || c == '\'';
  }

  bool At(std::string_view token) const { return s_.substr(i_, token.size()) == token; }

  // Skips the string that starts at i_; single-line strings end at a line
  // feed at the latest.
  void SkipString() {
    char quote = s_[i_];
    std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    if (At(triple)) {
      i_ += 3;
      while (i_ < s_.size() && !At(triple)) {
        i_ += (quote == '"' && s_[i_] == '\\') ? 2 : 1;
      }
      i_ += 3;
      // Up to two quotes just inside the closing delimiter.
      for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == quote; ++k) ++i_;
      if (i_ > s_.size()) i_ = s_.size();
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      i_ += (quote == '"' && s_[i_] == '\\') ? 2 : 1;
    }
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
    if (i_ > s_.size()) i_ = s_.size();
  }

  bool Header() {
    bool array = At("[[");
    i_ += array ? 2 : 1;
    // A header starts with a key; the parser trips over anything else.
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    if (i_ >= s_.size() || !KeyStart(s_[i_])) return false;
    std::size_t parts = 1;
    while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      if (c == '.' && ++parts + (array ? 1 : 0) > max_) return false;
      ++i_;
    }
    table_depth_ = parts + (array ? 1 : 0);
    if (table_depth_ > max_) return false;
    SkipLine();
    return true;
  }

  bool KeyValue() {
    std::size_t parts = 1;
    while (i_ < s_.size() && s_[i_] != '=' && s_[i_] != '\n') {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      if (c == '.' && table_depth_ + ++parts > max_) return false;
      ++i_;
    }
    if (table_depth_ + parts > max_) return false;
    if (i_ >= s_.size() || s_[i_] != '=') return true;
    ++i_;
    return Value(table_depth_ + parts);
  }

  // Inside a value every open bracket is a level, and so is every dotted
  // part of a key of an inline table, counted until the next member.
  bool Value(std::size_t base) {
    struct Level {
      char bracket;
      std::size_t key_parts = 0;
    };
    std::vector<Level> open;
    std::size_t depth = base;
    bool in_key = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      if (c == '#') {
        SkipLine();
        continue;
      }
      if (c == '\n' && open.empty()) return true;
      switch (c) {
        case '[':
        case '{':
          open.push_back(Level{c});
          if (++depth > max_) return false;
          in_key = c == '{';
          break;
        case ']':
        case '}':
          if (open.empty()) return true;  // malformed; the parser says so
          depth -= 1 + open.back().key_parts;
          open.pop_back();
          in_key = false;
          break;
        case ',':
          if (!open.empty()) {
            depth -= open.back().key_parts;
            open.back().key_parts = 0;
            in_key = open.back().bracket == '{';
          }
          break;
        case '=':
          in_key = false;
          break;
        case '.':
          if (in_key) {
            ++open.back().key_parts;
            if (++depth > max_) return false;
          }
          break;
        default:
          break;
      }
      ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t max_;
  std::size_t i_ = 0;
  std::size_t table_depth_ = 0;
};

}  // namespace

bool TomlNestingWithin(std::string_view text, std::size_t max_depth) { return Scanner(text, max_depth).Run(); }

}  // namespace korvex::agent
