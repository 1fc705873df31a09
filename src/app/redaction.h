// Redaction of every text that leaves the manager for diagnostics (router
// logs, recent output, latched failures), and the cutting of such text into
// bounded lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::app {

// A line longer than this is cut to its first kMaxLogLineBytes bytes and
// kTruncatedMark is appended.
inline constexpr std::size_t kMaxLogLineBytes = 4096;
inline constexpr std::string_view kTruncatedMark = "[truncated]";

// Applies the six redaction rules in order, each to the output of the one
// before; every rule replaces all non-overlapping matches, leftmost first:
//   1. key blocks "-----BEGIN X-----" up to the first "-----END X-----" or
//      the end of the text -> "[REDACTED PEM]"; an end marker with no begin
//      marker before it (the begin was cut off) redacts from the start of
//      the text through that marker;
//   2. authorization / proxy-authorization / authentication headers: the
//      rest of the line after the separator -> "[REDACTED]";
//   3. api_key, auth, token, secret, password... assignments and JSON
//      members: the value -> "[REDACTED]";
//   4. secret-key tokens "sk-" + at least 8 of [A-Za-z0-9_-] between word
//      boundaries -> "[REDACTED KEY]";
//   5. user information of http(s) URLs -> "[REDACTED]@";
//   6. the query of http(s) URLs -> "?[REDACTED]".
// Letter case is ignored where the rules say so (rules 2, 3, 5 and 6),
// including the Kelvin sign for k and the long s for s. Bytes that are not
// valid UTF-8 are matched like any other non-ASCII character. Each rule is a
// single forward scan: time is linear in the length of the text.
std::string sanitizeText(std::string_view text);

// The last `limit` lines of text: trailing carriage returns and line feeds
// are removed, the rest is split at line feeds, one trailing carriage return
// is dropped from each line, and a line longer than kMaxLogLineBytes is cut
// and marked. An empty text or a limit below 1 gives no lines.
std::vector<std::string> lastLines(std::string_view text, long long limit);

}  // namespace korvex::app
