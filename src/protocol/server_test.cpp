/*
 * Tests Server through HandleLine and Serve, using StringReader and StringWriter as the streams.
 * EchoServer's manager.info returns the raw parameters it received as {"text": ...}. The tests
 * check envelope and dispatch answers, that Serve gives line for line what HandleLine gives, and
 * the deadline table. They also cover timeout versus cancellation, bounding of error details,
 * invalid results, the over-long line, read and write failures, and strict parameter decoding.
 */
#include "protocol/server.h"

#include <gtest/gtest.h>

#include <cmath>

#include "protocol/line_reader.h"
#include "protocol/test_io.h"

namespace korvex::protocol {
namespace {

using namespace std::chrono_literals;
using testing::StringReader;
using testing::StringWriter;

// Encodes as {"text":...}, so a test can read back exactly the parameter text a handler received.
struct Echo {
  std::string text;
  static json::Fields JsonFields() { return {json::Field<&Echo::text>("text")}; }
};

// A server whose "manager.info" answers the parameters it received.
Server EchoServer() {
  return NewServer({{"manager.info", [](const ContextPtr&, std::string_view params) {
                       return Reply::Ok(Echo{std::string(params)});
                     }}});
}

TEST(ServerTest, EnvelopeAndDispatchAnswers) {
  Server server = EchoServer();
  // test.nodeadline has a handler but no deadline entry. test.zerodeadline has the same handler
  // and a zero deadline, and both are refused the same way.
  server.Handlers["test.nodeadline"] = [](const ContextPtr&, std::string_view) { return Reply::Raw("1"); };
  server.Handlers["test.zerodeadline"] = server.Handlers["test.nodeadline"];
  server.Deadlines["test.zerodeadline"] = 0s;
  const std::string malformed = R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"malformed request"}})";
  struct Case {
    std::string line, want;
  };
  // The malformed lines are: empty, blank, a numeric id, an unknown member, a trailing value and a
  // non-object. A null document or an empty id lacks id or method. Method names match exactly, so
  // Manager.Info is unknown.
  const Case cases[] = {
      {"", malformed},
      {"   ", malformed},
      {R"({"id":1,"method":"manager.info"})", malformed},
      {R"({"id":"a","method":"manager.info","x":1})", malformed},
      {R"({"id":"a","method":"manager.info"} {"id":"b"})", malformed},
      {R"(["manager.info"])", malformed},
      {"null", R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"id and method are required"}})"},
      {R"({"id":"","method":"manager.info"})",
       R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"id and method are required"}})"},
      {R"({"id":"a","method":"Manager.Info"})", R"({"id":"a","error":{"code":"UNKNOWN_METHOD","message":"unknown method"}})"},
      {R"({"id":"a","method":"router.start"})",
       R"({"id":"a","error":{"code":"INVALID_REQUEST","message":"method is unavailable"}})"},
      {R"({"id":"a","method":"test.nodeadline"})",
       R"({"id":"a","error":{"code":"INVALID_REQUEST","message":"method deadline is unavailable"}})"},
      {R"({"id":"a","method":"test.zerodeadline"})",
       R"({"id":"a","error":{"code":"INVALID_REQUEST","message":"method deadline is unavailable"}})"},
      // Absent and null parameters reach the handler as {}; others unchanged.
      {R"({"id":"k","method":"manager.info"})", R"({"id":"k","result":{"text":"{}"}})"},
      {R"({"ID":"k","Method":"manager.info","PARAMS":null})", R"({"id":"k","result":{"text":"{}"}})"},
      {R"({"id":"k","method":"manager.info","params": [1, 2] })", R"({"id":"k","result":{"text":"[1, 2]"}})"},
      {R"({"id":"a","id":"b","method":"manager.info"})", R"({"id":"b","result":{"text":"{}"}})"},
      // The id is echoed unescaped, the result HTML-safe.
      {R"({"id":"<&>\u2028","method":"manager.info","params":"<&>"})",
       R"({"id":"<&>\u2028","result":{"text":"\"\u003c\u0026\u003e\""}})"},
      {R"({"id":"<&>","method":"manager.info"})", R"({"id":"<&>","result":{"text":"{}"}})"},
      {R"({"id":"a\"b\\c\u0001\u007f","method":"manager.info"})",
       "{\"id\":\"a\\\"b\\\\c\\u0001\x7f\",\"result\":{\"text\":\"{}\"}}"},
      // An invalid byte in the id was already decoded to U+FFFD.
      {"{\"id\":\"\xff\",\"method\":\"manager.info\"}", "{\"id\":\"\xef\xbf\xbd\",\"result\":{\"text\":\"{}\"}}"},
      {"{\"x\":" + std::string(10001, '[') + std::string(10001, ']') + "}", malformed},
  };
  // Each expected line gets the line feed the server appends.
  for (const Case& c : cases) {
    EXPECT_EQ(server.HandleLine(Background(), c.line), c.want + "\n") << c.line;
  }
}

