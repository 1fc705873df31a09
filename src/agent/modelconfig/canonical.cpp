#include "agent/modelconfig/canonical.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/modelconfig/flat_canonical.h"
#include "agent/modelconfig/number_form.h"
#include "agent/modelconfig/reader.h"
#include "agent/modelconfig/validation_error.h"
#include "base/unicode.h"
#include "json/tokenizer.h"

namespace korvex::modelconfig {
namespace {

// Walks the UTF-16 code units of a UTF-8 text without building it.
class Utf16Cursor {
 public:
  explicit Utf16Cursor(std::string_view s) : s_(s) {}
  bool Next(char16_t& unit) {
    if (pending_ != 0) {
      unit = pending_;
      pending_ = 0;
      return true;
    }
    if (pos_ >= s_.size()) return false;
    unsigned char b = static_cast<unsigned char>(s_[pos_]);
    if (b < 0x80) {
      ++pos_;
      unit = b;
      return true;
    }
    unicode::DecodedRune d = unicode::DecodeRune(s_, pos_);
    pos_ += d.size == 0 ? 1 : d.size;
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      unit = static_cast<char16_t>(0xD800 + (r >> 10));
      pending_ = static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      unit = static_cast<char16_t>(r);
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  char16_t pending_ = 0;
};

// Where a[0, n) and b[0, n) first differ (n when they do not), comparing
// eight bytes at a time: names often share long prefixes.
std::size_t FirstDifference(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Appends the canonical form of one ASCII byte: the short escapes, \u00xx
// (lower-case hex) for the other controls, the byte itself otherwise.
void AppendAscii(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '\b': out.append("\\b"); break;
    case '\t': out.append("\\t"); break;
    case '\n': out.append("\\n"); break;
    case '\f': out.append("\\f"); break;
    case '\r': out.append("\\r"); break;
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    default:
      if (b < 0x20) {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof esc);
      } else {
        out.push_back(static_cast<char>(b));
      }
  }
}

// The length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  const unicode::DecodedRune d = unicode::DecodeRune(s, i);
  return d.rune == unicode::kReplacementChar && d.size == 1 ? 0 : d.size;
}

// Appends a byte that cannot stay as it is: an ASCII one escaped, one that
// begins no valid sequence as U+FFFD.
void AppendUnfit(std::string& out, unsigned char b) {
  if (b < 0x80) {
    AppendAscii(out, b);
  } else {
    unicode::AppendUtf8(out, unicode::kReplacementChar);
  }
}

// Appends s as a canonical JSON string; with escapes, s is the checked
// text between the quotes of a JSON string and its escapes are read.
void AppendQuoted(std::string& out, std::string_view s, bool escapes) {
  out.push_back('"');
  // Bytes that stay as they are go out in runs.
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    i = json::PlainRun(s, i);
    if (i >= s.size()) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      if (const std::size_t n = ValidSequence(s, i)) {
        i += n;
        continue;
      }
    } else if (escapes && b == '\\' && i + 1 < s.size()) {
      // These escapes are their own canonical form; the others go out as
      // the rune they stand for does.
      const char e = s[i + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      out.append(s.data() + run, i - run);
      const json::Escape esc = json::DecodeEscape(s, i);
      if (esc.rune < 0x80) {
        AppendAscii(out, static_cast<unsigned char>(esc.rune));
      } else {
        unicode::AppendUtf8(out, esc.rune);
      }
      i += esc.size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    AppendUnfit(out, b);
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t i) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

Error NumberError() { return MakeValidationError("", "number"); }

Error AppendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null");
      return Error();
    case Value::Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return Error();
    case Value::Kind::kInt:
      AppendInt(out, v.as_int());
      return Error();
    case Value::Kind::kDouble:
      if (!std::isfinite(v.as_double())) return NumberError();
      internal::AppendFiniteDouble(out, v.as_double());
      return Error();
    case Value::Kind::kNumberText:
      if (!internal::AppendNumberLiteral(out, v.number_text())) return NumberError();
      return Error();
    case Value::Kind::kString:
      AppendString(out, v.as_string());
      return Error();
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      break;
  }
  return Error::New("canonical writer: not a scalar");
}

using Member = std::pair<const std::string, Value>;

// One open container of the iterative writer.
struct Frame {
  const Array* array = nullptr;
  std::vector<const Member*> members;  // objects: in canonical order
  std::size_t next = 0;
};

}  // namespace

