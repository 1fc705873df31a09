/*
 * Checks both filters on hand-built environments. The command-line filter drops only names that
 * fold to KORVEX_BACKEND, including one with no "=". The desktop filter drops every name that
 * starts with KORVEX_, in any letter case.
 */
#include "lifecycle/child_env.h"

#include <gtest/gtest.h>

namespace korvex::lifecycle {
namespace {

TEST(ChildEnvTest, CommandLineChildLosesOnlyTheBackendVariable) {
  const std::vector<std::string> env = {
      "PATH=/bin",           "KORVEX_BACKEND=x",         "korvex_backend=y",     "Korvex_Backend",
      "\xE2\x84\xAAORVEX_BACKEND=kelvin",                "KORVEX_BACKENDS=1",    "KORVEX_ROUTER_LOG_PATH=/l",
      "KORVEX_EXTRA=1",      "=C:=C:\\x",                "",                     "X==KORVEX_BACKEND",
  };
  // KORVEX_BACKENDS and X==KORVEX_BACKEND survive because only the text before the first "=" is
  // the name. The empty entry and the drive entry keep their places.
  EXPECT_EQ(ChildEnv(env), (std::vector<std::string>{"PATH=/bin", "KORVEX_BACKENDS=1", "KORVEX_ROUTER_LOG_PATH=/l",
                                                     "KORVEX_EXTRA=1", "=C:=C:\\x", "", "X==KORVEX_BACKEND"}));
}

TEST(ChildEnvTest, DesktopChildLosesEveryKorvexVariable) {
  const std::vector<std::string> env = {
      "PATH=/bin", "KORVEX_BACKEND=x", "korvex_router_state_dir=/s", "KORVEX_ROUTER_LOG_PATH=/l", "KORVEX_=1",
      "KORVEX=1",  "XKORVEX_A=1",      "=C:=C:\\x",                  "TEST_ROUTER_RECORD=/r",
  };
  // KORVEX=1 lacks the underscore and XKORVEX_A=1 does not start with the prefix, so both stay.
  EXPECT_EQ(DesktopChildEnv(env),
            (std::vector<std::string>{"PATH=/bin", "KORVEX=1", "XKORVEX_A=1", "=C:=C:\\x", "TEST_ROUTER_RECORD=/r"}));
}

}  // namespace
}  // namespace korvex::lifecycle
