// The reading half of the adapter; the only file that sees the parser.
#include <cstdint>

#include "agent/codex/toml.h"
#include "base/unicode.h"

// These macros must come before the include: they make toml++ report failures through parse_result
// instead of exceptions, leave out its formatters and build it header-only.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

namespace korvex::agent {
namespace {

// Date and Time each fill only their own fields of a copy and return it, so the date-time case
// chains them to fill one value with both parts.
TomlDateTime Date(const toml::date& d, TomlDateTime t) {
  t.year = d.year;
  t.month = d.month;
  t.day = d.day;
  return t;
}

TomlDateTime Time(const toml::time& tm, TomlDateTime t) {
  t.hour = tm.hour;
  t.minute = tm.minute;
  t.second = tm.second;
  t.nanosecond = tm.nanosecond;
  return t;
}

TomlTable ConvertTable(const toml::table& table);

// Depth is bounded by the nesting guard, so plain recursion is safe.
TomlValue Convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return ConvertTable(*node.as_table());
    case toml::node_type::array: {
      TomlArray out;
      for (const toml::node& element : *node.as_array()) out.push_back(Convert(element));
      return out;
    }
    case toml::node_type::string:
      return TomlValue(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return TomlValue(static_cast<std::int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return TomlValue(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return TomlValue(node.as_boolean()->get());
    case toml::node_type::date: {
      TomlDateTime t;
      t.kind = TomlDateTime::Kind::kLocalDate;
      return TomlValue(Date(node.as_date()->get(), t));
    }
    case toml::node_type::time: {
      TomlDateTime t;
      t.kind = TomlDateTime::Kind::kLocalTime;
      return TomlValue(Time(node.as_time()->get(), t));
    }
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      TomlDateTime t;
      // Only an offset date-time keeps its offset, converted to minutes; without one the value is
      // a local date-time.
      t.kind = dt.offset ? TomlDateTime::Kind::kOffsetDateTime : TomlDateTime::Kind::kLocalDateTime;
      if (dt.offset) t.offset_minutes = dt.offset->minutes;
      return TomlValue(Time(dt.time, Date(dt.date, t)));
    }
    // node_type::none falls out of the switch and yields false.
    case toml::node_type::none:
      break;
  }
  return TomlValue(false);
}

TomlTable ConvertTable(const toml::table& table) {
  TomlTable out;
  // A key that repeats within one toml++ table cannot occur, so insert_or_assign only ever inserts
  // here.
  for (const auto& [key, node] : table) out.insert_or_assign(std::string(key.str()), Convert(node));
  return out;
}

}  // namespace

std::optional<TomlTable> DecodeTOML(std::string_view bytes) {
  // The size and UTF-8 checks and the nesting guard all run before toml::parse, so the parser and
  // the recursive Convert only see input within kMaxTomlNesting levels.
  if (bytes.size() > kMaxTomlInputBytes || !unicode::ValidUtf8(bytes)) return std::nullopt;
  if (!TomlNestingWithin(bytes, kMaxTomlNesting)) return std::nullopt;
  toml::parse_result result = toml::parse(bytes);
  // Every parse error collapses to nullopt and the parser's error detail is dropped.
  if (!result) return std::nullopt;
  return ConvertTable(result.table());
}

}  // namespace korvex::agent
