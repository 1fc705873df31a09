/*
 * Table-driven checks of the router URL rules and of SafeDisplayPath. Each case pairs an input
 * with its expected outcome, and each loop streams the input so a failure names it. The ApiURL
 * cases cover the canonical rewrites and both refusal messages. The ValidAPIValue cases feed raw
 * JSON member text. The display-path cases carry one expectation per platform family, chosen by
 * platform::kWindows.
 */
#include "agent/fragments/router_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/fragments/display_path.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

TEST(ApiURL, CanonicalFormsAndRefusals) {
  struct Case {
    std::string base;
    std::string want;  // the API URL, or the error text
    // Whether ApiURL must succeed. The want text is compared with the value when it succeeds and
    // with the error message when it fails.
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:19099", "http://127.0.0.1:19099/v1", true},
      {"http://127.0.0.1:19099/", "http://127.0.0.1:19099/v1", true},
      {"http://[::1]:8080", "http://[::1]:8080/v1", true},
      {"http://[::ffff:127.0.0.2]:1", "http://[::ffff:127.0.0.2]:1/v1", true},
      {"HTTP://127.0.0.1:1", "http://127.0.0.1:1/v1", true},  // the scheme is lower-cased
      {"http://127.9.9.9:99999", "http://127.9.9.9:99999/v1", true},  // port digits only
      {"http://127.0.0.1:1#", "http://127.0.0.1:1/v1", true},  // an empty fragment is dropped
      {"http://127.0.0.1:1?", "http://127.0.0.1:1/v1?", true},  // a bare "?" stays
      {"https://127.0.0.1:1", "invalid router URL", false},
      {"http://u@127.0.0.1:1", "invalid router URL", false},
      {"http://127.0.0.1:1?a=b", "invalid router URL", false},
      {"http://127.0.0.1:1#f", "invalid router URL", false},
      {"http://127.0.0.1:1/v1", "invalid router URL", false},
      {"http://", "invalid router URL", false},
      {"127.0.0.1:1", "invalid router URL", false},
      {"http://127.0.0.1:1 ", "invalid router URL", false},
      {"http://localhost:1", "router URL is not numeric loopback", false},
      {"http://127.0.0.1", "router URL is not numeric loopback", false},
      {"http://127.0.0.1:", "router URL is not numeric loopback", false},
      {"http://127.1:1", "router URL is not numeric loopback", false},
      {"http://127.0.0.01:1", "router URL is not numeric loopback", false},
      {"http://10.0.0.1:1", "router URL is not numeric loopback", false},
      {"http://[::2]:1", "router URL is not numeric loopback", false},
      {"http://[::127.0.0.1]:1", "router URL is not numeric loopback", false},
  };
  for (const Case& c : cases) {
    auto got = ApiURL(c.base);
    // ASSERT_EQ leaves the whole test on a mismatch, so the next line reads *got only when
    // got.ok() agrees with c.ok. Any later cases are then not run.
    ASSERT_EQ(got.ok(), c.ok) << c.base;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.base;
  }
}

TEST(ValidAPIValue, OnlyTheCanonicalAPIBaseURLText) {
  struct Case {
    std::string raw;
    bool valid;
  };
  // The inputs are raw JSON member text, with the quotes part of the input, so 5, null and an
  // array are refused as non-strings and "\/" escapes are decoded before comparing. Only the exact
  // canonical text passes. An upper-case scheme, a trailing slash, a missing port or a "?" after
  // "/v1" all fail, even where ApiURL would accept or rewrite such a base URL.
  const std::vector<Case> cases = {
      {R"("http://127.0.0.1:19099/v1")", true},
      {R"("http://[::1]:1/v1")", true},
      {R"("http:\/\/127.0.0.1:19099\/v1")", true},  // escapes decode first
      {R"("http://localhost:19099/v1")", false},
      {R"("http://127.0.0.1/v1")", false},
      {R"("http://127.0.0.1:19099/v1/")", false},
      {R"("https://127.0.0.1:19099/v1")", false},
      {R"("HTTP://127.0.0.1:19099/v1")", false},
      {R"("http://127.0.0.1:19099/x/v1")", false},
      {R"("http://127.0.0.1:19099")", false},
      {R"("http://127.0.0.1:19099/v1?")", false},
      {"5", false},
      {"null", false},
      {R"(["http://127.0.0.1:19099/v1"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAPIValue(c.raw), c.valid) << c.raw;
}

TEST(SafeDisplayPath, AbsoluteAndFreeOfControls) {
  struct Case {
    std::string path;
    bool windows;
    bool posix;
  };
  // Drive-letter and backslash UNC forms are absolute only on Windows, "/home/..." forms only on
  // POSIX, and "//server/share" on both. Tab, DEL and the C1 character noted below are refused on
  // both, while invalid byte sequences pass.
  const std::vector<Case> cases = {
      {"C:\\Users\\a\\.claude\\settings.json", true, false},
      {"c:/x", true, false},
      {"\\\\server\\share\\x", true, false},
      {"//server/share", true, true},
      {"/home/a/.claude/settings.json", false, true},
      {"/home/a/caf\xC3\xA9", false, true},
      {"/home/a/\xFF", false, true},  // undecodable bytes are not refused
      {"", false, false},
      {"relative\\dir", false, false},
      {"C:", false, false},
      {"C:x", false, false},
      {"\\x", false, false},
      {"C:\\a\tb", false, false},
      {"/a\tb", false, false},
      {"C:\\a\xC2\x85", false, false},  // U+0085
      {"/a\xC2\x85", false, false},
      {"/a\x7f", false, false},
  };
  for (const Case& c : cases) {
    // The ternary picks the column for the platform the test is built for, so each run checks only
    // one of the two expectations.
    EXPECT_EQ(SafeDisplayPath(c.path), platform::kWindows ? c.windows : c.posix) << c.path;
  }
}

}  // namespace
}  // namespace korvex::agent
