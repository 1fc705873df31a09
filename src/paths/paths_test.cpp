/*
 * Tests Resolve against a controlled environment. The fixture records and unsets every variable
 * that can affect the result, and restores them after each test. Individual tests set only what
 * they exercise. The environment helpers return an Error that is false on success, hence
 * ASSERT_FALSE and EXPECT_FALSE.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/path.h"
#include "platform/environment.h"
#include "platform/target.h"

namespace korvex::paths {
namespace {

namespace p = path::native;

// Any variable missing from this list could leak from the host environment into the expected
// paths.
const char* const kVars[] = {"HOME", "USERPROFILE", "APPDATA", "XDG_DATA_HOME", "KORVEX_ROUTER_STATE_DIR",
                             "KORVEX_ROUTER_LOG_PATH", "KORVEX_ROUTER_DESKTOP_DATA_DIR"};
const char* HomeVar() { return platform::kWindows ? "USERPROFILE" : "HOME"; }
std::string Home() { return platform::kWindows ? "C:\\Users\\u" : "/home/u"; }

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // Unset variables are stored as nullopt so TearDown can unset them again instead of setting
      // them to empty.
      saved_.emplace_back(v, platform::GetEnv(v));
      ASSERT_FALSE(platform::UnsetEnv(v));
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        EXPECT_FALSE(platform::SetEnv(name, *value));
      } else {
        EXPECT_FALSE(platform::UnsetEnv(name));
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PathsTest, DefaultsUnderHome) {
  ASSERT_FALSE(platform::SetEnv(HomeVar(), Home()));
  Result<Paths> r = Resolve();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // With APPDATA and XDG_DATA_HOME unset, the user data directory falls back to these locations
  // under home.
  std::string data = platform::kWindows ? p::Join({Home(), "AppData", "Roaming", kDesktopAppDirName})
                                        : p::Join({Home(), ".local", "share", kDesktopAppDirName});
  EXPECT_EQ(r->CLIStateDir, p::Join({Home(), ".korvex-router"}));
  EXPECT_EQ(r->CLIStateFile, p::Join({Home(), ".korvex-router", "setup-state.json"}));
  EXPECT_EQ(r->CLILogFile, p::Join({Home(), ".korvex-router", "korvex-router.log"}));
  EXPECT_EQ(r->DesktopDataDir, data);
  EXPECT_EQ(r->DesktopStateFile, p::Join({data, "desktop-state.json"}));
  EXPECT_EQ(r->DesktopLogFile, p::Join({data, "korvex-router.log"}));
  EXPECT_EQ(r->DesktopLockFile, p::Join({data, "desktop-owner.lock"}));
}

TEST_F(PathsTest, VariablesAreUsedUnchangedAndDerivedFilesCleaned) {
  ASSERT_FALSE(platform::SetEnv(HomeVar(), Home()));
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_STATE_DIR", "rel/./state/"));
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_DESKTOP_DATA_DIR", "d//x"));
  // The base variable is set only to show that the explicit desktop override wins over it.
  ASSERT_FALSE(platform::SetEnv(platform::kWindows ? "APPDATA" : "XDG_DATA_HOME", "ignored"));
  Result<Paths> r = Resolve();
  ASSERT_TRUE(r.ok());
  // The override is returned unchanged, while the paths derived from it pass through Join and come
  // out as "rel/state".
  EXPECT_EQ(r->CLIStateDir, "rel/./state/");
  // The log path follows the state directory when not given itself.
  EXPECT_EQ(r->CLILogFile, p::Join({"rel", "state", "korvex-router.log"}));
  EXPECT_EQ(r->CLIStateFile, p::Join({"rel", "state", "setup-state.json"}));
  EXPECT_EQ(r->DesktopDataDir, "d//x");
  // The doubled separator of "d//x" is collapsed only in the derived file path.
  EXPECT_EQ(r->DesktopLockFile, p::Join({"d", "x", "desktop-owner.lock"}));

  // A second Resolve in the same test checks that an explicit log path no longer follows the state
  // directory.
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_LOG_PATH", "/l/og"));
  r = Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->CLILogFile, "/l/og");
}

TEST_F(PathsTest, UserDataVariableDecidesTheDesktopDefault) {
  ASSERT_FALSE(platform::SetEnv(HomeVar(), Home()));
  std::string base = platform::kWindows ? "D:\\Roam" : "/data";
  ASSERT_FALSE(platform::SetEnv(platform::kWindows ? "APPDATA" : "XDG_DATA_HOME", base));
  Result<Paths> r = Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->DesktopDataDir, p::Join({base, kDesktopAppDirName}));
}

// SetUp left both home variables unset.
TEST_F(PathsTest, NoHomeFailsEvenWithEveryVariableSet) {
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_STATE_DIR", "s"));
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_LOG_PATH", "l"));
  ASSERT_FALSE(platform::SetEnv("KORVEX_ROUTER_DESKTOP_DATA_DIR", "d"));
  Result<Paths> r = Resolve();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests only for the prefix.
  EXPECT_EQ(r.error().Message().rfind("resolve user home: ", 0), 0u) << r.error().Message();
  // An empty home variable counts as no home.
  ASSERT_FALSE(platform::SetEnv(HomeVar(), ""));
  EXPECT_FALSE(Resolve().ok());
}

}  // namespace
}  // namespace korvex::paths
