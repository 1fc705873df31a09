/*
 * Exercises the environment functions on a test variable: unset, set but empty, set to UTF-8,
 * case-insensitive lookup on Windows, and listing through Environ. It then checks that HomeDir
 * accepts only a non-empty home variable, restoring that variable afterwards.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include "platform/target.h"

namespace korvex::platform {
namespace {

TEST(EnvironmentTest, SetGetUnsetAndList) {
  const char* name = "KORVEX_ENV_TEST_VAR";
  // Unsetting first removes any leftover value, and it must succeed even when the variable is not
  // set.
  ASSERT_FALSE(UnsetEnv(name));
  EXPECT_FALSE(GetEnv(name).has_value());
  EXPECT_EQ(GetEnvOr(name, "fb"), "fb");
  ASSERT_FALSE(SetEnv(name, ""));
  ASSERT_TRUE(GetEnv(name).has_value());  // set but empty
  EXPECT_EQ(*GetEnv(name), "");
  ASSERT_FALSE(SetEnv(name, "v\xc3\xa9"));
  EXPECT_EQ(GetEnv(name).value_or(""), "v\xc3\xa9");
  if (kWindows) {
    EXPECT_EQ(GetEnv("korvex_env_test_var").value_or(""), "v\xc3\xa9");
  }
  bool listed = false;
  for (const std::string& e : Environ()) listed |= e == std::string(name) + "=v\xc3\xa9";
  EXPECT_TRUE(listed);
  ASSERT_FALSE(UnsetEnv(name));
  EXPECT_FALSE(GetEnv(name).has_value());
  // An empty name is refused, so SetEnv returns an error.
  EXPECT_TRUE(SetEnv("", "x"));
}

TEST(EnvironmentTest, HomeDirNeedsANonEmptyVariable) {
  const char* var = kWindows ? "USERPROFILE" : "HOME";
  std::optional<std::string> saved = GetEnv(var);
  ASSERT_FALSE(SetEnv(var, "/h"));
  EXPECT_EQ(HomeDir().value_or(""), "/h");
  ASSERT_FALSE(SetEnv(var, ""));
  EXPECT_FALSE(HomeDir().ok());
  ASSERT_FALSE(UnsetEnv(var));
  EXPECT_FALSE(HomeDir().ok());
  // The home variable is put back only if it was set before the test; otherwise it is left unset.
  if (saved) {
    ASSERT_FALSE(SetEnv(var, *saved));
  }
}

}  // namespace
}  // namespace korvex::platform
