/*
 * Tests InspectTarget's step flow and the two owner lookups, each over steps or readers given as
 * lambdas. StepFlow starts every case from Holder(), a same-user holder that passes every step,
 * and replaces one or two steps to reach each mode and block reason. NoTargetWithoutANamedHolder
 * ends the context inside each step in turn. The PIDOwner tests feed /proc text tables or Windows
 * byte tables, record which family each read asks for, and check whether the result is a PID,
 * ErrOccupantNotFound or ErrOccupantIdentityUnavailable.
 */
#include "occupant/inspect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "occupant/errors.h"
#include "platform/target.h"

namespace korvex::occupant {
namespace {

// The address every case inspects; the verified target's ListenAddr and SocketID are built from
// it.
constexpr const char* kListen = "127.0.0.1:19099";

// Steps for a same-user holder with PID 4242 that runs no service and may
// be terminated; each case changes what it needs.
InspectSteps Holder() {
  InspectSteps s;
  // No StepFlow case replaces PIDOwner, so every target carries PID 4242.
  s.PIDOwner = [](const ContextPtr&, std::string_view) -> Result<std::int64_t> { return std::int64_t{4242}; };
  s.Services = [](std::int64_t) -> Result<ServiceSet> { return ServiceSet{}; };
  // False keeps the holder out of the services session, so the flow goes on to the user steps.
  s.ServicesSession = [](std::int64_t) -> Result<bool> { return false; };
  // Equal non-empty users pass the same-user check, and this value becomes the verified identity's
  // UserID.
  s.ProcessUser = [](std::int64_t) -> Result<std::string> { return std::string("S-1-5-21-1"); };
  s.CurrentUser = []() -> Result<std::string> { return std::string("S-1-5-21-1"); };
  s.Inspect = [](std::int64_t pid) -> Result<process::Identity> {
    // The identity names the asked PID and has a non-empty StartedAt and Executable, which is what
    // makes the target verified.
    return process::Identity{pid, "2026-01-02T03:04:05.1234567Z", "C:\\apps\\squatter.exe"};
  };
  // An empty Error is no failure, so the preflight sets no block reason.
  s.Preflight = [](std::int64_t) { return Error(); };
  return s;
}

// A system-scope Windows service set; any non-empty name list blocks the target as service
// managed.
ServiceSet Windows(std::vector<std::string> names) { return {kKindWindowsService, kScopeSystem, std::move(names)}; }

TEST(InspectTargetTest, StepFlow) {
  // A refusal in the platform's own OS code (5 on Windows, EPERM elsewhere), which MapProcessError
  // turns into ErrOccupantPermissionDenied and InspectTarget into insufficient_privilege.
  const Error refused = Error::Os("access denied", platform::kWindows ? 5 : 1);
  struct Case {
    const char* name;
    std::function<void(InspectSteps&)> change;
    const char* mode;
    const char* reason;
    // Whether a Supervisor is expected on the target; none unless a case says so.
    bool supervisor = false;
  };
  // A reason of "" means no block reason; the mode depends only on the identity step, the reason
  // on the first blocking step.
  const Case cases[] = {
      {"verified", [](InspectSteps&) {}, kModeVerified, ""},
      {"services unreadable", [](InspectSteps& s) { s.Services = [](std::int64_t) -> Result<ServiceSet> {
         // The failed services step still gives a target, blocked as identity_unavailable, and no
         // later step runs.
         return Error::New("x"); }; },
       kModePIDOnly, kReasonIdentityUnavailable},
      {"two services",
       [](InspectSteps& s) { s.Services = [](std::int64_t) -> Result<ServiceSet> { return Windows({"b", "a"}); }; },
       kModePIDOnly, kReasonServiceManaged, true},
      {"seventeen services",
       [](InspectSteps& s) {
         // Seventeen names still block the target as service managed, but the case expects no
         // supervisor to be attached for that many; the name "a,b" below is likewise left without
         // one.
         s.Services = [](std::int64_t) -> Result<ServiceSet> {
           std::vector<std::string> n;
           for (int i = 0; i < 17; ++i) n.push_back("s" + std::to_string(10 + i));
           return Windows(n);
         };
       },
       kModePIDOnly, kReasonServiceManaged, false},
      {"invalid service name",
       [](InspectSteps& s) { s.Services = [](std::int64_t) -> Result<ServiceSet> { return Windows({"a,b"}); }; },
       kModePIDOnly, kReasonServiceManaged, false},
      {"services session",
       [](InspectSteps& s) { s.ServicesSession = [](std::int64_t) -> Result<bool> { return true; }; },
       kModePIDOnly, kReasonIdentityUnavailable},
      {"session unreadable",
       [](InspectSteps& s) { s.ServicesSession = [](std::int64_t) -> Result<bool> { return Error::New("x"); }; },
       kModePIDOnly, kReasonIdentityUnavailable},
      {"another user",
       [](InspectSteps& s) { s.ProcessUser = [](std::int64_t) -> Result<std::string> { return std::string("S-2"); }; },
       kModePIDOnly, kReasonDifferentUser},
      // Without both users the holder is never offered for termination by PID.
      {"holder's user unreadable",
       [](InspectSteps& s) { s.ProcessUser = [](std::int64_t) -> Result<std::string> { return Error::New("x"); }; },
       kModePIDOnly, kReasonDifferentUser},
      {"holder's user empty",
       [](InspectSteps& s) { s.ProcessUser = [](std::int64_t) -> Result<std::string> { return std::string(); }; },
       kModePIDOnly, kReasonDifferentUser},
      {"own user unreadable",
       [](InspectSteps& s) { s.CurrentUser = []() -> Result<std::string> { return Error::New("x"); }; },
       kModePIDOnly, kReasonDifferentUser},
      {"identity unreadable",
       [](InspectSteps& s) {
         // An unreadable identity leaves the target pid-only, yet the reason stays empty because
         // the preflight still succeeds.
         s.Inspect = [](std::int64_t) -> Result<process::Identity> { return Error::New("x"); };
       },
       kModePIDOnly, ""},
      {"identity of another PID",
       [](InspectSteps& s) {
         // An identity of PID 7 does not name 4242, so it is not taken even though its fields are
         // filled.
         s.Inspect = [](std::int64_t) -> Result<process::Identity> { return process::Identity{7, "t", "e"}; };
       },
       kModePIDOnly, ""},
      {"termination refused",
       [&](InspectSteps& s) { s.Preflight = [&](std::int64_t) { return refused; }; }, kModeVerified,
       kReasonInsufficientPrivilege},
      {"preflight finds it gone",
       [](InspectSteps& s) { s.Preflight = [](std::int64_t) { return process::ErrProcessNotFound; }; },
       kModeVerified, kReasonIdentityUnavailable},
      {"preflight fails without identity",
       [&](InspectSteps& s) {
         // With no identity the mode stays pid-only, while the refused preflight still sets
         // insufficient_privilege: the preflight runs whatever the identity step gave.
         s.Inspect = [](std::int64_t) -> Result<process::Identity> { return Error::New("x"); };
         s.Preflight = [&](std::int64_t) { return refused; };
       },
       kModePIDOnly, kReasonInsufficientPrivilege},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh Holder, so no change carries over to the next case.
    InspectSteps s = Holder();
    c.change(s);
    Result<Target> t = InspectTarget(Background(), kListen, s);
    // Background never ends and PIDOwner succeeds, so every case must reach a target; a message
    // shows why it did not.
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().Message();
    EXPECT_EQ(t->Mode, c.mode) << c.name;
    EXPECT_EQ(t->BlockReason, c.reason) << c.name;
    EXPECT_EQ(t->PID, 4242) << c.name;
    EXPECT_EQ(t->ListenAddr, kListen) << c.name;
    EXPECT_EQ(t->Supervisor.has_value(), c.supervisor) << c.name;
    if (t->Mode == std::string(kModeVerified)) {
      EXPECT_EQ(t->Identity.SocketID, "tcp4:127.0.0.1:19099:4242") << c.name;
      EXPECT_EQ(t->Identity.Network, "tcp4");
      EXPECT_EQ(t->Identity.UserID, "S-1-5-21-1");
      EXPECT_EQ(t->Identity.Process.Executable, "C:\\apps\\squatter.exe");
    } else {
      // A pid-only target keeps the default Identity, with nothing from an identity that was not
      // taken.
      EXPECT_EQ(t->Identity, Identity{}) << c.name;
    }
    if (c.supervisor) {
      // The "two services" case gave {"b","a"}; the supervisor holds {"a","b"}, so its identifiers
      // come back sorted.
      EXPECT_EQ(t->Supervisor->Identifiers, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(t->Supervisor->Kind, kKindWindowsService);
    }
  }
}

TEST(InspectTargetTest, NoTargetWithoutANamedHolder) {
  InspectSteps s = Holder();
  // The owner lookup's own error comes through unchanged, with no target.
  s.PIDOwner = [](const ContextPtr&, std::string_view) -> Result<std::int64_t> { return ErrOccupantNotFound; };
  EXPECT_TRUE(InspectTarget(Background(), kListen, s).error().Is(ErrOccupantNotFound));

  // The caller's context ending at any step gives no target.
  for (int step = 0; step < 6; ++step) {
    auto [ctx, cancel] = WithCancel(Background());
    InspectSteps t = Holder();
    // Ends the context only when called from the chosen step.
    auto at = [&, step](int here) {
      if (here == step) cancel();
    };
    t.Services = [=](std::int64_t) -> Result<ServiceSet> { at(0); return ServiceSet{}; };
    t.ServicesSession = [=](std::int64_t) -> Result<bool> { at(1); return false; };
    // Both users are "u", so the flow passes the same-user check and reaches the Inspect and
    // Preflight steps too.
    t.ProcessUser = [=](std::int64_t) -> Result<std::string> { at(2); return std::string("u"); };
    t.CurrentUser = [=]() -> Result<std::string> { at(3); return std::string("u"); };
    t.Inspect = [=](std::int64_t pid) -> Result<process::Identity> { at(4); return process::Identity{pid, "t", "e"}; };
    t.Preflight = [=](std::int64_t) { at(5); return Error(); };
    EXPECT_TRUE(InspectTarget(ctx, kListen, t).error().Is(ErrOccupantIdentityUnavailable)) << step;
  }
}

TEST(PIDOwnerTest, ProcNetTCPNeedsOneHolder) {
  // A header line and one listening row of the /proc/net/tcp form whose inode field is 777.
  const std::string table =
      "header\n"
      "   0: 0100007F:4A9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 0\n";
  auto read = [&](const ContextPtr&, platform::ListenerFamily family) -> Result<std::string> {
    return family == platform::ListenerFamily::kV4 ? table : "header\n";
  };
  // Builds a holder lookup that answers the given PIDs for inode 777 and none for any other inode.
  auto holders = [](std::vector<std::int64_t> pids) {
    return [pids](const ContextPtr&, std::uint64_t inode) -> Result<std::vector<std::int64_t>> {
      if (inode != 777) return std::vector<std::int64_t>{};
      return pids;
    };
  };
  const ContextPtr bg = Background();
  // The PortLookup is nullptr; value_or(0) turns a failure into 0, which no case expects.
  EXPECT_EQ(PIDOwnerFromProcNetTCP(bg, "127.0.0.1:19099", read, holders({31}), nullptr).value_or(0), 31);
  // No holder on either look gives ErrOccupantIdentityUnavailable, not ErrOccupantNotFound.
  EXPECT_TRUE(PIDOwnerFromProcNetTCP(bg, "127.0.0.1:19099", read, holders({}), nullptr)
                  .error().Is(ErrOccupantIdentityUnavailable));
  // Two processes share the socket on both looks, so no single holder is named.
  EXPECT_TRUE(PIDOwnerFromProcNetTCP(bg, "127.0.0.1:19099", read, holders({31, 32}), nullptr)
                  .error().Is(ErrOccupantIdentityUnavailable));
  // No row is on the other port, so nothing holds the address.
  EXPECT_TRUE(PIDOwnerFromProcNetTCP(bg, "127.0.0.1:19100", read, holders({31}), nullptr)
                  .error().Is(ErrOccupantNotFound));
  // The test expects an IPv6 listen address to give ErrOccupantIdentityUnavailable.
  EXPECT_TRUE(PIDOwnerFromProcNetTCP(bg, "[::1]:19099", read, holders({31}), nullptr)
                  .error().Is(ErrOccupantIdentityUnavailable));
  auto unreadable = [](const ContextPtr&, platform::ListenerFamily) -> Result<std::string> {
    return Error::New("no /proc");
  };
  // A table that cannot be read names no holder.
  EXPECT_TRUE(PIDOwnerFromProcNetTCP(bg, "127.0.0.1:19099", unreadable, holders({31}), nullptr)
                  .error().Is(ErrOccupantIdentityUnavailable));
  // A context already ended fails before any table is read.
  auto [done, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(PIDOwnerFromProcNetTCP(done, "127.0.0.1:19099", read, holders({31}), nullptr)
                  .error().Is(ErrOccupantIdentityUnavailable));
}

// A dual-stack listener is in /proc/net/tcp6 alone: the IPv6 table is read
// too, and only an IPv4-mapped row of the address names the holder.
TEST(PIDOwnerTest, ProcNetTCP6RowsOfTheIPv4Address) {
  // A tcp6 row with the given local address and inode, on the same port field as the IPv4 rows.
  const auto row = [](const char* local, const char* inode) {
    return std::string("   0: ") + local + ":4A9B 00000000000000000000000000000000:0000 0A 00000000:00000000 " +
           "00:00000000 00000000     0        0 " + inode + " 1 0\n";
  };
  // The IPv4-mapped form of the wanted address, as the case names call it; its inode 888 is held
  // by PID 41.
  const std::string mapped = row("0000000000000000FFFF00000100007F", "888");
  // The plain IPv4 row of the address, inode 777, held by PID 31.
  const std::string v4 = "   0: 0100007F:4A9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 0\n";
  const Error unavailable = ErrOccupantIdentityUnavailable;
  struct Case {
    const char* name;
    std::string rows4;
    Result<std::string> rows6;
    Result<std::int64_t> want;
  };
  // Both tables' rows are merged before the owner is selected, so a row for the address in each
  // table is two listeners; a wildcard on the port beside it also gives no single holder, while
  // IPv6 rows of other addresses are passed over.
  const Case cases[] = {
      {"mapped listener", "", mapped, std::int64_t{41}},
      {"mapped row printed twice", "", mapped + mapped, std::int64_t{41}},
      {"dual-stack wildcard", "", row("00000000000000000000000000000000", "888"), unavailable},
      {"wildcard beside the IPv4 holder", v4, row("00000000000000000000000000000000", "888"), unavailable},
      {"mapped wildcard", "", row("0000000000000000FFFF000000000000", "888"), unavailable},
      {"IPv4 and mapped listener both", v4, mapped, unavailable},
      {"IPv6 loopback", "", row("00000000000000000000000001000000", "888"), ErrOccupantNotFound},
      {"another mapped address", "", row("0000000000000000FFFF00000200007F", "888"), ErrOccupantNotFound},
      {"another IPv6 address", "", row("000000FD000000000000000002000000", "888"), ErrOccupantNotFound},
      {"IPv4 holder, IPv6 loopback beside", v4, row("00000000000000000000000001000000", "888"), std::int64_t{31}},
      {"IPv6 table unreadable", v4, Error::New("no tcp6"), unavailable},
      {"IPv6 line malformed", v4, std::string("   0: 0100007F:4A9B\n"), unavailable},
  };
  for (const Case& c : cases) {
    std::vector<platform::ListenerFamily> reads;
    auto read = [&](const ContextPtr&, platform::ListenerFamily family) -> Result<std::string> {
      reads.push_back(family);
      // The IPv4 table is the header plus the case's rows, possibly none.
      if (family == platform::ListenerFamily::kV4) return "header\n" + c.rows4;
      // The case's IPv6 read failure is handed back as the read's error.
      if (!c.rows6.ok()) return c.rows6.error();
      return "header\n" + *c.rows6;
    };
    // Inode 777 is held by PID 31, inode 888 by PID 41, any other by no one.
    auto holders = [](const ContextPtr&, std::uint64_t inode) -> Result<std::vector<std::int64_t>> {
      if (inode == 777) return std::vector<std::int64_t>{31};
      if (inode == 888) return std::vector<std::int64_t>{41};
      return std::vector<std::int64_t>{};
    };
    Result<std::int64_t> got = PIDOwnerFromProcNetTCP(Background(), "127.0.0.1:19099", read, holders, nullptr);
    if (c.want.ok()) {
      EXPECT_EQ(got.value_or(0), *c.want) << c.name;
    } else {
      EXPECT_TRUE(!got.ok() && got.error().Is(c.want.error())) << c.name;
    }
    // Both tables are read, IPv4 first, in every case, even when the IPv4 table alone decides,
    // since ReadBothTables reads both before any row is selected; a second look would add reads,
    // hence at least two.
    ASSERT_GE(reads.size(), 2u) << c.name;
    EXPECT_EQ(reads[0], platform::ListenerFamily::kV4) << c.name;
    EXPECT_EQ(reads[1], platform::ListenerFamily::kV6) << c.name;
  }
}

// The Windows lookup reads the IPv6 table after the IPv4 one; either one
// unreadable or malformed names no holder.
TEST(PIDOwnerTest, WindowsTablesOfBothFamilies) {
  // Four zero bytes; the "both empty" case shows such a table holds no listener, so the lookup
  // finds no holder.
  const std::string empty(4, '\0');
  struct Case {
    const char* name;
    Result<std::string> v4, v6;
    Error want;
  };
  const Case cases[] = {
      {"both empty", empty, empty, ErrOccupantNotFound},
      {"IPv6 table unreadable", empty, Error::New("error 50"), ErrOccupantIdentityUnavailable},
      {"IPv6 table short of its count", empty, std::string("\x01\0\0\0", 4), ErrOccupantIdentityUnavailable},
      {"IPv4 table unreadable", Error::New("error 50"), empty, ErrOccupantIdentityUnavailable},
  };
  for (const Case& c : cases) {
    std::vector<platform::ListenerFamily> reads;
    auto read = [&](const ContextPtr&, platform::ListenerFamily family) -> Result<std::string> {
      reads.push_back(family);
      return family == platform::ListenerFamily::kV4 ? c.v4 : c.v6;
    };
    Result<std::int64_t> got = PIDOwnerFromWindowsTable(Background(), "127.0.0.1:19099", read, nullptr);
    EXPECT_TRUE(!got.ok() && got.error().Is(c.want)) << c.name;
    // An unreadable IPv4 table stops the lookup before the IPv6 read, so one read; otherwise both
    // tables are read even when the IPv6 one then fails.
    const std::size_t want_reads = c.v4.ok() ? 2 : 1;
    ASSERT_EQ(reads.size(), want_reads) << c.name;
    EXPECT_EQ(reads[0], platform::ListenerFamily::kV4) << c.name;
  }
}

// The table and the descriptors are read one after the other, so one look
// may catch a fork or a replaced listener: a second look decides.
TEST(PIDOwnerTest, ProcNetTCPLooksTwiceBeforeJudgingTheHolderUnidentifiable) {
  // An IPv4 listening row of the address with the given inode.
  const auto row = [](const char* inode) {
    return std::string("   0: 0100007F:4A9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 ") +
           inode + " 1 0\n";
  };
  using Pids = std::vector<std::int64_t>;
  struct Look {
    std::string rows;
    std::map<std::uint64_t, Pids> holders;
  };
  struct Case {
    const char* name;
    // Look n of the lookup uses looks[n], and the last entry serves every later look.
    std::vector<Look> looks;  // the last one repeats
    Result<std::int64_t> want;
    int reads;
  };
  const Error unavailable = ErrOccupantIdentityUnavailable;
  // "row printed twice" settles in one look because rows with one inode collapse; "two listeners"
  // ends after one look since the selection itself fails and only a holder count other than one
  // brings a second look; "gone by the second look" finds no row the second time.
  const Case cases[] = {
      {"one holder", {{row("777"), {{777, {31}}}}}, std::int64_t{31}, 1},
      // The kernel printed the row again between two pages of the table.
      {"row printed twice", {{row("777") + row("777"), {{777, {31}}}}}, std::int64_t{31}, 1},
      {"two listeners", {{row("777") + row("778"), {{777, {31}}, {778, {32}}}}}, unavailable, 1},
      {"fork while read", {{row("777"), {{777, {31, 32}}}}, {row("777"), {{777, {31}}}}}, std::int64_t{31}, 2},
      {"listener replaced", {{row("777"), {}}, {row("778"), {{778, {40}}}}}, std::int64_t{40}, 2},
      {"shared for good", {{row("777"), {{777, {31, 32}}}}}, unavailable, 2},
      {"held by no one we may look into", {{row("777"), {}}}, unavailable, 2},
      {"gone by the second look", {{row("777"), {}}, {"", {}}}, ErrOccupantNotFound, 2},
  };
  for (const Case& c : cases) {
    int reads = 0;
    // The count of IPv4 reads is the look number, so the holders lookup made after a read sees the
    // same Look as that read.
    auto look = [&] { return c.looks[std::min<std::size_t>(reads - 1, c.looks.size() - 1)]; };
    auto read = [&](const ContextPtr&, platform::ListenerFamily family) -> Result<std::string> {
      // IPv6 reads give only the header and are not counted, so reads counts looks.
      if (family == platform::ListenerFamily::kV6) return std::string("header\n");
      ++reads;
      return "header\n" + look().rows;
    };
    auto holders = [&](const ContextPtr&, std::uint64_t inode) -> Result<Pids> {
      const Look l = look();
      auto it = l.holders.find(inode);
      // An inode missing from the map has no holders, as when none can be looked into.
      return it == l.holders.end() ? Pids{} : it->second;
    };
    Result<std::int64_t> got = PIDOwnerFromProcNetTCP(Background(), "127.0.0.1:19099", read, holders, nullptr);
    if (c.want.ok()) {
      EXPECT_EQ(got.value_or(0), *c.want) << c.name;
    } else {
      EXPECT_TRUE(!got.ok() && got.error().Is(c.want.error())) << c.name;
    }
    // The read count shows whether the second look was made.
    EXPECT_EQ(reads, c.reads) << c.name;
  }
}

}  // namespace
}  // namespace korvex::occupant
