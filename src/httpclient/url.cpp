/*
 * Splits URL text into scheme, user info, host, path, query and fragment, keeping each part as
 * written and refusing malformed input. ParseURL removes the pieces from the outside in: the
 * fragment first, then the scheme, the query and the authority, and what is left is the path.
 * CheckHost and Unescape only validate, and Unescape also produces the decoded path. Hostname,
 * Port, RequestTarget and String derive their results from the stored raw parts.
 */
#include "httpclient/url.h"

namespace korvex::httpclient {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check IsHex first, so any byte that is neither a digit nor a–f is treated as A–F.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The message quotes the whole input, not just the part that failed.
Error Invalid(std::string_view text, std::string_view why) {
  return Error::New("parse \"" + std::string(text) + "\": " + std::string(why));
}

// Percent escapes must be complete; decodes them.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // An escape needs two more characters. For "%4", i + 2 = 2 >= size 2, so it is refused.
    if (i + 2 >= in.size()) return false;
    if (!IsHex(in[i + 1]) || !IsHex(in[i + 2])) return false;
    // For example, "%6D" gives 6*16 + 13 = 109, which is 'm'.
    out->push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
    i += 2;
  }
  return true;
}

// An empty port passes, so "h:" is accepted with port "".
bool ValidPortText(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// Only validates and returns an empty Error on success. An empty authority is allowed.
Error CheckHost(std::string_view text, std::string_view host) {
  if (host.empty()) return Error();
  std::string_view name = host;
  std::string_view port;
  // In the bracketed form the name lies between the brackets, and anything after "]" must be ":"
  // followed by the port.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Invalid(text, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid(text, "invalid port after host");
      port = rest.substr(1);
    }
    name = host.substr(1, close - 1);
    for (char c : name) {
      if (!(IsHex(c) || c == ':' || c == '.' || c == '%' || IsAlpha(c) || IsDigit(c))) {
        return Invalid(text, "invalid character in host");
      }
    }
  } else {
    // The last colon splits off the port: "h:80" gives name "h" and port "80", while "h:port"
    // fails the digit check.
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      name = host.substr(0, colon);
    }
    for (char c : name) {
      if (!ValidHostChar(c)) return Invalid(text, "invalid character in host");
    }
  }
  if (!ValidPortText(port)) return Invalid(text, "invalid port");
  std::string decoded;
  // The decoded text is discarded. This call only checks that every escape in the name is
  // complete.
  if (!Unescape(name, &decoded)) return Invalid(text, "invalid escape in host");
  return Error();
}

}  // namespace

// "[::1]:80" gives "::1". With no "]", everything after "[" is returned.
std::string URL::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  size_t colon;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return "";
    // The search starts at "]" so that colons inside the bracketed address are not taken as the
    // port separator.
    colon = host.find(':', close);
  } else {
    colon = host.rfind(':');
  }
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::string URL::RequestTarget() const {
  // The request line needs a target, so an empty path becomes "/". The "?" is kept whenever
  // has_query is set, even with an empty query.
  std::string target = raw_path.empty() ? "/" : raw_path;
  if (has_query) target += "?" + raw_query;
  return target;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || has_user_info) {
    out += "//";
    if (has_user_info) out += user_info + "@";
    out += host;
  }
  out += raw_path;
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // Every byte is checked before any splitting, so these errors win over all later ones.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Invalid(text, "invalid control character in URL");
    if (c == ' ') return Invalid(text, "invalid space in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut first, so a "?" or "/" inside it affects neither the query nor the path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    std::string decoded;
    if (!Unescape(u.fragment, &decoded)) return Invalid(text, "invalid escape in fragment");
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Invalid(text, "missing protocol scheme");
    for (size_t k = 0; k < i; ++k) {
      char c = rest[k];
      u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest.front() == ':') {
    return Invalid(text, "missing protocol scheme");
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    // The authority runs to the first "/". If there is none, the path stays empty.
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" separates the user info, so "a@b@h" gives user info "a@b" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user_info = true;
      u.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (Error err = CheckHost(text, authority)) return err;
    u.host = std::string(authority);
  }
  u.raw_path = std::string(rest);
  // raw_path keeps the escapes, and path receives the decoded form.
  if (!Unescape(u.raw_path, &u.path)) return Invalid(text, "invalid URL escape");
  return u;
}

}  // namespace korvex::httpclient
