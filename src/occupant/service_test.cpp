/*
 * Drives Service through a scripted World in which each field sets what one dependency returns,
 * and a successful signal sets killed so Inspect, Validate and InspectPIDOwner switch to their
 * after-kill answers. The tests cover Classify's rule order, the discovery gate, the token's
 * single use and lifetime, every re-check and outcome of the verified and PID-only termination
 * paths, and how the release wait is reserved from the caller's deadline. ReleaseTimeout of 300 ms
 * and PollInterval of 1 ms keep the waits short.
 */
#include "occupant/service.h"

#include <gtest/gtest.h>

#include "occupant/errors.h"
#include "platform/target.h"

namespace korvex::occupant {
namespace {

using namespace std::chrono_literals;

// The configured address, which the Inspect and Dial fakes also assert they are given.
constexpr const char* kTargetListen = "127.0.0.1:19099";
// The process of the default target; before the kill the Validate fake calls only this identity
// genuine and every other one stale.
const process::Identity kHolder{4242, "2026-01-02T03:04:05.5Z", "C:\\apps\\squatter.exe"};

// A consistent verified target; with the defaults, user "u1" matches World's user, so Classify
// allows termination.
Target Verified(process::Identity p = kHolder, std::string user = "u1") {
  Target t;
  t.Mode = kModeVerified;
  t.PID = p.PID;
  t.ListenAddr = kTargetListen;
  t.Identity = Identity{kTargetListen, kNetworkTCP4, SocketID(kTargetListen, p.PID), p, std::move(user)};
  return t;
}

// Carries no identity; the default PID equals World's owner, so the owner lookup finds the same
// process.
Target PIDOnly(std::int64_t pid = 4242) {
  Target t;
  t.Mode = kModePIDOnly;
  t.PID = pid;
  t.ListenAddr = kTargetListen;
  return t;
}

// A scripted world around the service: discovery, the holder the
// inspection finds, the user, the clock, the process before and after the
// kill, and what the port answers after it.
struct World {
  std::string classification = discovery::kUnknownOccupant;
  // What the first inspection and the re-inspection in ForceTerminate both see until killed is
  // set.
  Result<Target> target = Verified();
  std::string user = "u1";
  // A fixed clock, so the token expiry can be compared exactly and moved by the tests.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1767225600s);
  Error signal_error;
  process::Status after_kill = process::Status::kAbsent;
  bool listening_after_kill = false;
  // After the kill the port's holder is not found unless a case scripts one.
  Result<Target> holder_after_kill = ErrOccupantNotFound;
  // The owner before the kill; owner_after_kill after it, not found by default so the PID-only
  // wait ends released.
  Result<std::int64_t> owner = std::int64_t{4242};
  Result<std::int64_t> owner_after_kill = ErrOccupantNotFound;
  // Exactly kTokenBytes bytes; shorter strings make Inspect refuse the token.
  std::string random = std::string(32, '\x01');
  bool protect = false;
  // Zero disables the PID protection, as the IsProtectedPID callback below checks.
  std::int64_t protect_pid = 0;

  // Set only by a signal that returned no error, so the cases can tell whether a kill happened.
  bool killed = false;
  int discoveries = 0;
  // The first entry comes from Inspect, the second from ForceTerminate's re-inspection;
  // WaitReleased adds more only once the process is absent and the port still accepts.
  std::vector<std::optional<Clock::duration>> inspect_deadlines;  // time left as each Inspect began
  // Remaining of discovery's context at its last call, used to check the quarter share.
  std::optional<Clock::duration> discover_left;

  Config MakeConfig() {
    Config c;
    c.ListenAddr = kTargetListen;
    // DesktopPID 900 and the manager's PID 901 below are the protected PIDs the Classify cases
    // target.
    c.DesktopPID = 900;
    c.ManagerIdentity = process::Identity{901, "2026-01-01T00:00:00Z", "C:\\m\\korvex-router-manager.exe"};
    c.IsProtected = [this](const Identity&) { return protect; };
    c.IsProtectedPID = [this](std::int64_t pid) { return protect_pid != 0 && pid == protect_pid; };
    // The 300 ms the deadline test expects to be subtracted from the caller's deadline.
    c.ReleaseTimeout = 300ms;
    c.PollInterval = 1ms;
    return c;
  }

