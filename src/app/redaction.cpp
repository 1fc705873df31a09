#include "app/redaction.h"

#include <array>
#include <utility>

namespace korvex::app {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// "\s" of the rules: tab, line feed, form feed, carriage return, space.
bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// The output of one rule: the text between matches copied as it is, each
// match replaced.
class Rewrite {
 public:
  explicit Rewrite(std::string_view text) : text_(text) { out_.reserve(text.size()); }
  // Replaces text[begin, end) with replacement; begin is not before the
  // end of the previous replacement.
  void Replace(std::size_t begin, std::size_t end, std::string_view replacement) {
    out_.append(text_.substr(copied_, begin - copied_));
    out_ += replacement;
    copied_ = end;
  }
  std::string Finish() {
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
};

bool isWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// One character of a lower-case literal at text[pos], ignoring case the way
// Unicode simple folding does: k also matches the Kelvin sign (U+212A) and s
// the long s (U+017F). The end of the matched character, or npos.
std::size_t foldChar(std::string_view text, std::size_t pos, char want) {
  if (pos >= text.size()) return npos;
  auto c = static_cast<unsigned char>(text[pos]);
  if (lower(c) == static_cast<unsigned char>(want)) return pos + 1;
  if (want == 'k' && text.compare(pos, 3, "\xE2\x84\xAA") == 0) return pos + 3;
  if (want == 's' && text.compare(pos, 2, "\xC5\xBF") == 0) return pos + 2;
  return npos;
}

// A lower-case literal at text[pos], ignoring case; its end or npos.
std::size_t foldLiteral(std::string_view text, std::size_t pos, std::string_view literal) {
  for (char want : literal) {
    pos = foldChar(text, pos, want);
    if (pos == npos) return npos;
  }
  return pos;
}

std::size_t skipSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// --- Rule 1: key blocks ---

constexpr std::string_view kBeginMark = "-----BEGIN ";
constexpr std::string_view kEndMark = "-----END ";
constexpr std::string_view kFiveHyphens = "-----";

// After the marker word: one or more characters other than hyphen, CR and
// LF, then five hyphens. The marker's end, or npos.
std::size_t markerTail(std::string_view text, std::size_t pos) {
  std::size_t start = pos;
  while (pos < text.size() && text[pos] != '-' && text[pos] != '\r' && text[pos] != '\n') ++pos;
  if (pos == start || text.compare(pos, kFiveHyphens.size(), kFiveHyphens) != 0) return npos;
  return pos + kFiveHyphens.size();
}

struct Span {
  std::size_t start = npos;
  std::size_t end = npos;
  bool found() const { return start != npos; }
};

// The leftmost complete marker of the given kind starting at or after from.
// The label runs of failed candidates hold no hyphen, so the next candidate
// lies past them and the search stays linear.
Span findMarker(std::string_view text, std::size_t from, std::string_view mark) {
  while (from < text.size()) {
    std::size_t at = text.find(mark, from);
    if (at == npos) return {};
    std::size_t end = markerTail(text, at + mark.size());
    if (end != npos) return {at, end};
    from = at + 1;
  }
  return {};
}

// A block from its begin marker as far as its end marker, or the end of text.
std::size_t blockEnd(std::string_view text, const Span& begin) {
  Span end = findMarker(text, begin.end, kEndMark);
  return end.found() ? end.end : text.size();
}

std::string redactKeyBlocks(std::string_view text) {
  Rewrite out(text);
  Span begin = findMarker(text, 0, kBeginMark);

  // An end marker before the first begin marker belongs to a block whose
  // start was cut off: everything up to the last such marker is key material.
  std::size_t orphan_end = npos;
  for (Span end = findMarker(text, 0, kEndMark); end.found() && (!begin.found() || end.start < begin.start);
       end = findMarker(text, end.end, kEndMark)) {
    orphan_end = end.end;
  }
  if (orphan_end != npos) {
    // A begin marker that shares hyphens with the orphan's end marker still
    // starts a block: the redaction runs on to that block's end.
    while (begin.found() && begin.start < orphan_end) {
      orphan_end = std::max(orphan_end, blockEnd(text, begin));
      begin = findMarker(text, orphan_end, kBeginMark);
    }
    out.Replace(0, orphan_end, "[REDACTED PEM]");
  }

  while (begin.found()) {
    std::size_t end = blockEnd(text, begin);
    out.Replace(begin.start, end, "[REDACTED PEM]");
    begin = findMarker(text, end, kBeginMark);
  }
  return out.Finish();
}

// --- Rule 2: authorization headers ---

std::string redactAuthorizationHeaders(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"authorization", "proxy-authorization",
                                                             "authentication"};
  Rewrite out(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = lower(static_cast<unsigned char>(text[pos]));
    std::size_t group_end = npos;
    if (c == 'a' || c == 'p') {
      for (std::string_view name : kNames) {
        std::size_t j = foldLiteral(text, pos, name);
        if (j == npos) continue;
        j = skipSpaces(text, j);
        if (j < text.size() && (text[j] == ':' || text[j] == '=')) group_end = skipSpaces(text, j + 1);
        break;  // the names differ at their second letter: at most one fits
      }
    }
    if (group_end == npos) {
      ++pos;
      continue;
    }
    std::size_t end = group_end;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    out.Replace(group_end, end, "[REDACTED]");
    pos = end;
  }
  return out.Finish();
}

// --- Rule 3: key, token, secret and password values ---

bool isQuote(char c) { return c == '"' || c == '\''; }
bool isValueChar(unsigned char c) { return !(c == '"' || c == '\'' || isSpace(c) || c == ',' || c == '}'); }

// The candidate ends of the key name at pos, in the order the alternation
// prefers them; unused slots are npos.
std::array<std::size_t, 3> secretNameEnds(std::string_view text, std::size_t pos) {
  std::array<std::size_t, 3> ends = {npos, npos, npos};
  if (std::size_t j = foldLiteral(text, pos, "api"); j != npos) {
    // api[_-]?key: with the separator first, then without.
    std::size_t k = 0;
    if (j < text.size() && (text[j] == '_' || text[j] == '-')) ends[k++] = foldLiteral(text, j + 1, "key");
    ends[k] = foldLiteral(text, j, "key");
    return ends;
  }
  if (std::size_t j = foldLiteral(text, pos, "auth"); j != npos) {
    // auth(?:entication|orization)?: the longer forms first.
    std::size_t longer = foldLiteral(text, j, "entication");
    if (longer == npos) longer = foldLiteral(text, j, "orization");
    ends[0] = longer;
    ends[1] = j;
    return ends;
  }
  for (std::string_view name : {"token", "secret", "password"}) {
    if (std::size_t j = foldLiteral(text, pos, name); j != npos) {
      ends[0] = j;
      return ends;
    }
  }
  return ends;
}

// ["']?\s*[:=]\s*["']? after the name, then at least one value character.
// Giving back white space never helps (the next element refuses it), so
// only the two optional quotes need a second try. {group end, value end}.
std::pair<std::size_t, std::size_t> secretAssignment(std::string_view text, std::size_t name_end) {
  for (int take_first = 1; take_first >= 0; --take_first) {
    std::size_t j = name_end;
    if (take_first) {
      if (j >= text.size() || !isQuote(text[j])) continue;
      ++j;
    }
    j = skipSpaces(text, j);
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    j = skipSpaces(text, j + 1);
    for (int take_second = 1; take_second >= 0; --take_second) {
      std::size_t g = j;
      if (take_second) {
        if (g >= text.size() || !isQuote(text[g])) continue;
        ++g;
      }
      std::size_t v = g;
      while (v < text.size() && isValueChar(static_cast<unsigned char>(text[v]))) ++v;
      if (v > g) return {g, v};
    }
  }
  return {npos, npos};
}

std::string redactSecretValues(std::string_view text) {
  Rewrite out(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = lower(static_cast<unsigned char>(text[pos]));
    std::pair<std::size_t, std::size_t> match{npos, npos};
    if (c == 'a' || c == 't' || c == 's' || c == 'p' || static_cast<unsigned char>(text[pos]) == 0xC5) {
      for (std::size_t name_end : secretNameEnds(text, pos)) {
        if (name_end == npos) continue;
        match = secretAssignment(text, name_end);
        if (match.first != npos) break;
      }
    }
    if (match.first == npos) {
      ++pos;
      continue;
    }
    out.Replace(match.first, match.second, "[REDACTED]");
    pos = match.second;
  }
  return out.Finish();
}

// --- Rule 4: secret-key tokens ---

bool isKeyChar(unsigned char c) { return isWord(c) || c == '-'; }

std::string redactSecretKeys(std::string_view text) {
  constexpr std::size_t kMinBody = 8;
  Rewrite out(text);
  std::size_t pos = 0;
  const std::size_t n = text.size();
  auto boundary = [&](std::size_t at) {
    bool before = at > 0 && isWord(static_cast<unsigned char>(text[at - 1]));
    bool after = at < n && isWord(static_cast<unsigned char>(text[at]));
    return before != after;
  };
  while (pos < n) {
    if (text.compare(pos, 3, "sk-") != 0 || !boundary(pos)) {
      ++pos;
      continue;
    }
    std::size_t body = pos + 3;
    std::size_t run = body;
    while (run < n && isKeyChar(static_cast<unsigned char>(text[run]))) ++run;
    std::size_t end = npos;
    if (run - body >= kMinBody) {
      // Greedy with give-back: the longest prefix of the run that ends at a
      // word boundary.
      for (std::size_t at = run; at >= body + kMinBody; --at) {
        if (boundary(at)) {
          end = at;
          break;
        }
      }
    }
    if (end == npos) {
      // Every later start inside this run sees the same run end and the
      // same boundaries, so none of them can match either.
      pos = run;
      continue;
    }
    out.Replace(pos, end, "[REDACTED KEY]");
    pos = end;
  }
  return out.Finish();
}

// --- Rules 5 and 6: URLs ---

// (?i)https?:// at pos; the end or npos.
std::size_t urlScheme(std::string_view text, std::size_t pos) {
  std::size_t j = foldLiteral(text, pos, "http");
  if (j == npos) return npos;
  if (std::size_t s = foldChar(text, j, 's'); s != npos) {
    if (text.compare(s, 3, "://") == 0) return s + 3;
  }
  if (text.compare(j, 3, "://") == 0) return j + 3;
  return npos;
}

bool mayStartURL(std::string_view text, std::size_t pos) { return lower(static_cast<unsigned char>(text[pos])) == 'h'; }

// (https?://)[^/\s?#"']+@ -> ${1}[REDACTED]@
std::string redactURLUserInfo(std::string_view text) {
  Rewrite out(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t scheme_end = mayStartURL(text, pos) ? urlScheme(text, pos) : npos;
    std::size_t at_sign = npos;
    if (scheme_end != npos) {
      for (std::size_t j = scheme_end; j < text.size(); ++j) {
        char c = text[j];
        if (c == '/' || isSpace(static_cast<unsigned char>(c)) || c == '?' || c == '#' || isQuote(c)) break;
        // The run is greedy and gives back to its last '@'.
        if (c == '@' && j > scheme_end) at_sign = j;
      }
    }
    if (at_sign == npos) {
      ++pos;
      continue;
    }
    out.Replace(scheme_end, at_sign + 1, "[REDACTED]@");
    pos = at_sign + 1;
  }
  return out.Finish();
}

// (https?://[^\s?"']+)\?[^\s"']+ -> ${1}?[REDACTED]
std::string redactURLQueries(std::string_view text) {
  Rewrite out(text);
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t scheme_end = mayStartURL(text, pos) ? urlScheme(text, pos) : npos;
    if (scheme_end == npos) {
      ++pos;
      continue;
    }
    std::size_t run = scheme_end;
    while (run < n && !isSpace(static_cast<unsigned char>(text[run])) && text[run] != '?' && !isQuote(text[run])) ++run;
    std::size_t query_end = npos;
    if (run > scheme_end && run < n && text[run] == '?') {
      std::size_t q = run + 1;
      while (q < n && !isSpace(static_cast<unsigned char>(text[q])) && !isQuote(text[q])) ++q;
      if (q > run + 1) query_end = q;
    }
    if (query_end == npos) {
      // A start inside the run ends its own run at the same place and fails
      // the same way.
      pos = run > scheme_end ? run : pos + 1;
      continue;
    }
    out.Replace(run, query_end, "?[REDACTED]");
    pos = query_end;
  }
  return out.Finish();
}

}  // namespace

std::string sanitizeText(std::string_view text) {
  std::string s = redactKeyBlocks(text);
  s = redactAuthorizationHeaders(s);
  s = redactSecretValues(s);
  s = redactSecretKeys(s);
  s = redactURLUserInfo(s);
  return redactURLQueries(s);
}

std::vector<std::string> lastLines(std::string_view text, long long limit) {
  std::vector<std::string> lines;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty() || limit < 1) return lines;

  // Walk back from the end to find where the last `limit` lines start.
  std::size_t start = 0;
  long long count = 1;
  for (std::size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] != '\n') continue;
    if (count == limit) {
      start = i;
      break;
    }
    ++count;
  }
  text.remove_prefix(start);
  lines.reserve(static_cast<std::size_t>(count));
  for (;;) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLogLineBytes) {
      std::string cut(line.substr(0, kMaxLogLineBytes));
      cut += kTruncatedMark;
      lines.push_back(std::move(cut));
    } else {
      lines.emplace_back(line);
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace korvex::app
