/*
 * Parses one HTTP/1.x response from bytes pulled through a ReadSome callback. ReadHead reads the
 * status line and headers, and ReadBody then frames the body with FramingOf as chunked,
 * fixed-length or read-until-close. Line, Take and Chunked all consume pending_, a buffer the
 * caller owns, so bytes read past one response stay there for the next reader on the same
 * connection. ReadHead must run before ReadBody on a given reader, because it sets max_head_,
 * which also bounds a chunked trailer.
 */
#include "httpclient/response_reader.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "httpclient/token_char.h"

namespace korvex::httpclient {

const Error ErrServerClosed = Error::New("http: server closed the connection before answering");
const Error ErrUnexpectedEOF = Error::New("http: unexpected end of response");
const Error ErrHeaderTooLarge = Error::New("http: response header too large");
const Error ErrMalformedResponse = Error::New("http: malformed response");

namespace {

// Go's bound on one chunk-size line.
constexpr std::size_t kMaxChunkLine = 4096;

// The message gains the detail, while ErrMalformedResponse stays the cause, so the tests' Is
// checks against ErrMalformedResponse still match.
Error Malformed(std::string_view what) {
  return Error::WithCause(ErrMalformedResponse.Message() + ": " + std::string(what), ErrMalformedResponse);
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into s, so the result lives only as long as the text s points at.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only case folding; strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Rejects bytes below 0x20 except tab, and DEL; bytes 0x80 and above pass.
bool ValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool Digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1", or any "HTTP/<digit>.<digit>".
bool ParseVersion(std::string_view v, int& major, int& minor) {
  // Exactly eight characters, so "HTTP/1.10" and "HTTP/11" are rejected.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !Digit(v[5]) || v[6] != '.' || !Digit(v[7])) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// The values of every header named name.
std::vector<std::string_view> Values(const ResponseHead& head, std::string_view name) {
  // The views point into head's strings and stay valid only while head does.
  std::vector<std::string_view> out;
  for (const Header& h : head.headers) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Whether a comma-separated list among the values holds token.
bool HasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      const std::size_t comma = v.find(',');
      // For "keep-alive, Close" this compares "keep-alive" and then the trimmed "Close", so
      // "close" matches regardless of case.
      if (EqualFold(Trim(v.substr(0, comma)), token)) return true;
      v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
    }
  }
  return false;
}

// How the body after a head is framed.
struct Framing {
  bool chunked = false;
  std::int64_t length = -1;  // -1: until the stream ends
  bool close = false;        // the stream carries nothing after this response
};

Result<Framing> FramingOf(const ResponseHead& head, bool head_request) {
  Framing f;
  const std::vector<std::string_view> connection = Values(head, "Connection");
  // A 1.0 response closes unless it sends keep-alive; for example, "HTTP/1.0" with "Connection:
  // keep-alive" leaves close false.
  f.close = head.major < 1 || HasToken(connection, "close") ||
            (head.major == 1 && head.minor == 0 && !HasToken(connection, "keep-alive"));

  // Only a single "chunked" is understood; HTTP/1.0 has no transfer coding.
  const std::vector<std::string_view> codings = Values(head, "Transfer-Encoding");
  // Transfer-Encoding counts only from HTTP/1.1 up; a 1.0 response's chunked header is ignored,
  // and its body is framed by length or by close.
  if (!codings.empty() && (head.major > 1 || (head.major == 1 && head.minor >= 1))) {
    // Exactly one header whose trimmed value is "chunked"; "gzip" or two "chunked" headers fail.
    if (codings.size() != 1 || !EqualFold(codings.front(), "chunked")) return Malformed("unsupported transfer encoding");
    f.chunked = true;
  }

  // Repeated lengths must agree.
  const std::vector<std::string_view> lengths = Values(head, "Content-Length");
  for (std::string_view l : lengths) {
    // Lengths are compared trimmed, so "3" and " 3" agree. This check runs before the no-body and
    // chunked cases, so disagreeing lengths fail even when no length is used.
    if (Trim(l) != Trim(lengths.front())) return Malformed("conflicting Content-Length");
  }
  // HEAD answers, 1xx, 204 and 304 carry no body whatever they declare; the close flag keeps its
  // value.
  if (head_request || head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    f.chunked = false;
    f.length = 0;
    return f;
  }
  // Chunked coding wins over any Content-Length.
  if (f.chunked) return f;
  if (!lengths.empty()) {
    const std::string_view text = Trim(lengths.front());
    if (text.empty()) return Malformed("empty Content-Length");
    std::uint64_t n = 0;
    for (char c : text) {
      // Rejects a digit when n*10+d would pass INT64_MAX. For 9223372036854775808 the last step
      // has n=922337203685477580 and d=8, and (INT64_MAX-8)/10 is 922337203685477579, so it fails,
      // while a final 7 passes. "+3" fails the Digit test first.
      if (!Digit(c) || n > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(c - '0')) / 10) {
        return Malformed("bad Content-Length");
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    f.length = static_cast<std::int64_t>(n);
    return f;
  }
  // Neither length nor chunks: the body runs to the end of the stream.
  f.close = true;
  return f;
}

// A chunk size: 1 to 16 hexadecimal digits.
bool ParseChunkSize(std::string_view text, std::uint64_t& n) {
  // Sixteen hex digits fill 64 bits, so n cannot overflow. Leading zeros count toward the limit,
  // so a 17-digit "…0003" fails.
  if (text.empty() || text.size() > 16) return false;
  n = 0;
  for (char c : text) {
    int d = Digit(c) ? c - '0' : (Lower(c) >= 'a' && Lower(c) <= 'f') ? Lower(c) - 'a' + 10 : -1;
    if (d < 0) return false;
    n = n * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

}  // namespace

Result<bool> ResponseReader::Fill() {
  char buf[16384];
  KORVEX_ASSIGN_OR_RETURN(std::size_t n, read_(buf, sizeof buf));
  // A read of zero bytes means the stream has ended; a read error propagates unchanged.
  if (n == 0) return false;
  pending_.append(buf, n);
  return true;
}

Result<std::string> ResponseReader::Line(std::size_t max, const Error& too_long, bool* eof) {
  *eof = false;
  // scanned skips bytes already searched for LF, so each refill searches only the new bytes.
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      // The bound includes the CR and LF. With max 64, a 63-byte line plus LF fits.
      if (lf + 1 > max) return too_long;
      std::string line = pending_.substr(0, lf > 0 && pending_[lf - 1] == '\r' ? lf - 1 : lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    // Checked before each refill, so a line with no LF cannot grow pending_ past max.
    if (pending_.size() > max) return too_long;
    scanned = pending_.size();
    KORVEX_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) {
      *eof = pending_.empty();
      return ErrUnexpectedEOF;
    }
  }
}

Result<ResponseHead> ResponseReader::ReadHead(std::size_t max_bytes) {
  ResponseHead head;
  // Kept so Chunked can bound the trailer the same way.
  max_head_ = max_bytes;
  std::size_t left = max_bytes;
  bool eof = false;
  // Takes the next line from the head's bound.
  auto next = [&](bool first) -> Result<std::string> {
    Result<std::string> line = Line(left, ErrHeaderTooLarge, &eof);
    // Only the status line turns a stream that ended with nothing into ErrServerClosed; later
    // lines keep ErrUnexpectedEOF.
    if (!line.ok()) return first && eof ? ErrServerClosed : line.error();
    // std::min stops the unsigned value from wrapping. Once left reaches 0, the next Line call
    // fails as too long, even for an empty line.
    left -= std::min(left, line->size() + 1);
    return line;
  };

  KORVEX_ASSIGN_OR_RETURN(std::string status_line, next(true));
  const std::size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return Malformed("no status code");
  if (!ParseVersion(std::string_view(status_line).substr(0, sp), head.major, head.minor)) {
    return Malformed("bad HTTP version");
  }
  std::string_view status = std::string_view(status_line).substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view code = status.substr(0, status.find(' '));
  // The code must end at a space or at the end of the line, so "200OK" yields a five-character
  // code and fails.
  if (code.size() != 3 || !Digit(code[0]) || !Digit(code[1]) || !Digit(code[2])) return Malformed("bad status code");
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // The reason starts after the single space that follows the code. "404 " leaves an empty reason,
  // and inner blanks, as in "Service  Unavailable", are kept.
  if (status.size() > 3) head.reason = std::string(status.substr(4));

  bool first = true;
  std::string field;  // the header line being gathered with its continuations
  // Checks and stores the gathered line; it does nothing when no line is pending. A blank before
  // the colon makes the name fail TokenChar, and ": x" is dropped.
  auto finish = [&]() -> Error {
    if (field.empty()) return Error();
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) return Malformed("header line without colon");
    const std::string_view name = std::string_view(field).substr(0, colon);
    const std::string_view value = Trim(std::string_view(field).substr(colon + 1));
    for (unsigned char c : name) {
      if (!TokenChar(c)) return Malformed("bad header name");
    }
    for (unsigned char c : value) {
      if (!ValueChar(c)) return Malformed("bad header value");
    }
    if (!name.empty()) head.headers.push_back({std::string(name), std::string(value)});
    field.clear();
    return Error();
  };
  for (;;) {
    KORVEX_ASSIGN_OR_RETURN(std::string line, next(false));
    if (line.empty()) break;
    // A continuation line: trailing blanks on the gathered line are dropped and one space is
    // added, so "A: one  ", "  two" and "\tthree" become "one two three".
    if (Blank(line.front())) {
      if (first) return Malformed("header block starts with a blank");
      while (!field.empty() && Blank(field.back())) field.pop_back();
      field += ' ';
      field += Trim(line);
    } else {
      // The previous line is complete only once a new, non-continuation line begins; the final one
      // is finished after the loop.
      KORVEX_TRY(finish());
      field = std::move(line);
    }
    first = false;
  }
  KORVEX_TRY(finish());
  return head;
}

Error ResponseReader::Take(std::size_t n, std::string& out) {
  // For n=10 with 4 bytes pending: the 4 bytes move to out, n drops to 6 and the loop reads again.
  // If the stream ends, the bytes already appended stay in out.
  while (pending_.size() < n) {
    // Large bodies go straight to out rather than through pending_.
    out.append(pending_);
    n -= pending_.size();
    pending_.clear();
    KORVEX_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return ErrUnexpectedEOF;
  }
  out.append(pending_, 0, n);
  pending_.erase(0, n);
  return Error();
}

Result<std::string> ResponseReader::Chunked(std::size_t cap) {
  std::string body;
  bool eof = false;
  for (;;) {
    // Each chunk-size line may end in CRLF or a bare LF.
    KORVEX_ASSIGN_OR_RETURN(std::string line, Line(kMaxChunkLine, Malformed("chunk line too long"), &eof));
    std::string_view size_text = Trim(line);
    // Trimmed first, so "3 " gives "3", and "5;ext=1" gives "5".
    size_text = size_text.substr(0, size_text.find(';'));  // extensions are ignored
    std::uint64_t size = 0;
    if (!ParseChunkSize(size_text, size)) return Malformed("bad chunk size");
    if (size == 0) break;
    // body never reaches cap within the loop, so room is at least 1. With limit 8 (cap 9), chunks
    // of 5 and then 4 leave room 4, so the 4-byte chunk fills body to 9 bytes and the read fails
    // as too large.
    const std::size_t room = cap - body.size();
    if (size >= room) {
      // If the stream ends before room bytes arrive, Take's ErrUnexpectedEOF is returned instead
      // of ErrBodyTooLarge.
      KORVEX_TRY(Take(room, body));
      return ErrBodyTooLarge;
    }
    KORVEX_TRY(Take(static_cast<std::size_t>(size), body));
    std::string end;
    // Chunk data must be followed by exactly the two bytes CRLF; a bare LF is not accepted here.
    KORVEX_TRY(Take(2, end));
    if (end != "\r\n") return Malformed("chunk not followed by CRLF");
  }
  // Trailer lines up to the empty line, passed over.
  for (std::size_t left = max_head_;;) {
    KORVEX_ASSIGN_OR_RETURN(std::string line, Line(left, ErrHeaderTooLarge, &eof));
    if (line.empty()) break;
    left -= std::min(left, line.size() + 1);
  }
  return body;
}

Result<std::string> ResponseReader::ReadBody(const ResponseHead& head, bool head_request, std::size_t limit,
                                             bool* reusable) {
  *reusable = false;
  KORVEX_ASSIGN_OR_RETURN(Framing f, FramingOf(head, head_request));
  // One byte past the bound is read to tell a body at the bound from a longer one.
  const std::size_t cap = limit + 1;
  std::string body;
  if (f.chunked) {
    KORVEX_ASSIGN_OR_RETURN(body, Chunked(cap));
  } else if (f.length >= 0) {
    const auto length = static_cast<std::uint64_t>(f.length);
    // The declared length is not trusted. For Content-Length 1048577 with limit 8, nine bytes are
    // read and the result is ErrBodyTooLarge; if only four arrive, the result is ErrUnexpectedEOF.
    if (length >= cap) {
      KORVEX_TRY(Take(cap, body));
      return ErrBodyTooLarge;
    }
    KORVEX_TRY(Take(static_cast<std::size_t>(length), body));
  } else {
    for (;;) {
      const std::size_t want = cap - body.size();
      // Stops as soon as the buffered bytes alone reach cap, before copying them into body.
      if (pending_.size() >= want) {
        return ErrBodyTooLarge;
      }
      body.append(pending_);
      pending_.clear();
      KORVEX_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) break;
    }
    // Returns before reusable is set, so it stays false; the framing has already forced close
    // here.
    return body;
  }
  *reusable = !f.close;
  return body;
}

}  // namespace korvex::httpclient