  Dependencies Deps() {
    Dependencies d;
    d.Discover = [this](const ContextPtr& ctx) {
      ++discoveries;
      discover_left = ctx->Remaining();
      discovery::Result r;
      r.Classification = classification;
      return r;
    };
    d.Inspect = [this](const ContextPtr& ctx, std::string_view listen) -> Result<Target> {
      EXPECT_EQ(listen, kTargetListen);
      inspect_deadlines.push_back(ctx->Remaining());
      return killed ? holder_after_kill : target;
    };
    d.SupportsPIDOnly = [] { return true; };
    d.InspectPIDOwner = [this](const ContextPtr&, std::string_view) { return killed ? owner_after_kill : owner; };
    d.SignalPID = [this](std::int64_t) {
      if (!signal_error) killed = true;
      return signal_error;
    };
    d.CurrentUser = [this]() -> Result<std::string> { return user; };
    d.Validate = [this](const process::Identity& id, std::string_view) {
      process::Validation v;
      // After the kill every identity gets after_kill, letting cases make the process survive or
      // its PID be reused.
      v.status = killed ? after_kill : (id == kHolder ? process::Status::kGenuine : process::Status::kStale);
      return v;
    };
    d.Signal = [this](const process::Identity&, process::ProcessSignal signal) {
      EXPECT_EQ(signal, process::ProcessSignal::kKill);
      if (!signal_error) killed = true;
      return signal_error;
    };
    d.Dial = [this](const ContextPtr&, std::string_view network, std::string_view address) {
      EXPECT_EQ(network, "tcp4");
      EXPECT_EQ(address, kTargetListen);
      // listening_after_kill true means the port still accepts, so WaitReleased goes on to inspect
      // the holder.
      return listening_after_kill ? Error() : Error::New("connection refused");
    };
    d.Random = [this](std::size_t n) -> Result<std::string> { return random.substr(0, n); };
    d.Now = [this] { return now; };
    d.Sleep = [](const ContextPtr& ctx, Clock::duration d) -> Error {
      if (!ctx->SleepFor(d)) return ctx->Err();
      return Error();
    };
    return d;
  }