TEST(ServerTest, ServeAnswersChangingMethodsAsSingleLines) {
  // A session switching between methods gets, line for line, what each line
  // gets on its own.
  Server server = EchoServer();
  // One shared text, returned for every router.status call, must come back exactly as written.
  auto shared = std::make_shared<const std::string>(R"({"shared":true})");
  server.Handlers["router.status"] = [shared](const ContextPtr&, std::string_view) { return Reply::Shared(shared); };
  server.Handlers["test.nodeadline"] = [](const ContextPtr&, std::string_view) { return Reply::Raw("1"); };
  // Methods alternate and repeat, so the Route cache is both reused and replaced. The list
  // includes unknown and unavailable methods, and a null line that fails before reaching the
  // cache.
  const std::string lines[] = {
      R"({"id":"1","method":"manager.info"})",      R"({"id":"2","method":"router.status"})",
      R"({"id":"3","method":"router.status"})",     R"({"id":"4","method":"router.start"})",
      R"({"id":"5","method":"manager.info"})",      R"({"id":"6","method":"test.nodeadline"})",
      R"({"id":"7","method":"Manager.Info"})",      R"({"id":"8","method":"manager.info","params":[1]})",
      R"({"id":"9","method":"router.status"})",     "null",
      R"({"id":"10","method":"manager.info"})",
  };
  std::string input, want;
  for (const std::string& line : lines) {
    input += line + "\n";
    // The expected output is each line handled alone, with a fresh Route every time.
    want += server.HandleLine(Background(), line);
  }
  EXPECT_NE(want.find(R"({"id":"3","result":{"shared":true}})"), std::string::npos);
  // Reads of 7 bytes split most request lines across several reads.
  StringReader in(input, 7);
  StringWriter out;
  // Serve returns no error at the end of input.
  EXPECT_FALSE(server.Serve(Background(), in, out));
  EXPECT_EQ(out.text, want);
}

TEST(ServerTest, DeadlineTableHasNineteenMethods) {
  DeadlineTable d = Deadlines();
  // The count matches the 19 methods; a few deadlines are spot-checked.
  EXPECT_EQ(d.size(), 19u);
  EXPECT_EQ(d.at("manager.info"), 1s);
  EXPECT_EQ(d.at("router.migrate_legacy"), 27s);
  EXPECT_EQ(d.at("apikey.usage"), 60s);
  EXPECT_EQ(d.at("agent.cleanup.write"), 30s);
}

TEST(ServerTest, LateResultBecomesTimeoutButCancellationDoesNot) {
  Server server = EchoServer();
  // The handler waits on its context with a 10 s bound, so it returns late against a 20 ms
  // deadline.
  server.Deadlines["manager.info"] = 20ms;
  bool encoded = false;
  server.Handlers["manager.info"] = [&](const ContextPtr& ctx, std::string_view) {
    ctx->WaitDone(Clock::now() + 10s);
    return Reply::WithEncoder([&]() -> Result<std::string> {
      encoded = true;
      return std::string("1");
    });
  };
  EXPECT_EQ(server.HandleLine(Background(), R"({"id":"t","method":"manager.info"})"),
            R"({"id":"t","error":{"code":"OPERATION_TIMEOUT","message":"operation timed out"}})"
            "\n");
  // The timeout answer is written without running the late reply's encoder.
  EXPECT_FALSE(encoded);

  // The serving context cancelled first: the handler's own answer stands.
  auto [parent, cancel] = WithCancel(Background());
  // The parent is cancelled before the call but the request's deadline has not passed, so the
  // reply 1 is written.
  cancel();
  EXPECT_EQ(server.HandleLine(parent, R"({"id":"c","method":"manager.info"})"), R"({"id":"c","result":1})"
                                                                                 "\n");
}

