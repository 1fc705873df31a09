/*
 * Table tests for Coordinator. A Harness fills every hook (Discover, Start, DesktopEligible,
 * AbsentStartOK and the channel's dial) with counting stubs, so each case checks the refusal's
 * code and message and also how many discoveries, starts and dials happened before the coordinator
 * stopped. Every dial fails, so a request that gets past the identity checks ends as
 * MODEL_DISCOVERY_FAILED with one dial. Establishment is driven through Fetch, the check of a
 * started router's state through FetchUsage, and the binding comparison through Revalidate.
 */
#include "trustedrouter/coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "routerapi/api_error.h"

namespace korvex::trustedrouter {
namespace {

constexpr const char* kBase = "http://127.0.0.1:19099";
constexpr const char* kDeployment = "velmorant-production";

// A result that agrees with the Harness coordinator on address, deployment, protocol "4" and PID
// 4242, with owner "cli"; each identity case edits one of these fields.
discovery::Result Running(const char* classification = discovery::kExternalCompatible) {
  discovery::Result r;
  r.Classification = classification;
  r.ListenAddr = kBase;
  r.Version = {"1.2.3", 4242, kDeployment, "4"};
  r.State.PID = 4242;
  r.State.ListenAddr = kBase;
  r.State.Owner = "cli";
  r.State.DeploymentID = kDeployment;
  r.State.ManagementProtocolVersion = "4";
  return r;
}

// Only the class and address are set, with no version or state, for classes that are refused or
// restarted before any identity check.
discovery::Result Classified(const char* classification) {
  discovery::Result r;
  r.Classification = classification;
  r.ListenAddr = kBase;
  return r;
}

// Applies one edit to a copy of a passing result, so a refusal can only come from that one field.
template <class F>
discovery::Result Changed(F change, discovery::Result r = Running()) {
  change(r);
  return r;
}

// The state is Running's, so the check after a start passes unless a test edits it; with a code,
// the start fails with that code, and the expected messages show the coordinator answers its own
// fixed text, not this one.
lifecycle::StartOutcome Started(std::optional<std::string> code = std::nullopt) {
  lifecycle::StartOutcome o;
  o.State = Running().State;
  if (code) o.Err = lifecycle::Error::New(*code, "whatever the manager said");
  return o;
}

// Counts every call the coordinator makes and fails the one dial, so a
// result that reaches the channel shows up as MODEL_DISCOVERY_FAILED with
// one dial.
struct Harness {
  // Handed out in call order; once used up, the last entry is repeated for every later call.
  std::vector<discovery::Result> discoveries;
  lifecycle::StartOutcome start = Started();
  // Left unset, the hook stays empty and the coordinator's defaults apply: not eligible, start
  // allowed.
  std::optional<bool> eligible;
  std::optional<bool> absentOK;
  int discovers = 0, starts = 0, dials = 0;
  std::string startedOwner;

