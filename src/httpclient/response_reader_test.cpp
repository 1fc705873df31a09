/*
 * Tests run ResponseReader against Stream, an in-memory ReadSome that hands out bytes in pieces of
 * a set size and then ends or fails. ReadOne reads one head and one body through a fresh reader
 * and records the error, head, body, reusability and leftover bytes in a Read. The body table runs
 * with limit 8 and the head table with a 64-byte head bound. Each case runs twice, one byte per
 * read and all at once, so lines, lengths and chunks split across reads are covered. A final test
 * feeds two responses through one reader and checks that the bytes following each response are
 * kept.
 */
#include "httpclient/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex::httpclient {
namespace {

// A stream failure distinct from the reader's own errors, so cases can check that it comes back
// unchanged.
const Error ErrReset = Error::New("connection reset");

// A stream that hands out bytes a few at a time, then ends or fails.
struct Stream {
  std::string bytes;
  // 1 MiB exceeds every case, so the whole stream arrives in one read unless piece is set to 1.
  std::size_t piece = 1 << 20;
  // Because at stays at the end, the error is returned on every later read, not just the first.
  Error end;  // returned once the bytes are out; none: the end of the stream
  std::size_t at = 0;

  ReadSome Reader() {
    // The lambda captures this, so the Stream must outlive the reader that uses it.
    return [this](char* buf, std::size_t n) -> Result<std::size_t> {
      if (at == bytes.size()) {
        if (end) return end;
        return std::size_t{0};
      }
      // Each read is limited by the reader's buffer, by piece and by the bytes still unsent.
      const std::size_t k = std::min({n, piece, bytes.size() - at});
      std::copy_n(bytes.data() + at, k, buf);
      at += k;
      return k;
    };
  }
};

struct Read {
  Error err;  // of the head or of the body
  bool head_ok = false;
  ResponseHead head;
  std::string body;
  bool reusable = false;
  // Passed as the reader's pending buffer, so it ends up holding whatever the reader read past the
  // response.
  std::string left;  // what stays for the next response
};

// limit bounds the body; max_head bounds the head and any chunked trailer.
Read ReadOne(Stream& s, std::size_t limit, bool head_request = false, std::size_t max_head = 1024) {
  Read r;
  ResponseReader reader(s.Reader(), r.left);
  Result<ResponseHead> head = reader.ReadHead(max_head);
  if (!head.ok()) {
    r.err = head.error();
    return r;
  }
  r.head_ok = true;
  r.head = *head;
  Result<std::string> body = reader.ReadBody(r.head, head_request, limit, &r.reusable);
  if (!body.ok()) {
    r.err = body.error();
    return r;
  }
  r.body = *body;
  return r;
}

// A status line shared by most body cases; each case appends headers and a body.
const std::string kOK = "HTTP/1.1 200 OK\r\n";

TEST(ResponseReaderTest, BodiesJudgedOnTheBytesRead) {
  struct Case {
    const char* name;
    std::string raw;
    Error end;
    // Matched with Is, so detailed malformed errors still compare equal to ErrMalformedResponse.
    const Error* want;  // nullptr: read whole
    std::string body;
    bool reusable;
  } cases[] = {
      {"length at the bound", kOK + "Content-Length: 8\r\n\r\n12345678", {}, nullptr, "12345678", true},
      {"length past the bound, sent", kOK + "Content-Length: 9\r\n\r\n123456789", {}, &ErrBodyTooLarge, "", false},
      {"huge length, one byte past the bound sent", kOK + "Content-Length: 1048577\r\n\r\n123456789", {},
       &ErrBodyTooLarge, "", false},
      {"huge length, cut short", kOK + "Content-Length: 1048577\r\n\r\n1234", {}, &ErrUnexpectedEOF, "", false},
      {"huge length, connection fails", kOK + "Content-Length: 2000000\r\n\r\n1234", ErrReset, &ErrReset, "", false},
      {"length within the bound, cut short", kOK + "Content-Length: 6\r\n\r\n123", {}, &ErrUnexpectedEOF, "", false},
      {"length beyond what a signed number holds",
       kOK + "Content-Length: 9223372036854775808\r\n\r\n", {}, &ErrMalformedResponse, "", false},
      {"lengths that disagree", kOK + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {}, &ErrMalformedResponse,
       "", false},
      {"repeated equal lengths", kOK + "Content-Length: 3\r\nContent-Length:  3\r\n\r\nabc", {}, nullptr, "abc", true},
      {"empty length", kOK + "Content-Length:\r\n\r\n", {}, &ErrMalformedResponse, "", false},
      {"signed length", kOK + "Content-Length: +3\r\n\r\nabc", {}, &ErrMalformedResponse, "", false},
      {"chunks", kOK + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5;ext=1\r\ndefgh\r\n0\r\n\r\n", {}, nullptr,
       "abcdefgh", true},
      {"chunk sizes with LF alone and a trailer",
       kOK + "Transfer-Encoding: chunked\r\n\r\n3 \nabc\r\n0\nX-Sum: 1\n\n", {}, nullptr, "abc", true},
      {"chunks past the bound", kOK + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n", {},
       &ErrBodyTooLarge, "", false},
      {"huge chunk, one byte past the bound sent", kOK + "Transfer-Encoding: chunked\r\n\r\nFFFFFF\r\n123456789", {},
       &ErrBodyTooLarge, "", false},
      {"huge chunk, cut short", kOK + "Transfer-Encoding: chunked\r\n\r\nFFFFFF\r\n1234", {}, &ErrUnexpectedEOF, "",
       false},
      {"cut short before the last chunk", kOK + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", {}, &ErrUnexpectedEOF,
       "", false},
      {"cut short in the trailer", kOK + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", {}, &ErrUnexpectedEOF,
       "", false},
      {"chunk without its CRLF", kOK + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", {},
       &ErrMalformedResponse, "", false},
      {"bad chunk size", kOK + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {}, &ErrMalformedResponse, "", false},
      {"chunk size of 17 digits", kOK + "Transfer-Encoding: chunked\r\n\r\n00000000000000003\r\nabc\r\n0\r\n\r\n", {},
       &ErrMalformedResponse, "", false},
      {"chunked wins over a length", kOK + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       {}, nullptr, "x", true},
      {"another coding", kOK + "Transfer-Encoding: gzip\r\n\r\n", {}, &ErrMalformedResponse, "", false},
      {"two codings", kOK + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {},
       &ErrMalformedResponse, "", false},
      {"HTTP/1.0 has no codings", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}, nullptr,
       "0\r\n\r\n", false},
      {"until the close", kOK + "\r\nthe rest", {}, nullptr, "the rest", false},
      {"until the close, past the bound", kOK + "\r\n123456789", {}, &ErrBodyTooLarge, "", false},
      {"until a failure", kOK + "\r\nsome", ErrReset, &ErrReset, "", false},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", {}, nullptr, "", true},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\n\r\n", {}, nullptr, "", true},
      {"asked to close", kOK + "Connection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", {}, nullptr, "x", false},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", {}, nullptr,
       "x", true},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", {}, nullptr, "x", false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      Stream s{c.raw, piece, c.end};
      // With limit 8 the cap is 9, so an 8-byte body is read whole and a ninth byte fails it.
      Read r = ReadOne(s, 8);
      const std::string name = std::string(c.name) + (piece == 1 ? ", byte by byte" : "");
      // Every body case expects the head to parse, so each listed error must come from ReadBody.
      ASSERT_TRUE(r.head_ok) << name << ": " << r.err.Message();
      if (c.want == nullptr) {
        EXPECT_FALSE(r.err) << name << ": " << r.err.Message();
        EXPECT_EQ(r.body, c.body) << name;
        EXPECT_EQ(r.reusable, c.reusable) << name;
      } else {
        // On an error case the body and reusability are not checked, since ReadBody returns no
        // body then.
        EXPECT_TRUE(r.err.Is(*c.want)) << name << ": " << r.err.Message();
      }
    }
  }
}