Result<std::string> FormatNumber(double d) {
  if (!std::isfinite(d)) return NumberError();
  std::string out;
  internal::AppendFiniteDouble(out, d);
  return out;
}

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s, false); }

void AppendStringLiteral(std::string& out, std::string_view quoted) {
  AppendQuoted(out, quoted.substr(1, quoted.size() - 2), true);
}

bool Utf16Less(std::string_view a, std::string_view b) {
  // Up to the first differing byte both texts give the same code units;
  // when that byte is ASCII on both sides (or one text ends there), it
  // decides as its code unit does.
  const std::size_t common = std::min(a.size(), b.size());
  const std::size_t i = FirstDifference(a.data(), b.data(), common);
  if (i == common) return a.size() < b.size();
  const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
  if (x < 0x80 && y < 0x80) return x < y;
  Utf16Cursor ca(a), cb(b);
  for (;;) {
    char16_t ua = 0, ub = 0;
    bool ha = ca.Next(ua);
    bool hb = cb.Next(ub);
    if (!ha || !hb) return !ha && hb;
    if (ua != ub) return ua < ub;
  }
}

bool ValidNumberGrammar(std::string_view t) {
  internal::NumberParts parts;
  return internal::FindNumberParts(t, parts);
}

std::optional<double> ParseNumberText(std::string_view t) {
  if (!ValidNumberGrammar(t)) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way; the decimal magnitude of the first significant
  // digit tells underflow (reads as zero) from overflow (refused).
  bool negative = t[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::size_t mantissa_end = t.find_first_of("eE", i);
  if (mantissa_end == std::string_view::npos) mantissa_end = t.size();
  std::string_view mantissa = t.substr(i, mantissa_end - i);
  std::size_t dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  long long magnitude = 0;  // decimal exponent of the first significant digit
  if (int_part != "0") {
    magnitude = static_cast<long long>(int_part.size()) - 1;
  } else {
    std::size_t first = frac_part.find_first_not_of('0');
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    magnitude = -static_cast<long long>(first) - 1;
  }
  i = mantissa_end;
  long long exponent = 0;
  if (i < t.size()) {
    ++i;
    bool exp_negative = false;
    if (t[i] == '+' || t[i] == '-') {
      exp_negative = t[i] == '-';
      ++i;
    }
    for (; i < t.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (magnitude + exponent < 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

Error AppendCanonical(std::string& out, const Value& root) {
  std::vector<Frame> stack;
  auto open = [&](const Value& v) -> Error {
    if (v.is_array()) {
      out.push_back('[');
      Frame f;
      f.array = &v.as_array();
      stack.push_back(std::move(f));
      return Error();
    }
    if (v.is_object()) {
      out.push_back('{');
      Frame f;
      const Object& o = v.as_object();
      f.members.reserve(o.size());
      for (const Member& m : o) f.members.push_back(&m);
      std::sort(f.members.begin(), f.members.end(),
                [](const Member* a, const Member* b) { return Utf16Less(a->first, b->first); });
      stack.push_back(std::move(f));
      return Error();
    }
    return AppendScalar(out, v);
  };
  KORVEX_TRY(open(root));
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t index = f.next;
    if (f.array != nullptr) {
      if (index == f.array->size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      ++f.next;
      if (index > 0) out.push_back(',');
      const Value& child = (*f.array)[index];
      KORVEX_TRY(open(child));  // may reallocate the stack: f is not used after
    } else {
      if (index == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      ++f.next;
      if (index > 0) out.push_back(',');
      const Member* m = f.members[index];
      AppendString(out, m->first);
      out.push_back(':');
      KORVEX_TRY(open(m->second));
    }
  }
  return Error();
}

Result<std::string> CanonicalValue(const Value& value) {
  std::string out;
  KORVEX_TRY(AppendCanonical(out, value));
  return out;
}

Result<std::string> CanonicalJsonText(std::string_view json) {
  std::string out;
  if (internal::AppendFlatCanonical(out, json)) return out;
  // A refused text: the tree reader names the refusal.
  KORVEX_ASSIGN_OR_RETURN(Value tree, DecodeValue(json));
  return CanonicalValue(tree);
}

Result<std::string> CanonicalRecord(const Value& json_form) {
  // The canonical writer's output is itself an ordinary JSON text.
  KORVEX_ASSIGN_OR_RETURN(std::string text, CanonicalValue(json_form));
  return CanonicalJsonText(text);
}

}  // namespace korvex::modelconfig
