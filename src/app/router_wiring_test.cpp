#include "app/router_wiring.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "process/process.h"

namespace korvex::app {
namespace {

process::Identity Self() {
  Result<process::Identity> id = process::Inspect(platform::CurrentProcessId());
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : process::Identity{};
}

TEST(DesktopEligible, OnlyASessionWithAGenuineParent) {
  const process::Identity self = Self();
  process::Identity restarted = self;
  restarted.StartedAt = "2000-01-01T00:00:00Z";
  process::Identity elsewhere = self;
  elsewhere.Executable += "-other";
  process::Identity partial = self;
  partial.StartedAt.clear();
  struct Case {
    const char* name;
    std::string session;
    process::Identity parent;
    bool want;
  };
  const Case cases[] = {
      {"genuine parent", "s1", self, true},
      {"no session", "", self, false},
      {"incomplete parent", "s1", partial, false},
      {"parent started at another instant", "s1", restarted, false},
      {"parent runs another executable", "s1", elsewhere, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.DesktopSession = c.session;
    config.ParentIdentity = c.parent;
    EXPECT_EQ(desktopEligible(config), c.want) << c.name;
  }
}

TEST(NewCoordinator, CarriesTheBuildTheListenerAndTheTwoPermissions) {
  Config config;
  config.DesktopSession = "s1";
  config.ParentIdentity = Self();
  config.ManagerIdentity = Self();
  config.Paths.DesktopDataDir = "d";
  auto listener = trustedrouter::NormalizeListener("127.0.0.1:019099");
  ASSERT_TRUE(listener.ok());
  RouterWiring wiring = NewRouterWiring(config, *listener);
  auto c = NewCoordinator(config, *listener, true, wiring);
  EXPECT_EQ(c->Listener.Authority, "127.0.0.1:19099");
  EXPECT_EQ(c->Listener.RouterBaseURL, "http://127.0.0.1:19099");
  EXPECT_EQ(c->DeploymentID, "velmorant-production");
  EXPECT_EQ(c->ProtocolVersion, "4");
  EXPECT_TRUE(c->Channel.Simplify);
  ASSERT_TRUE(c->Discover && c->Start && c->DesktopEligible && c->AbsentStartOK);
  EXPECT_TRUE(c->DesktopEligible());
  EXPECT_EQ(c->AbsentStartOK(), wiring.router->absentStartOK());
}

}  // namespace
}  // namespace korvex::app