TEST(ServerTest, ErrorsAndInvalidResults) {
  Server server = EchoServer();
  // Each parameter text spoils either the details or the result. Any other text, such as {},
  // returns valid details with an empty path.
  server.Handlers["manager.info"] = [](const ContextPtr&, std::string_view params) -> Reply {
    // NaN has no JSON form, so encoding fails and the answer becomes an invalid result.
    if (params == R"({"nan":1})") return Reply::Ok(std::nan(""));
    Error e{kModelConfigInvalid, "model config is invalid", ErrorDetails{"", "bad_rule_1"}};
    if (params == R"({"slash":1})") e.details->path = "no/slash";
    if (params == R"({"upper":1})") e.details->rule = "Bad";
    if (params == R"({"hyphen":1})") e.details->rule = "bad-rule";
    if (params == R"({"code":1})") e.code = "ROUTER_NOT_FOUND";
    // A 1,025-byte path, one byte over the 1,024 allowed.
    if (params == R"({"long":1})") e.details->path = "/" + std::string(1024, 'p');
    return e;
  };
  auto line = [&](std::string params) {
    return server.HandleLine(Background(), R"({"id":"e","method":"manager.info","params":)" + params + "}");
  };
  EXPECT_EQ(line(R"({"nan":1})"),
            R"({"id":"e","error":{"code":"INVALID_REQUEST","message":"operation returned an invalid result"}})"
            "\n");
  const std::string kept =
      R"({"id":"e","error":{"code":"MODEL_CONFIG_INVALID","message":"model config is invalid","details":{"path":"","rule":"bad_rule_1"}}})"
      "\n";
  const std::string dropped =
      R"({"id":"e","error":{"code":"MODEL_CONFIG_INVALID","message":"model config is invalid"}})"
      "\n";
  // An empty path and the rule bad_rule_1 pass the bounds, so the details are kept.
  EXPECT_EQ(line("{}"), kept);
  // A path without a leading slash, an uppercase rule, a hyphen in the rule and an over-long path
  // each drop the details but keep the code and message.
  EXPECT_EQ(line(R"({"slash":1})"), dropped);
  EXPECT_EQ(line(R"({"upper":1})"), dropped);
  EXPECT_EQ(line(R"({"hyphen":1})"), dropped);
  EXPECT_EQ(line(R"({"long":1})"), dropped);
  // Details are dropped for codes other than INVALID_PARAMS and MODEL_CONFIG_INVALID even when
  // well formed; the handler's code is written as given.
  EXPECT_EQ(line(R"({"code":1})"),
            R"({"id":"e","error":{"code":"ROUTER_NOT_FOUND","message":"model config is invalid"}})"
            "\n");
}

TEST(ServerTest, ServeWritesOneResponsePerLineAndStopsAfterOverLongLine) {
  Server server = EchoServer();
  std::string input = R"({"id":"1","method":"manager.info"})"
                      "\n";
  // Exactly at the limit (padded with blanks) is served.
  std::string padded = R"({"id":"2","method":"manager.info"})";
  // Blank padding after the object keeps it a valid request exactly kMaxLineBytes long.
  padded.resize(kMaxLineBytes, ' ');
  input += padded + "\n";
  // One byte over the limit; the request after it is never read or answered.
  input += std::string(kMaxLineBytes + 1, ' ') + "\n" + R"({"id":"3","method":"manager.info"})" + "\n";
  StringReader in(input, 100000);
  StringWriter out;
  EXPECT_FALSE(server.Serve(Background(), in, out));
  // Two answers and the over-long error, each written with a single Write.
  EXPECT_EQ(out.writes, 3);
  EXPECT_EQ(out.text, R"({"id":"1","result":{"text":"{}"}})"
                      "\n"
                      R"({"id":"2","result":{"text":"{}"}})"
                      "\n"
                      R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"request exceeds size limit"}})"
                      "\n");
}

