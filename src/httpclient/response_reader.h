// Reading one HTTP/1.x response from a byte stream the way Go's client
// reads it, since the router is a Go server and other peers are judged by
// the same rules: lines end with CRLF or a bare LF, a status line needs no
// reason phrase, and a body is framed by chunked coding, a Content-Length
// or the close of the connection. The body bound is judged on the bytes
// actually read, never on a declared length.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "httpclient/client.h"

namespace korvex::httpclient {

// The stream ended before the first byte of a response.
extern const Error ErrServerClosed;  // "http: server closed the connection before answering"
// The stream ended inside a head, before a declared length or before the
// last chunk.
extern const Error ErrUnexpectedEOF;  // "http: unexpected end of response"
// The head is longer than its bound.
extern const Error ErrHeaderTooLarge;  // "http: response header too large"
// A status line, header line, length or chunk that breaks the rules; the
// error's text says which.
extern const Error ErrMalformedResponse;  // "http: malformed response"

// Reads up to n bytes into buf: the count, 0 at the end of the stream.
using ReadSome = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

struct ResponseHead {
  int major = 1, minor = 1;
  int status = 0;
  std::string reason;           // "" when the status line has none
  std::vector<Header> headers;  // in the order received, values trimmed
};

class ResponseReader {
 public:
  // pending holds the bytes already read past the previous response on the
  // same connection; what this reader reads past its response is left there.
  ResponseReader(ReadSome read, std::string& pending) : read_(std::move(read)), pending_(pending) {}

  // The status line and the header lines up to the empty line, together at
  // most max_bytes. Header lines that start with a blank continue the one
  // before; a line without a colon, a name that is not a token or a value
  // with a control character other than HTAB is malformed; an empty name
  // is passed over.
  Result<ResponseHead> ReadHead(std::size_t max_bytes);

  // The body that follows head, of a response to a HEAD request or not; a
  // chunked body's trailer is passed over, within the head's bound.
  // More than limit bytes read: ErrBodyTooLarge; a failure before that
  // (the stream's own, ErrUnexpectedEOF, a malformed chunk) is returned as
  // it is. *reusable tells whether the stream may carry another exchange.
  Result<std::string> ReadBody(const ResponseHead& head, bool head_request, std::size_t limit, bool* reusable);

 private:
  // One more read appended to pending_: false at the end of the stream.
  Result<bool> Fill();
  // The next line without its LF and a CR before it, at most max bytes
  // with them; *eof set when the stream ended before any byte of it.
  Result<std::string> Line(std::size_t max, const Error& too_long, bool* eof);
  // Appends n bytes to out.
  Error Take(std::size_t n, std::string& out);
  Result<std::string> Chunked(std::size_t cap);

  ReadSome read_;
  std::string& pending_;
  std::size_t max_head_ = 0;  // the bound of the head, also that of a trailer
};

}  // namespace korvex::httpclient
