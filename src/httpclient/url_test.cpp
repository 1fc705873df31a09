/*
 * Table tests for ParseURL. They check how text is split into parts, what the accessors derive
 * from those parts, that escapes and user info are kept as written, and that a set of malformed
 * inputs is refused.
 */
#include "httpclient/url.h"

#include <gtest/gtest.h>

namespace korvex::httpclient {
namespace {

TEST(URLTest, ParsesParts) {
  // Each case gives the stored parts along with the expected Hostname, Port and RequestTarget
  // results.
  struct Case {
    std::string in, scheme, host, hostname, port, raw_path, target;
    bool has_query;
    std::string query;
  } cases[] = {
      {"http://127.0.0.1:19099", "http", "127.0.0.1:19099", "127.0.0.1", "19099", "", "/", false, ""},
      {"HTTP://127.0.0.1:19099/version", "http", "127.0.0.1:19099", "127.0.0.1", "19099", "/version", "/version",
       false, ""},
      {"http://[::1]:80/v1/usage?period=7d", "http", "[::1]:80", "::1", "80", "/v1/usage", "/v1/usage?period=7d",
       true, "period=7d"},
      {"http://h/v1/models?", "http", "h", "h", "", "/v1/models", "/v1/models?", true, ""},
      {"http://h:/a%2Fb", "http", "h:", "h", "", "/a%2Fb", "/a%2Fb", false, ""},
  };
  // ASSERT stops at the first input that fails to parse and reports that input with its error.
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->RequestTarget(), c.target) << c.in;
    EXPECT_EQ(u->has_query, c.has_query) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
  }
}

TEST(URLTest, KeepsUserInfoFragmentAndEscapes) {
  // "%6D" is decoded to 'm' only in path. raw_path and String() keep the escape as written.
  auto u = ParseURL("http://user:pw@127.0.0.1:1/v1/%6Dodels#frag");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_TRUE(u->has_user_info);
  EXPECT_EQ(u->user_info, "user:pw");
  EXPECT_EQ(u->host, "127.0.0.1:1");
  EXPECT_EQ(u->raw_path, "/v1/%6Dodels");
  EXPECT_EQ(u->path, "/v1/models");
  EXPECT_TRUE(u->has_fragment);
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "http://user:pw@127.0.0.1:1/v1/%6Dodels#frag");
}

TEST(URLTest, RefusesMalformed) {
  // The inputs fail for these reasons, in order: a space, a control byte, a non-digit port, a
  // missing "]", text after "]" without ":", a bad hex digit, a truncated escape, an empty scheme,
  // and a space in the host.
  for (const char* in : {"http://127.0.0.1:19099/a b", "http://h/\x01", "http://h:port/", "http://[::1/", "http://[::1]x/",
                         "http://h/%zz", "http://h/%4", "://h", "http://h o/"}) {
    EXPECT_FALSE(ParseURL(in).ok()) << in;
  }
}

}  // namespace
}  // namespace korvex::httpclient