  std::shared_ptr<Service> Make() { return Service::New(MakeConfig(), Deps()); }
};

// Each case gets a fresh World, applies its change, and checks the recovery, whether name and
// executable are reported and whether a supervisor is kept. "the manager" is named because its
// identity is consistent before protection decides; "invalid supervisor dropped" shows the dropped
// supervisor deciding before the service_managed block reason.
TEST(ClassifyTest, FirstMatchingRuleDecides) {
  Target stale_identity = Verified();
  stale_identity.Identity.SocketID.clear();
  Target with_services = PIDOnly();
  with_services.Supervisor = Supervisor{kKindWindowsService, kScopeSystem, {"a", "b"}};
  with_services.BlockReason = kReasonServiceManaged;
  Target bad_services = with_services;
  bad_services.Supervisor->Identifiers = {"b", "a"};
  Target verified_services = Verified();
  verified_services.Supervisor = with_services.Supervisor;
  auto blocked = [](Target t, const char* reason) {
    t.BlockReason = reason;
    return t;
  };
  Target other_listen = PIDOnly();
  other_listen.ListenAddr = "127.0.0.1:1";
  Target no_pid = PIDOnly(0);
  Target odd_mode = PIDOnly();
  odd_mode.Mode = "guessed";

  struct Case {
    const char* name;
    Target target;
    const char* action;  // "" when the inspection fails
    const char* reason;
    bool named;  // process name and executable reported
    bool supervisor;
    std::function<void(World&)> change = [](World&) {};
  };
  const Case cases[] = {
      {"verified", Verified(), kActionForceTerminate, "", true, false},
      {"PID only", PIDOnly(), kActionForceTerminate, "", false, false},
      {"desktop application", PIDOnly(900), kActionUnavailable, kReasonProtected, false, false},
      {"the manager", Verified({901, "t", "C:\\m\\korvex-router-manager.exe"}), kActionUnavailable, kReasonProtected,
       true, false},
      {"recorded PID", PIDOnly(), kActionUnavailable, kReasonProtected, false, false,
       [](World& w) { w.protect_pid = 4242; }},
      {"recorded identity", verified_services, kActionUnavailable, kReasonProtected, true, false,
       [](World& w) { w.protect = true; }},
      {"block reason protected", blocked(PIDOnly(), kReasonProtected), kActionUnavailable, kReasonProtected, false,
       false},
      {"inconsistent identity", stale_identity, kActionUnavailable, kReasonIdentityUnavailable, false, false},
      {"own user unknown", verified_services, kActionUnavailable, kReasonIdentityUnavailable, true, false,
       [](World& w) { w.user.clear(); }},
      {"another user", verified_services, kActionManualStop, kReasonDifferentUser, false, false,
       [](World& w) { w.user = "u2"; }},
      {"invalid supervisor dropped", bad_services, kActionUnavailable, kReasonIdentityUnavailable, false, false},
      {"services", with_services, kActionManualStop, kReasonServiceManaged, false, true},
      {"services of a verified holder", verified_services, kActionManualStop, kReasonServiceManaged, true, true},
      {"blocked: another user", blocked(Verified(), kReasonDifferentUser), kActionManualStop, kReasonDifferentUser,
       false, false},
      {"blocked: services, none valid", blocked(PIDOnly(), kReasonServiceManaged), kActionManualStop,
       kReasonServiceManaged, false, false},
      {"blocked: privilege", blocked(Verified(), kReasonInsufficientPrivilege), kActionManualStop,
       kReasonInsufficientPrivilege, true, false},
      {"blocked: identity", blocked(PIDOnly(), kReasonIdentityUnavailable), kActionUnavailable,
       kReasonIdentityUnavailable, false, false},
      {"blocked: unknown reason", blocked(PIDOnly(), "sleepy"), "", "", false, false},
      {"PID only on another address", other_listen, kActionUnavailable, kReasonIdentityUnavailable, false, false},
      {"PID only without a PID", no_pid, kActionUnavailable, kReasonIdentityUnavailable, false, false},
      {"unknown mode", odd_mode, kActionUnavailable, kReasonIdentityUnavailable, false, false},
  };
  for (const Case& c : cases) {
    World w;
    c.change(w);
    std::shared_ptr<Service> s = w.Make();
    Result<Classification> got = s->Classify(c.target);
    // An empty action marks the cases in which Classify returns an error instead of a
    // classification.
    if (*c.action == '\0') {
      EXPECT_TRUE(got.error().Is(ErrOccupantIdentityUnavailable)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    const bool allowed = std::string_view(c.action) == kActionForceTerminate;
    EXPECT_EQ(got->TerminationAllowed, allowed) << c.name;
    // For allowed cases the recovery is not checked, since Classify leaves it for Inspect to fill.
    if (!allowed) {
      EXPECT_EQ(got->Inspection.Recovery, (Recovery{c.action, c.reason})) << c.name;
    }
    const std::string& exe = c.target.Identity.Process.Executable;
    EXPECT_EQ(got->Inspection.ProcessName, c.named ? ProcessName(exe) : "") << c.name;
    EXPECT_EQ(got->Inspection.Executable, c.named ? exe : "") << c.name;
    EXPECT_EQ(got->Inspection.Supervisor.has_value(), c.supervisor) << c.name;
    EXPECT_EQ(got->Inspection.PID, c.target.PID) << c.name;
    EXPECT_EQ(got->Inspection.VerificationMode, c.target.Mode) << c.name;
  }
}

// Every classification other than unknown occupant is refused before any inspection runs, so no
// Inspect call is recorded.
TEST(ServiceTest, InspectNeedsAnUnknownOccupant) {
  struct Case {
    const char* classification;
    const Error* want;
  };
  const Case cases[] = {
      {discovery::kAbsent, &ErrOccupantNotFound},           {discovery::kDesktopOwned, &ErrOccupantProtected},
      {discovery::kExternalCompatible, &ErrOccupantProtected}, {discovery::kStale, &ErrOccupantProtected},
      {discovery::kDegraded, &ErrOccupantProtected},        {discovery::kLegacyManaged, &ErrOccupantProtected},
  };
  for (const Case& c : cases) {
    World w;
    w.classification = c.classification;
    EXPECT_TRUE(w.Make()->Inspect(Background()).error().Is(*c.want)) << c.classification;
    EXPECT_TRUE(w.inspect_deadlines.empty());
  }
  // Without discovery no token is ever issued.
  World w;
  Dependencies d = w.Deps();
  d.Discover = nullptr;
  auto s = Service::New(w.MakeConfig(), d);
  EXPECT_TRUE(s->Inspect(Background()).error().Is(ErrOccupantIdentityUnavailable));
  // Nothing is pending, so any token is refused as expired.
  EXPECT_TRUE(s->ForceTerminate(Background(), "x").error().Is(ErrConfirmationExpired));

  World short_random;
  // One byte short of kTokenBytes: the inspection fails rather than issuing a shorter token.
  short_random.random = std::string(31, 'x');
  EXPECT_TRUE(short_random.Make()->Inspect(Background()).error().Is(ErrOccupantIdentityUnavailable));
}

TEST(ServiceTest, TokenIsOneUseAndShortLived) {
  World w;
  auto s = w.Make();
  Result<Inspection> in = s->Inspect(Background());
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->Recovery, (Recovery{kActionForceTerminate, ""}));
  // The raw URL-safe encoding of World's 32 scripted bytes, 43 characters without padding.
  EXPECT_EQ(in->ConfirmationToken, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE");
  ASSERT_TRUE(in->ExpiresAt);
  // Expiry is the scripted clock plus kTokenLifetime of 30 s.
  EXPECT_EQ(*in->ExpiresAt, w.now + 30s);
  EXPECT_EQ(in->ProcessName, "squatter.exe");

  Result<TerminationResult> done = s->ForceTerminate(Background(), in->ConfirmationToken);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->Termination, "process_terminated");
  EXPECT_EQ(done->PortState, "released");
  EXPECT_TRUE(w.killed);
  // The successful termination consumed the token, so its reuse is refused.
  EXPECT_TRUE(s->ForceTerminate(Background(), in->ConfirmationToken).error().Is(ErrConfirmationExpired));

  struct Case {
    const char* name;
    std::function<std::string(Service&, World&, const std::string&)> present;
  };
  // Replaces the last character, index 42, with a different one, so only one character differs.
  const Case cases[] = {
      {"altered", [](Service&, World&, const std::string& t) { return t.substr(0, 42) + (t[42] == 'A' ? "B" : "A"); }},
      {"with spaces", [](Service&, World&, const std::string& t) { return " " + t + " "; }},
      {"empty", [](Service&, World&, const std::string&) { return std::string(); }},
      {"at its expiry", [](Service&, World& w, const std::string& t) { w.now += 30s; return t; }},
      {"after another inspection",
       [](Service& s, World& w, const std::string& t) {
         // A second inspection replaces the pending record, so the first token no longer matches.
         w.random = std::string(32, '\x02');
         EXPECT_TRUE(s.Inspect(Background()).ok());
         return t;
       }},
      {"after a failed inspection",
       [](Service& s, World& w, const std::string& t) {
         // A failed inspection also clears the pending record; discovery is restored so only the
         // cleared token can explain the refusal.
         w.classification = discovery::kAbsent;
         EXPECT_FALSE(s.Inspect(Background()).ok());
         w.classification = discovery::kUnknownOccupant;
         return t;
       }},
  };
  for (const Case& c : cases) {
    World v;
    auto svc = v.Make();
    Result<Inspection> first = svc->Inspect(Background());
    ASSERT_TRUE(first.ok());
    const std::string token = first->ConfirmationToken;
    // Every case must refuse the presented token without killing anything.
    EXPECT_TRUE(svc->ForceTerminate(Background(), c.present(*svc, v, token)).error().Is(ErrConfirmationExpired))
        << c.name;
    // The refused attempt consumed the token (or another took its place).
    EXPECT_TRUE(svc->ForceTerminate(Background(), token).error().Is(ErrConfirmationExpired)) << c.name;
    EXPECT_FALSE(v.killed) << c.name;
  }

  World late;
  auto svc = late.Make();
  const std::string token = svc->Inspect(Background())->ConfirmationToken;
  // One millisecond before expiry the token is still accepted.
  late.now += 29999ms;
  EXPECT_TRUE(svc->ForceTerminate(Background(), token).ok());
}

// Each case changes the World between inspection and termination and checks both the error and
// whether a kill happened; the last four cases get past the signal and fail only while waiting for
// the port.
TEST(ServiceTest, ForceTerminateChecksTheHolderAgain) {
  Target restarted = Verified({4242, "2026-01-02T03:04:06Z", kHolder.Executable});
  Target services = Verified();
  services.Supervisor = Supervisor{kKindWindowsService, kScopeSystem, {"a"}};
  auto blocked = [](const char* reason) {
    Target t = Verified();
    t.BlockReason = reason;
    return t;
  };
  // An OS error rather than ErrOccupantPermissionDenied, so permission denied can only come from
  // the platform's permission test.
  const Error refused = Error::Os("access denied", platform::kWindows ? 5 : 1);
  // A different process of another user, reported as the holder once the port still accepts after
  // the kill.
  Target newcomer = Verified({5151, "2026-01-02T03:04:09Z", "C:\\other.exe"}, "u9");

  struct Case {
    const char* name;
    std::function<void(World&)> change;  // between inspection and termination
    const Error* want;                   // nullptr: success
    bool killed;
  };
  const Case cases[] = {
      {"unchanged", [](World&) {}, nullptr, true},
      {"holder gone", [](World& w) { w.classification = discovery::kAbsent; }, &ErrOccupantNotFound, false},
      {"a router now answers", [](World& w) { w.classification = discovery::kExternalCompatible; },
       &ErrOccupantProtected, false},
      {"inspection finds none", [](World& w) { w.target = ErrOccupantNotFound; }, &ErrOccupantChanged, false},
      {"inspection fails", [](World& w) { w.target = ErrOccupantIdentityUnavailable; },
       &ErrOccupantIdentityUnavailable, false},
      {"only the PID is known now", [](World& w) { w.target = PIDOnly(); }, &ErrOccupantChanged, false},
      {"restarted under the same PID", [&](World& w) { w.target = restarted; }, &ErrOccupantChanged, false},
      {"runs services now", [&](World& w) { w.target = services; }, &ErrOccupantChanged, false},
      {"now protected", [&](World& w) { w.target = blocked(kReasonProtected); }, &ErrOccupantProtected, false},
      {"now blocked otherwise", [&](World& w) { w.target = blocked(kReasonIdentityUnavailable); },
       &ErrOccupantChanged, false},
      {"termination refused", [&](World& w) { w.target = blocked(kReasonInsufficientPrivilege); },
       &ErrOccupantPermissionDenied, false},
      {"own user changed", [](World& w) { w.user = "u2"; }, &ErrOccupantNotOwned, false},
      {"own user unknown", [](World& w) { w.user.clear(); }, &ErrOccupantIdentityUnavailable, false},
      {"recorded since", [](World& w) { w.protect = true; }, &ErrOccupantProtected, false},
      {"recorded PID since", [](World& w) { w.protect_pid = 4242; }, &ErrOccupantProtected, false},
      {"signal finds it gone", [](World& w) { w.signal_error = process::ErrProcessNotFound; }, &ErrOccupantChanged,
       false},
      {"signal finds another", [](World& w) { w.signal_error = Error::Wrap("x", process::ErrIdentityMismatch); },
       &ErrOccupantChanged, false},
      {"signal refused", [&](World& w) { w.signal_error = refused; }, &ErrOccupantPermissionDenied, false},
      {"signal fails", [](World& w) { w.signal_error = Error::New("odd"); }, &ErrOccupantTerminationFailed, false},
      {"another process takes the port",
       [&](World& w) {
         // The port keeps accepting, and the holder now found is another occupant, so the wait
         // reports changed after the kill.
         w.listening_after_kill = true;
         w.holder_after_kill = newcomer;
       },
       &ErrOccupantChanged, true},
      {"the port stays held while it exits",
       [](World& w) {
         // The same holder keeps the port until the wait ends; Validate says absent, giving a
         // release time-out.
         w.listening_after_kill = true;
         w.holder_after_kill = Verified();
       },
       &ErrPortReleaseTimeout, true},
      {"survives", [](World& w) { w.after_kill = process::Status::kGenuine; }, &ErrOccupantTerminationFailed, true},
      {"PID taken by another", [](World& w) { w.after_kill = process::Status::kStale; }, &ErrOccupantChanged, true},
  };
  for (const Case& c : cases) {
    World w;
    auto s = w.Make();
    Result<Inspection> in = s->Inspect(Background());
    ASSERT_TRUE(in.ok()) << c.name;
    c.change(w);
    Result<TerminationResult> got = s->ForceTerminate(Background(), in->ConfirmationToken);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    }
    EXPECT_EQ(w.killed, c.killed) << c.name;
  }
}

// The same re-check flow for a PID-only record: the owner lookup decides, and the release wait
// polls the owner PID.
TEST(ServiceTest, ForceTerminateByPIDAlone) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    const Error* want;
    bool killed;
  };
  // "gone before" shows an absent occupant reported as changed on this path, and "still listening"
  // runs the full wait plus the final look.
  const Case cases[] = {
      {"released", [](World&) {}, nullptr, true},
      {"gone before", [](World& w) { w.classification = discovery::kAbsent; }, &ErrOccupantChanged, false},
      {"another PID listens", [](World& w) { w.owner = std::int64_t{7}; }, &ErrOccupantChanged, false},
      {"lookup fails", [](World& w) { w.owner = ErrOccupantIdentityUnavailable; }, &ErrOccupantChanged, false},
      {"recorded PID since", [](World& w) { w.protect_pid = 4242; }, &ErrOccupantProtected, false},
      {"signal finds it gone", [](World& w) { w.signal_error = process::ErrProcessNotFound; }, &ErrOccupantChanged,
       false},
      {"signal refused", [](World& w) { w.signal_error = ErrOccupantPermissionDenied; }, &ErrOccupantPermissionDenied,
       false},
      {"signal fails", [](World& w) { w.signal_error = Error::New("odd"); }, &ErrOccupantTerminationFailed, false},
      {"still listening", [](World& w) { w.owner_after_kill = std::int64_t{4242}; }, &ErrPortReleaseTimeout, true},
      {"another listens after", [](World& w) { w.owner_after_kill = std::int64_t{8}; }, &ErrOccupantChanged, true},
  };
  for (const Case& c : cases) {
    World w;
    // Set before Make so the first inspection already classifies a PID-only target.
    w.target = PIDOnly();
    auto s = w.Make();
    Result<Inspection> in = s->Inspect(Background());
    ASSERT_TRUE(in.ok()) << c.name;
    ASSERT_FALSE(in->ConfirmationToken.empty()) << c.name;
    c.change(w);
    Result<TerminationResult> got = s->ForceTerminate(Background(), in->ConfirmationToken);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    }
    EXPECT_EQ(w.killed, c.killed) << c.name;
  }
}

