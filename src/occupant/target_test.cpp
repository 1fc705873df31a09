/*
 * Tests supervisor validation, normalization, ProcessName and SocketID. A table of cases walks
 * each rule of ValidSupervisor with its boundaries. A pair of generators places the 4,096-byte
 * JSON limit between inputs of equal raw length, so only escaping decides the outcome.
 * Normalization is checked for sorting, deduplication and counting before deduplication.
 */
#include "occupant/target.h"

#include <gtest/gtest.h>

namespace korvex::occupant {
namespace {

// This yields "svc100", "svc101" and so on: all distinct, valid service names, and already sorted
// because the numbers have the same width.
std::vector<std::string> Many(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("svc" + std::to_string(100 + i));
  return out;
}

TEST(SupervisorTest, Validity) {
  // 247 letters plus the 8-byte ".service" hit the 255-byte unit limit exactly; the "a" prefix in
  // a later case makes 256.
  const std::string long_unit = std::string(247, 'a') + ".service";  // 255 bytes
  struct Case {
    const char* name;
    Supervisor s;
    bool valid;
  };
  const Case cases[] = {
      {"windows services", {"windows_service", "system", {"Dnscache", "Spooler"}}, true},
      {"systemd system", {"systemd_system", "system", {"a\\x2db@c.service"}}, true},
      {"systemd user", {"systemd_user", "user", {"app.service"}}, true},
      {"sixteen", {"windows_service", "system", Many(16)}, true},
      {"seventeen", {"windows_service", "system", Many(17)}, false},
      {"none", {"windows_service", "system", {}}, false},
      {"kind and scope mismatch", {"systemd_user", "system", {"app.service"}}, false},
      {"unknown kind", {"launchd", "system", {"x"}}, false},
      {"unsorted", {"windows_service", "system", {"b", "a"}}, false},
      {"repeated", {"windows_service", "system", {"a", "a"}}, false},
      {"byte order, not case order", {"windows_service", "system", {"B", "a"}}, true},
      {"empty name", {"windows_service", "system", {""}}, false},
      {"blank name", {"windows_service", "system", {" \xE3\x80\x80"}}, false},
      {"comma", {"windows_service", "system", {"a,b"}}, false},
      {"quote", {"windows_service", "system", {"a\"b"}}, false},
      {"slash", {"windows_service", "system", {"a/b"}}, false},
      {"C1 control", {"windows_service", "system", {"a\xC2\x85"}}, false},
      {"DEL", {"windows_service", "system", {"a\x7F"}}, false},
      {"invalid UTF-8", {"windows_service", "system", {"a\xFF"}}, false},
      {"257 bytes", {"windows_service", "system", {std::string(257, 'x')}}, false},
      {"unit of 255 bytes", {"systemd_system", "system", {long_unit}}, true},
      {"unit of 256 bytes", {"systemd_system", "system", {"a" + long_unit}}, false},
      {"unit beginning with @", {"systemd_system", "system", {"@x.service"}}, false},
      {"unit with two @", {"systemd_system", "system", {"a@b@c.service"}}, false},
      {"unit suffix only", {"systemd_system", "system", {".service"}}, false},
      {"unit of another type", {"systemd_system", "system", {"x.socket"}}, false},
      {"unit with a bad escape", {"systemd_system", "system", {"a\\x2.service"}}, false},
      {"unit with a space", {"systemd_system", "system", {"a b.service"}}, false},
  };
  // The case name goes into the failure message, so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(ValidSupervisor(c.s), c.valid) << c.name;
  EXPECT_FALSE(ValidSupervisor(std::nullopt));
}

// Both generators keep every identifier at 249 raw bytes; only the escaping in the JSON output
// moves the total across the limit.
TEST(SupervisorTest, JSONSizeCountsEscapes) {
  // Sixteen names of 249 bytes: 4,091 bytes of JSON as windows services,
  // 4,090 as systemd units. A U+2028 (3 bytes) is written as a 6-byte
  // escape and a backslash as two, so the same byte counts cross 4,096.
  auto windows = [](int separators) {
    Supervisor s{"windows_service", "system", {}};
    for (int i = 0; i < 16; ++i) {
      // A distinct first letter per index keeps the sixteen names strictly increasing whatever
      // follows it.
      std::string name(1, static_cast<char>('a' + i));
      // The 3-byte separator replaces 3 bytes of "xxx", so the raw length is unchanged while the
      // JSON grows by 3 per separator: 4,091, 4,094, 4,097.
      name += i < separators ? std::string("\xE2\x80\xA8") : std::string("xxx");
      s.Identifiers.push_back(name + std::string(249 - name.size(), 'x'));
    }
    return s;
  };
  auto systemd = [](int escapes) {
    Supervisor s{"systemd_system", "system", {}};
    for (int i = 0; i < 16; ++i) {
      std::string stem(1, static_cast<char>('a' + i));
      // The 4-byte escape is valid unit syntax; its backslash adds one JSON byte, so 4,090 plus 6
      // gives 4,096 and plus 7 gives 4,097.
      if (i < escapes) stem += "\\x2d";
      // 241 stem bytes plus ".service" make 249 in every case.
      stem += std::string(241 - stem.size(), 'y');
      s.Identifiers.push_back(stem + ".service");
    }
    return s;
  };
  EXPECT_TRUE(ValidSupervisor(windows(0)));
  EXPECT_TRUE(ValidSupervisor(windows(1)));   // 4,094
  EXPECT_FALSE(ValidSupervisor(windows(2)));  // 4,097
  EXPECT_TRUE(ValidSupervisor(systemd(6)));   // 4,096
  EXPECT_FALSE(ValidSupervisor(systemd(7)));  // 4,097
}

TEST(SupervisorTest, Normalize) {
  std::optional<Supervisor> s = NormalizeSupervisorIdentifiers("windows_service", "system", {"b", "a", "b"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Identifiers, (std::vector<std::string>{"a", "b"}));
  // Names are counted before duplicates are dropped.
  std::vector<std::string> seventeen = Many(16);
  // This duplicates the first name, making 17 entries, which fail even though 16 remain after
  // deduplication.
  seventeen.push_back("svc100");
  EXPECT_FALSE(NormalizeSupervisorIdentifiers("windows_service", "system", seventeen));
  EXPECT_FALSE(NormalizeSupervisorIdentifiers("windows_service", "system", {}));
  // Normalization does not repair names: a comma still makes the result nullopt.
  EXPECT_FALSE(NormalizeSupervisorIdentifiers("windows_service", "system", {"a,b"}));
}

TEST(TargetTest, ProcessNameAndSocketID) {
  EXPECT_EQ(ProcessName("C:\\Program Files\\x\\squatter.exe"), "squatter.exe");
  EXPECT_EQ(ProcessName("/usr/bin/python3"), "python3");
  EXPECT_EQ(ProcessName("C:/mixed\\dir/app.exe"), "app.exe");
  EXPECT_EQ(ProcessName("plain"), "plain");
  EXPECT_EQ(SocketID("127.0.0.1:19099", 42), "tcp4:127.0.0.1:19099:42");
}

}  // namespace
}  // namespace korvex::occupant