  Coordinator Make() {
    Coordinator c;
    auto l = NormalizeListener("127.0.0.1:19099");
    c.Listener = *l;
    c.DeploymentID = kDeployment;
    c.ProtocolVersion = "4";
    // The i-th call gets entry i and later calls the last one; e.g. with {absent, running}, call 0
    // sees absent and call 1 running.
    c.Discover = [this](const ContextPtr&) {
      size_t i = static_cast<size_t>(discovers++);
      return discoveries.at(i < discoveries.size() ? i : discoveries.size() - 1);
    };
    c.Start = [this](const ContextPtr&, std::string_view owner) {
      ++starts;
      startedOwner = std::string(owner);
      return start;
    };
    // The flag's value is captured, not the Harness, so the hook does not change after Make.
    if (eligible) c.DesktopEligible = [v = *eligible] { return v; };
    if (absentOK) c.AbsentStartOK = [v = *absentOK] { return v; };
    // Counts and refuses every dial, so a request never reaches a network.
    c.Channel.DialContext = [this](const ContextPtr&, std::string_view, std::string_view) -> Result<std::unique_ptr<platform::Conn>> {
      ++dials;
      return Error::New("no network in this test");
    };
    return c;
  }
};

// For each case the expected triple is discoveries, starts, dials. A desktop owner without an
// eligible session is refused before any discovery (0, 0, 0). After a start, discovery runs again:
// "absent after start" makes two discoveries and still finds none. A ROUTER_DEGRADED start goes on
// to the dial, while the other start codes stop the call.
TEST(CoordinatorTest, Establish) {
  using R = discovery::Result;
  struct Case {
    std::string name;
    std::string owner;
    std::vector<R> discoveries;
    // Unset means the start succeeds.
    std::optional<std::string> startCode;  // the start's failure, if any
    std::optional<bool> eligible, absentOK;
    const char* code;
    const char* message;
    int discovers, starts, dials;
  } cases[] = {
      {"compatible router", "cli", {Running()}, {}, {}, {}, "MODEL_DISCOVERY_FAILED", "model catalog request failed", 1, 0, 1},
      {"desktop-owned router", "desktop", {Running(discovery::kDesktopOwned)}, {}, true, {}, "MODEL_DISCOVERY_FAILED",
       "model catalog request failed", 1, 0, 1},
      {"degraded with version", "cli", {Running(discovery::kDegraded)}, {}, {}, {}, "MODEL_DISCOVERY_FAILED",
       "model catalog request failed", 1, 0, 1},
      {"desktop without session", "desktop", {Running()}, {}, {}, {}, "INVALID_PARAMS",
       "desktop owner requires a verified desktop session", 0, 0, 0},
      {"desktop not eligible", "desktop", {Running()}, {}, false, {}, "INVALID_PARAMS",
       "desktop owner requires a verified desktop session", 0, 0, 0},
      {"absent, start forbidden", "cli", {Classified(discovery::kAbsent)}, {}, {}, false, "ROUTER_STATE_STALE",
       "router restart requires explicit lifecycle recovery", 1, 0, 0},
      {"absent, started", "cli", {Classified(discovery::kAbsent), Running()}, {}, {}, true, "MODEL_DISCOVERY_FAILED",
       "model catalog request failed", 2, 1, 1},
      {"absent, started degraded", "cli", {Classified(discovery::kAbsent), Running()}, "ROUTER_DEGRADED", {}, {},
       "MODEL_DISCOVERY_FAILED", "model catalog request failed", 2, 1, 1},
      {"absent, start failed", "cli", {Classified(discovery::kAbsent)}, "ROUTER_START_FAILED", {}, {},
       "ROUTER_START_FAILED", "router could not be safely started", 1, 1, 0},
      {"absent, start not ready", "cli", {Classified(discovery::kAbsent)}, "ROUTER_NOT_READY", {}, {},
       "ROUTER_NOT_READY", "router could not be safely started", 1, 1, 0},
      {"absent after start", "cli", {Classified(discovery::kAbsent)}, {}, {}, {}, "ROUTER_NOT_FOUND",
       "router was not found", 2, 1, 0},
      {"stale", "cli", {Classified(discovery::kStale)}, {}, {}, {}, "ROUTER_STATE_STALE", "router state is stale", 1, 0, 0},
      {"legacy", "cli", {Classified(discovery::kLegacyManaged)}, {}, {}, {}, "ROUTER_LEGACY_MANAGED",
       "legacy desktop router requires explicit migration", 1, 0, 0},
      {"foreign occupant", "cli", {Classified(discovery::kUnknownOccupant)}, {}, {}, {}, "PORT_OCCUPIED",
       "router port is occupied", 1, 0, 0},
      {"degraded without version", "cli", {Changed([](R& r) { r.Version = {}; }, Running(discovery::kDegraded))}, {}, {},
       {}, "MODEL_CATALOG_STALE", "trusted router identity changed", 1, 0, 0},
      {"state of another deployment", "cli", {Changed([](R& r) { r.State.DeploymentID = "other"; })}, {}, {}, {},
       "MODEL_CATALOG_STALE", "trusted router identity changed", 1, 0, 0},
      {"version of another protocol", "cli", {Changed([](R& r) { r.Version.ManagementProtocolVersion = "5"; })}, {},
       {}, {}, "MODEL_CATALOG_STALE", "trusted router identity changed", 1, 0, 0},
      {"listen address with a slash", "cli", {Changed([](R& r) { r.State.ListenAddr = std::string(kBase) + "/"; })},
       {}, {}, {}, "MODEL_CATALOG_STALE", "trusted router identity changed", 1, 0, 0},
      {"result address differs", "cli", {Changed([](R& r) { r.ListenAddr = "http://127.0.0.1:19098"; })}, {}, {}, {},
       "MODEL_CATALOG_STALE", "trusted router identity changed", 1, 0, 0},
      {"unknown owner", "cli", {Changed([](R& r) { r.State.Owner = "someone"; })}, {}, {}, {}, "MODEL_CATALOG_STALE",
       "trusted router identity changed", 1, 0, 0},
      {"no pid", "cli", {Changed([](R& r) { r.State.PID = 0; })}, {}, {}, {}, "MODEL_CATALOG_STALE",
       "trusted router identity changed", 1, 0, 0},
  };
  // A new Harness for each case, so every count starts at zero.
  for (const auto& c : cases) {
    Harness h;
    h.discoveries = c.discoveries;
    h.start = Started(c.startCode);
    h.eligible = c.eligible;
    h.absentOK = c.absentOK;
    Coordinator co = h.Make();
    // The key is one byte; its value plays no part in any expected outcome.
    auto got = co.Fetch(Background(), c.owner, SecretBytes("k", 1));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(routerapi::CodeOf(got.error()), c.code) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    EXPECT_EQ(h.discovers, c.discovers) << c.name;
    EXPECT_EQ(h.starts, c.starts) << c.name;
    EXPECT_EQ(h.dials, c.dials) << c.name;
    // The owner given to Fetch must be the one handed to Start.
    if (c.starts > 0) {
      EXPECT_EQ(h.startedOwner, c.owner) << c.name;
    }
  }
}

// After an absent router is started, the outcome's state is checked against this coordinator
// before discovery runs again: each edit gives MODEL_CATALOG_STALE with one discovery and no dial,
// even though the second queued result would pass.
TEST(CoordinatorTest, StartedStateMustMatch) {
  using S = state::RouterState;
  std::vector<std::function<void(S&)>> changes = {
      [](S& s) { s.PID = 0; },
      [](S& s) { s.Owner = ""; },
      [](S& s) { s.ListenAddr = "http://127.0.0.1:19099/"; },
      [](S& s) { s.DeploymentID = "dev"; },
      [](S& s) { s.ManagementProtocolVersion = "3"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Harness h;
    h.discoveries = {Classified(discovery::kAbsent), Running()};
    changes[i](h.start.State);
    Coordinator co = h.Make();
    // The period "7d" goes to FetchUsage; only the refusal matters here.
    auto got = co.FetchUsage(Background(), "cli", "7d", SecretBytes("k", 1));
    ASSERT_FALSE(got.ok()) << i;
    EXPECT_EQ(routerapi::CodeOf(got.error()), "MODEL_CATALOG_STALE") << i;
    EXPECT_EQ(h.discovers, 1) << i;
    EXPECT_EQ(h.dials, 0) << i;
  }
}

// Revalidate compares the given binding with binding() before doing anything else: a difference in
// any one of the four fields refuses without discovery or dial, while an equal binding goes on to
// establish and request.
TEST(CoordinatorTest, RevalidateRefusesAnotherBindingWithoutARequest) {
  Harness h;
  h.discoveries = {Running()};
  Coordinator co = h.Make();
  const Binding own = co.binding();
  // binding() joins the listener's two URLs with the deployment and protocol set in Make.
  EXPECT_EQ(own, (Binding{kBase, std::string(kBase) + "/v1", kDeployment, "4"}));
  // Four copies, each changed in exactly one field below.
  std::vector<Binding> others = {own, own, own, own};
  others[0].RouterBaseURL += "/";
  others[1].APIBaseURL = "http://127.0.0.1:19099/v2";
  others[2].DeploymentID = "other";
  others[3].ProtocolVersion = "5";
  for (const Binding& b : others) {
    auto got = co.Revalidate(Background(), "cli", SecretBytes("k", 1), b);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(routerapi::CodeOf(got.error()), "MODEL_CATALOG_STALE");
    EXPECT_EQ(got.error().Message(), "trusted router identity changed");
  }
  // Zero after all four refusals, which shows that none of them reached discovery.
  EXPECT_EQ(h.discovers, 0);
  EXPECT_EQ(h.dials, 0);
  // The same binding goes on to the router.
  auto same = co.Revalidate(Background(), "cli", SecretBytes("k", 1), own);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(routerapi::CodeOf(same.error()), "MODEL_DISCOVERY_FAILED");
  EXPECT_EQ(h.dials, 1);
}

}  // namespace
}  // namespace korvex::trustedrouter