// The process never dies, so WaitReleased never sees it absent, Inspect runs only twice, and the
// wait uses its full 300 ms before reporting a failed termination.
TEST(ServiceTest, ReleaseWaitIsReservedFromTheDeadline) {
  World w;
  w.after_kill = process::Status::kGenuine;  // never dies: the wait runs its full time
  auto s = w.Make();
  const std::string token = s->Inspect(Background())->ConfirmationToken;
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  Result<TerminationResult> got = s->ForceTerminate(ctx, token);
  cancel();
  EXPECT_TRUE(got.error().Is(ErrOccupantTerminationFailed));
  // The re-inspection ran with the deadline less the 300 ms release wait,
  // and discovery with a quarter of that.
  ASSERT_EQ(w.inspect_deadlines.size(), 2u);
  ASSERT_TRUE(w.inspect_deadlines[1]);
  // At most 9.7 s remained for the re-inspection; the lower bound of 5 s leaves room for a slow
  // machine.
  EXPECT_LE(*w.inspect_deadlines[1], 10s - 300ms);
  EXPECT_GT(*w.inspect_deadlines[1], 5s);
  ASSERT_TRUE(w.discover_left);
  // Discovery got at most a quarter of 9.7 s, 2.425 s, and more than 2 s.
  EXPECT_LE(*w.discover_left, (10s - 300ms) / 4);
  EXPECT_GT(*w.discover_left, 2s);

  // Without a deadline nothing is reserved, and the wait still ends.
  World v;
  v.after_kill = process::Status::kGenuine;
  auto t = v.Make();
  EXPECT_TRUE(t->ForceTerminate(Background(), t->Inspect(Background())->ConfirmationToken)
                  .error().Is(ErrOccupantTerminationFailed));
  ASSERT_EQ(v.inspect_deadlines.size(), 2u);
  // With no caller deadline the reserved context has none, so Remaining is empty.
  EXPECT_FALSE(v.inspect_deadlines[1]);
}

}  // namespace
}  // namespace korvex::occupant
