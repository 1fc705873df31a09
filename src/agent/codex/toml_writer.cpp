// The writing half of the adapter (layout in toml.h).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "agent/codex/toml.h"

namespace korvex::agent {
namespace {

// An empty array is not an array of tables, so `e = []` stays an inline key. A single non-table
// element also keeps the whole array inline.
bool IsTableArray(const TomlValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const TomlValue& e : v.as_array()) {
    if (!e.is_table()) return false;
  }
  return true;
}

// Tables and arrays of tables get headers; everything else is a plain key.
bool IsSubTable(const TomlValue& v) { return v.is_table() || IsTableArray(v); }

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// A key is written bare only if it is non-empty and made entirely of ASCII letters, digits,
// underscore or hyphen. Anything else, including the empty key or one containing a dot, is quoted.
void AppendKey(std::string& out, std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += key;
  } else {
    AppendQuoted(out, key);
  }
}

// Zero-pads the value to `width` digits, e.g. month 5 with width 2 gives "05".
void AppendDigits(std::string& out, int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  out += buf;
}

// Local times skip the date, local dates stop after it, and only offset date-times get a zone
// suffix.
void AppendDateTime(std::string& out, const TomlDateTime& t) {
  using Kind = TomlDateTime::Kind;
  if (t.kind != Kind::kLocalTime) {
    AppendDigits(out, t.year, 4);
    out.push_back('-');
    AppendDigits(out, t.month, 2);
    out.push_back('-');
    AppendDigits(out, t.day, 2);
    if (t.kind == Kind::kLocalDate) return;
    out.push_back('T');
  }
  AppendDigits(out, t.hour, 2);
  out.push_back(':');
  AppendDigits(out, t.minute, 2);
  out.push_back(':');
  AppendDigits(out, t.second, 2);
  // A zero fraction is omitted. Otherwise nine digits are printed and trailing zeros are dropped,
  // e.g. 100 ns gives "000000100" and then ".0000001"; the modulo keeps the field at nine digits.
  if (t.nanosecond != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09u", static_cast<unsigned>(t.nanosecond % 1'000'000'000u));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out.push_back('.');
    out += f;
  }
  if (t.kind != Kind::kOffsetDateTime) return;
  // A zero offset is written as Z, so an input of +00:00 comes back as Z.
  if (t.offset_minutes == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written first and the magnitude split into hours and minutes, e.g. -420 gives
  // "-07:00" and 330 gives "+05:30".
  int minutes = t.offset_minutes;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

void AppendInline(std::string& out, const TomlValue& v);

void AppendInlineTable(std::string& out, const TomlTable& table) {
  out.push_back('{');
  bool first = true;
  // Two passes put plain members before nested tables and table arrays, each pass in the map's
  // byte order.
  for (bool sub : {false, true}) {
    for (const auto& [key, value] : table) {
      if (IsSubTable(value) != sub) continue;
      if (!first) out += ", ";
      first = false;
      AppendKey(out, key);
      out += " = ";
      AppendInline(out, value);
    }
  }
  out.push_back('}');
}

// Writes any value on one line; nested arrays and tables recurse into this function and into
// `AppendInlineTable`.
void AppendInline(std::string& out, const TomlValue& v) {
  if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_integer()) {
    out += std::to_string(v.as_integer());
  } else if (v.is_float()) {
    out += FormatTomlFloat(v.as_float());
  } else if (v.is_string()) {
    AppendQuoted(out, v.as_string());
  } else if (v.is_datetime()) {
    AppendDateTime(out, v.as_datetime());
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const TomlValue& e : v.as_array()) {
      if (!first) out += ", ";
      first = false;
      AppendInline(out, e);
    }
    out.push_back(']');
  } else {
    AppendInlineTable(out, v.as_table());
  }
}

// Builds the document in `out` while `key` holds the path of the member being written. That path
// supplies both the dotted header names and the indentation depth.
class Encoder {
 public:
  std::string out;

  // Plain members are written before subtables so that no plain key ends up under a header. Each
  // member's name is pushed onto the path before writing and popped afterwards.
  void Contents(std::vector<std::string>& key, const TomlTable& table) {
    for (bool sub : {false, true}) {
      for (const auto& [name, value] : table) {
        if (IsSubTable(value) != sub) continue;
        key.push_back(name);
        Member(key, value);
        key.pop_back();
      }
    }
  }

 private:
  // A line feed, but never as the first byte.
  void Newline() {
    // Also keeps output empty for an empty root and avoids a leading blank line before the first
    // header.
    if (!out.empty()) out.push_back('\n');
  }

  void Indent(const std::vector<std::string>& key) {
    // The top level is not indented; each deeper path segment adds two spaces.
    for (std::size_t i = 1; i < key.size(); ++i) out += "  ";
  }

  void DottedName(const std::vector<std::string>& key) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (i > 0) out.push_back('.');
      AppendKey(out, key[i]);
    }
  }

  void Member(std::vector<std::string>& key, const TomlValue& value) {
    if (value.is_table()) {
      // Only top-level table headers get a blank line before them; nested headers follow their
      // parent directly.
      if (key.size() == 1) Newline();
      Indent(key);
      out.push_back('[');
      DottedName(key);
      out.push_back(']');
      Newline();
      Contents(key, value.as_table());
    } else if (IsTableArray(value)) {
      // Every element gets its own blank line and [[header]], followed by that element's contents
      // at the same path.
      for (const TomlValue& element : value.as_array()) {
        Newline();
        Indent(key);
        out += "[[";
        DottedName(key);
        out += "]]";
        Newline();
        Contents(key, element.as_table());
      }
    } else {
      Indent(key);
      AppendKey(out, key.back());
      out += " = ";
      AppendInline(out, value);
      Newline();
    }
  }
};

}  // namespace

// The sign of a NaN is kept, so a negative NaN prints as "-nan".
std::string FormatTomlFloat(double d) {
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest digits come in exponent form; the point is placed here
  // (the fixed form of to_chars would print the exact binary value).
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that round-trip, e.g.
  // 123456.789 becomes "1.23456789e+05".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // The leading '+' is skipped because from_chars does not accept it.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  auto n = static_cast<int>(digits.size());
  // A negative exponent puts zeros after the point, e.g. digits 15 with exponent -7 give "0." plus
  // six zeros plus "15", which is 0.00000015.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

std::string FormatTomlDateTime(const TomlDateTime& t) {
  std::string out;
  AppendDateTime(out, t);
  return out;
}

Result<std::string> EncodeTOML(const TomlTable& root) {
  Encoder encoder;
  std::vector<std::string> key;
  encoder.Contents(key, root);
  // The size is checked only after the whole document is built, and the limit is inclusive.
  if (encoder.out.size() > kMaxTomlOutputBytes) return Error::New("TOML output exceeds limit");
  return std::move(encoder.out);
}

}  // namespace korvex::agent