TEST(ServerTest, ServeWrapsReadAndWriteFailures) {
  Server server = EchoServer();
  StringReader in("{\"id\":\"1\",\"method\":\"manager.info\"}\n");
  StringWriter out;
  // The writer fails its first write, and its cause appears after the wrap prefix.
  out.fail = true;
  korvex::Error err = server.Serve(Background(), in, out);
  EXPECT_EQ(err.Message(), "write protocol response: broken pipe");

  // A reader whose every Read fails with the same cause.
  class FailingReader : public platform::Reader {
   public:
    Result<std::size_t> Read(char*, std::size_t) override { return cause; }
    korvex::Error cause = korvex::Error::New("boom");
  } bad;
  StringWriter sink;
  err = server.Serve(Background(), bad, sink);
  EXPECT_EQ(err.Message(), "read protocol request: boom");
  // Wrapping keeps the cause, so Is still finds it.
  EXPECT_TRUE(err.Is(bad.cause));
  // Nothing is written when the first read fails.
  EXPECT_TRUE(sink.text.empty());

  StringReader empty("");
  // Empty input ends serving at once, writing nothing and returning no error.
  EXPECT_FALSE(server.Serve(Background(), empty, sink));
  EXPECT_TRUE(sink.text.empty());
}

struct Inner {
  std::int64_t n = 0;
  static json::Fields JsonFields() { return {json::Field<&Inner::n>("n")}; }
};
// Covers a string, an optional integer and bool, and a nested record for the strict decoding
// cases.
struct Params {
  std::string owner;
  std::optional<std::int64_t> limit;
  std::optional<bool> flag;
  Inner inner;
  static json::Fields JsonFields() {
    return {json::Field<&Params::owner>("owner"), json::Field<&Params::limit>("limit"),
            json::Field<&Params::flag>("flag"), json::Field<&Params::inner>("inner")};
  }
};

TEST(DecodeParamsTest, StrictDecoding) {
  struct Case {
    std::string raw;
    bool ok;
  };
  // Keys that differ only in case are not duplicates. Exact duplicates at any depth, unknown
  // members, strings, fractions, exponents, 2^63 (one above the int64 maximum), wrong shapes and
  // trailing content are all refused.
  const Case cases[] = {
      {"{}", true},
      {R"({"owner":"cli","limit":-0,"flag":null,"inner":{"n":5}})", true},
      {R"({"owner":"cli","OWNER":"desktop"})", true},
      {R"({"owner":"cli","owner":"cli"})", false},
      {R"({"inner":{"n":1,"n":2}})", false},
      {R"({"x":[{"a":1,"a":2}]})", false},
      {R"({"extra":1})", false},
      {R"({"inner":{"m":1}})", false},
      {R"({"limit":"5"})", false},
      {R"({"limit":1.0})", false},
      {R"({"limit":1e2})", false},
      {R"({"limit":9223372036854775808})", false},
      {R"({"inner":[1]})", false},
      {R"({"inner":3})", false},
      {R"({} {})", false},
      {R"({}x)", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    Params p;
    std::optional<Error> err = DecodeParams(c.raw, p);
    EXPECT_EQ(!err.has_value(), c.ok) << c.raw;
    if (err) {
      EXPECT_EQ(err->code, kInvalidParams);
      EXPECT_EQ(err->message, "invalid method parameters");
    }
  }
  Params p;
  // OWNER matches owner regardless of case and, coming last, wins; -0 decodes as 0.
  ASSERT_FALSE(DecodeParams(R"({"owner":"cli","OWNER":"desktop","limit":-0})", p));
  EXPECT_EQ(p.owner, "desktop");
  EXPECT_EQ(p.limit, 0);
  EmptyParams none;
  // {} skips decoding for EmptyParams, and any member is refused since EmptyParams has none.
  EXPECT_FALSE(DecodeParams("{}", none));
  EXPECT_TRUE(DecodeParams(R"({"a":1})", none));
}

}  // namespace
}  // namespace korvex::protocol
