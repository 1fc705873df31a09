/*
 * Table tests for NormalizeListener. Accepted inputs are paired with their canonical Authority,
 * and both URLs are checked as derived from it. Refused inputs are paired with the one message
 * expected, which shows the check that catches each input first: the split, then the host, then
 * the port.
 */
#include "trustedrouter/listener.h"

#include <gtest/gtest.h>

namespace korvex::trustedrouter {
namespace {

constexpr const char* kHostPort = "listen must be a numeric loopback host:port";
constexpr const char* kAddress = "listen must use a numeric 127/8 or ::1 address";
constexpr const char* kPort = "listen port must be between 1 and 65535";

// Other spellings of loopback collapse to one text: the three IPv6 forms all give "[::1]", and
// leading port zeros are dropped.
TEST(NormalizeListenerTest, Accepts) {
  struct Case {
    const char* in;
    const char* authority;
  } cases[] = {
      {"127.0.0.1:19099", "127.0.0.1:19099"},
      {"[::1]:19099", "[::1]:19099"},
      {"[0:0:0:0:0:0:0:1]:19099", "[::1]:19099"},
      {"[0000::0001]:80", "[::1]:80"},
      {"[::0.0.0.1]:80", "[::1]:80"},
      {"127.255.3.4:1", "127.255.3.4:1"},
      {"127.0.0.1:0019099", "127.0.0.1:19099"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[127.0.0.1]:8080", "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    auto l = NormalizeListener(c.in);
    ASSERT_TRUE(l.ok()) << c.in << ": " << l.error().Message();
    EXPECT_EQ(l->Authority, c.authority) << c.in;
    EXPECT_EQ(l->RouterBaseURL, std::string("http://") + c.authority) << c.in;
    EXPECT_EQ(l->APIBaseURL, std::string("http://") + c.authority + "/v1") << c.in;
  }
}

TEST(NormalizeListenerTest, Refuses) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"127.0.0.1", kHostPort},
      {"127.0.0.1:", kHostPort},
      {":19099", kHostPort},
      {"", kHostPort},
      {"::1:19099", kHostPort},
      {"[::1]", kHostPort},
      {"localhost:19099", kAddress},
      {"0.0.0.0:19099", kAddress},
      {"10.0.0.1:19099", kAddress},
      {"127.0.0.01:19099", kAddress},
      {"127.1:19099", kAddress},
      {"[::ffff:127.0.0.1]:19099", kAddress},
      {"[::1%lo]:19099", kAddress},
      {"[::2]:19099", kAddress},
      {"[::]:19099", kAddress},
      {"[1::1::1]:19099", kAddress},
      {"0.0.0.0:0", kAddress},
      {"127.0.0.1:0", kPort},
      {"127.0.0.1:65536", kPort},
      {"127.0.0.1:99999999999999999999", kPort},
      {"127.0.0.1:+80", kPort},
      {"127.0.0.1:8o", kPort},
      {"[::1]:0", kPort},
  };
  for (const auto& c : cases) {
    auto l = NormalizeListener(c.in);
    ASSERT_FALSE(l.ok()) << c.in;
    EXPECT_EQ(l.error().Message(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace korvex::trustedrouter
