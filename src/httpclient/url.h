// Absolute URLs as the manager uses them: "http://127.0.0.1:19099/v1/models".
// Parsing keeps each part as written, so callers can insist on exact forms.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvex::httpclient {

struct URL {
  std::string scheme;     // lower-cased, without ":"
  bool has_user_info = false;
  std::string user_info;  // as written, without "@"
  // The authority without user information, as written: "127.0.0.1:19099",
  // "[::1]:19099", "example.org".
  std::string host;
  std::string raw_path;   // as written ("" when absent)
  std::string path;       // raw_path with percent escapes decoded
  bool has_query = false; // a "?" was present, even with nothing after it
  std::string raw_query;  // as written, without "?"
  bool has_fragment = false;
  std::string fragment;   // as written, without "#"

  // The host name or address without brackets and port.
  std::string Hostname() const;
  // The port text ("" when absent).
  std::string Port() const;
  // What an HTTP/1.1 request line names: the raw path (or "/") and the query.
  std::string RequestTarget() const;
  // The URL written out again from its parts.
  std::string String() const;
};

// Parses an absolute or relative URL. Refuses control characters, spaces,
// malformed percent escapes, a bad scheme and a malformed authority.
Result<URL> ParseURL(std::string_view text);

}  // namespace korvex::httpclient