TEST(ResponseReaderTest, HeadsReadAsGoReadsThem) {
  struct Case {
    const char* name;
    std::string raw;
    const Error* want;  // nullptr: read
    int status;
    std::string reason;
    std::vector<Header> headers;
  } cases[] = {
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", nullptr, 200, "", {{"Content-Length", "0"}}},
      {"no reason phrase, a blank after the code", "HTTP/1.1 404 \r\n\r\n", nullptr, 404, "", {}},
      {"reason with blanks", "HTTP/1.1 503 Service  Unavailable\r\n\r\n", nullptr, 503, "Service  Unavailable", {}},
      {"blanks before the code", "HTTP/1.1   200 OK\r\n\r\n", nullptr, 200, "OK", {}},
      {"LF alone", "HTTP/1.1 200 OK\nA: 1\nB:2\n\n", nullptr, 200, "OK", {{"A", "1"}, {"B", "2"}}},
      {"mixed line ends", "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\n", nullptr, 200, "OK", {{"A", "1"}, {"B", "2"}}},
      {"values trimmed, case kept", "HTTP/1.1 200 OK\r\nx-Router: \t fr-1 \t\r\n\r\n", nullptr, 200, "OK",
       {{"x-Router", "fr-1"}}},
      {"continued line", "HTTP/1.1 200 OK\r\nA: one  \r\n  two\r\n\tthree\r\nB: 2\r\n\r\n", nullptr, 200, "OK",
       {{"A", "one two three"}, {"B", "2"}}},
      {"empty name passed over", "HTTP/1.1 200 OK\r\n: x\r\nA: 1\r\n\r\n", nullptr, 200, "OK", {{"A", "1"}}},
      {"another version", "HTTP/1.0 200 OK\r\n\r\n", nullptr, 200, "OK", {}},
      {"no status code", "HTTP/1.1\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"code run into the reason", "HTTP/1.1 200OK\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"letters for a code", "HTTP/1.1 2x0 OK\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"version of two digits", "HTTP/1.10 200 OK\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"line without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", &ErrMalformedResponse, 0, "", {}},
      {"control in a value", "HTTP/1.1 200 OK\r\nA: x\x01y\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"header block starting with a blank", "HTTP/1.1 200 OK\r\n A: 1\r\n\r\n", &ErrMalformedResponse, 0, "", {}},
      {"nothing at all", "", &ErrServerClosed, 0, "", {}},
      {"cut short in the status line", "HTTP/1.1 20", &ErrUnexpectedEOF, 0, "", {}},
      {"cut short in the headers", "HTTP/1.1 200 OK\r\nA: 1\r\n", &ErrUnexpectedEOF, 0, "", {}},
      {"head over its bound", "HTTP/1.1 200 OK\r\nA: " + std::string(100, 'a') + "\r\n\r\n", &ErrHeaderTooLarge, 0, "",
       {}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      Stream s{c.raw, piece, {}};
      // A head bound of 64 keeps the 100-byte header of "head over its bound" out of reach, while
      // the other cases fit.
      Read r = ReadOne(s, 64, false, 64);
      const std::string name = std::string(c.name) + (piece == 1 ? ", byte by byte" : "");
      if (c.want != nullptr) {
        EXPECT_FALSE(r.head_ok) << name;
        EXPECT_TRUE(r.err.Is(*c.want)) << name << ": " << r.err.Message();
        continue;
      }
      ASSERT_TRUE(r.head_ok) << name << ": " << r.err.Message();
      EXPECT_EQ(r.head.status, c.status) << name;
      EXPECT_EQ(r.head.reason, c.reason) << name;
      // ASSERT rather than EXPECT, so the loop below never indexes past either vector.
      ASSERT_EQ(r.head.headers.size(), c.headers.size()) << name;
      for (std::size_t i = 0; i < c.headers.size(); ++i) {
        EXPECT_EQ(r.head.headers[i].name, c.headers[i].name) << name;
        EXPECT_EQ(r.head.headers[i].value, c.headers[i].value) << name;
      }
    }
  }
}

// Bytes past one response are the next one's, whichever way it was framed.
TEST(ResponseReaderTest, KeepsWhatFollows) {
  // A 204 has no body, so it follows each framing without needing a length.
  const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string framed[] = {
      kOK + "Content-Length: 3\r\n\r\nabc",
      kOK + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200\nContent-Length: 3\n\nabc",
  };
  for (const std::string& first : framed) {
    Stream s{first + next, std::size_t{1} << 20, {}};
    std::string pending;
    // One reader and one pending buffer for both responses, so the second head must come from
    // bytes read past the first.
    ResponseReader reader(s.Reader(), pending);
    for (int status : {200, 204}) {
      Result<ResponseHead> head = reader.ReadHead(1024);
      ASSERT_TRUE(head.ok()) << first << ": " << head.error().Message();
      EXPECT_EQ(head->status, status);
      bool reusable = false;
      Result<std::string> body = reader.ReadBody(*head, false, 64, &reusable);
      ASSERT_TRUE(body.ok()) << first << ": " << body.error().Message();
      EXPECT_EQ(*body, status == 200 ? "abc" : "");
      // Both responses are HTTP/1.1 with a length, chunks or no body, so neither closes the
      // stream.
      EXPECT_TRUE(reusable);
    }
    // After both responses nothing is left over.
    EXPECT_EQ(pending, "");
  }
  // A HEAD answer's length announces a body that is not sent.
  Stream s{kOK + "Content-Length: 5\r\n\r\n" + next, std::size_t{1} << 20, {}};
  // As a HEAD answer, its Content-Length of 5 is ignored, so the next response stays whole in
  // pending.
  Read r = ReadOne(s, 64, true);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.left, next);
}

}  // namespace
}  // namespace korvex::httpclient
