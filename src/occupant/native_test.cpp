// The inspection against this machine's own listener table, with a
// listener this test process holds.
#include "occupant/native.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "occupant/errors.h"
#include "platform/free_port_for_tests.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/target.h"

namespace korvex::occupant {
namespace {

// Under Wine the table holds every listener of the machine, and a table
// that changes while it is read (other programs open and close theirs)
// names no holder: a free address is reported free once a read of it was
// undisturbed.
template <class Inspect>
bool FreeEventually(Inspect inspect) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const bool not_found = inspect().error().Is(ErrOccupantNotFound);
    if (not_found || std::chrono::steady_clock::now() >= give_up) return not_found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(NativeInspectTest, OwnListener) {
  const std::string address = platform::FreeLoopbackAddressForTests();
  ASSERT_FALSE(address.empty());
  EXPECT_TRUE(FreeEventually([&] { return InspectPIDOwnerNative(Background(), address); }));
  EXPECT_TRUE(FreeEventually([&] { return InspectNative(Background(), address); }));

  auto listener = platform::ListenTCP(address);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  Result<Target> t = InspectNative(Background(), address);
  if (platform::kWindows) {
    // Wine's table names owner PID 0 for every listener.
    if (!t.ok()) {
      EXPECT_TRUE(t.error().Is(ErrOccupantIdentityUnavailable)) << t.error().Message();
      return;
    }
  }
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const std::int64_t self = platform::CurrentProcessId();
  EXPECT_EQ(t->PID, self);
  EXPECT_EQ(t->Mode, kModeVerified);
  EXPECT_EQ(t->BlockReason, "");
  EXPECT_FALSE(t->Supervisor.has_value());
  EXPECT_EQ(t->Identity.SocketID, SocketID(address, self));
  EXPECT_EQ(t->Identity.UserID, *CurrentUserNative());
  EXPECT_EQ(t->Identity.Process, *process::Inspect(self));
  EXPECT_EQ(InspectPIDOwnerNative(Background(), address).value_or(0), self);

  // Another loopback address on the same port is not the holder; an IPv6
  // listen address is never inspected.
  const std::string port = address.substr(address.find(':') + 1);
  EXPECT_TRUE(InspectPIDOwnerNative(Background(), "127.0.0.2:" + port).error().Is(ErrOccupantNotFound));
  EXPECT_TRUE(InspectPIDOwnerNative(Background(), "[::1]:" + port).error().Is(ErrOccupantIdentityUnavailable));

  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(InspectNative(done, address).error().Is(ErrOccupantIdentityUnavailable));
}

// This process's own IPv6 listeners on the port of a free IPv4 loopback
// address, read from this system's IPv6 table.
TEST(NativeInspectTest, OwnIPv6Listeners) {
  if (!platform::ListenTCP("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback";
  const std::string address = platform::FreeLoopbackAddressForTests();
  ASSERT_FALSE(address.empty());
  const std::string port = address.substr(address.find(':'));
  const std::int64_t self = platform::CurrentProcessId();
  enum Want { kHolder, kWildcard, kNone };
  const std::pair<const char*, Want> cases[] = {
      {"::ffff:127.0.0.1", kHolder},
      {"::", kWildcard},
      {"::1", kNone},
  };
  for (const auto& [host, want] : cases) {
    auto listener = platform::ListenTCP(std::string("[") + host + "]" + port);
    if (!listener.ok()) {
      // Windows sockets are IPv6-only unless asked otherwise: no mapped bind.
      EXPECT_TRUE(platform::kWindows && want == kHolder) << host << ": " << listener.error().Message();
      continue;
    }
    auto inspect = [&] { return InspectPIDOwnerNative(Background(), address); };
    if (want == kNone) {
      EXPECT_TRUE(FreeEventually(inspect)) << host;
      continue;
    }
    Result<std::int64_t> got = inspect();
    if (want == kWildcard || platform::kWindows) {
      // Wine's table names owner PID 0 for every listener.
      ASSERT_FALSE(got.ok()) << host;
      EXPECT_TRUE(got.error().Is(ErrOccupantIdentityUnavailable)) << host << ": " << got.error().Message();
      continue;
    }
    EXPECT_EQ(got.value_or(0), self) << host;
    Result<Target> t = InspectNative(Background(), address);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->Mode, kModeVerified);
    EXPECT_EQ(t->Identity.SocketID, SocketID(address, self));
  }
}

TEST(NativeInspectTest, CurrentUserAndPreflight) {
  Result<std::string> user = CurrentUserNative();
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_FALSE(user->empty());
  if (platform::kWindows) {
    EXPECT_EQ(user->rfind("S-1-", 0), 0u) << *user;
  }
  EXPECT_TRUE(SignalPIDNative(0).Is(process::ErrProcessNotFound));
  EXPECT_TRUE(NativeSteps().Preflight(platform::CurrentProcessId()).ok());
  EXPECT_FALSE(NativeSteps().Preflight(0).ok());
  Result<ServiceSet> services = NativeSteps().Services(platform::CurrentProcessId());
  ASSERT_TRUE(services.ok()) << services.error().Message();
  EXPECT_TRUE(services->Names.empty());
  Result<bool> services_session = NativeSteps().ServicesSession(platform::CurrentProcessId());
  ASSERT_TRUE(services_session.ok());
  EXPECT_FALSE(*services_session);
}

// Either kind of system's calls gives its own services, wherever it is built.
TEST(NativeInspectTest, StepsForEitherKind) {
  platform::ProcCalls proc{
      [](std::int64_t pid) -> Result<std::string> {
        if (pid == 1) return Error::New("no such cgroup");
        return std::string("0::/system.slice/nginx.service\n");
      },
      [](const ContextPtr&, std::uint64_t) -> Result<std::vector<std::int64_t>> { return std::vector<std::int64_t>{}; },
  };
  platform::ServiceManagerCalls manager{
      []() -> Result<std::intptr_t> { return std::intptr_t{7}; },
      [](std::intptr_t, std::span<std::uint8_t>) { return platform::ServiceEnumeration{}; },
      [](std::intptr_t) { return Error(); },
  };
  platform::ServiceManagerCalls closed = manager;
  closed.Open = []() -> Result<std::intptr_t> { return Error::New("access denied"); };
  struct Case {
    const char* name;
    platform::OccupantCalls calls;
    std::int64_t pid;
    const char* kind;  // nullptr: the lookup fails
    std::vector<std::string> names;
  } cases[] = {
      {"cgroup", proc, 700, kKindSystemdSystem, {"nginx.service"}},
      {"cgroup unreadable", proc, 1, nullptr, {}},
      {"service manager", manager, 700, kKindWindowsService, {}},
      {"service manager closed", closed, 700, nullptr, {}},
  };
  for (const Case& c : cases) {
    Result<ServiceSet> got = StepsFor(c.calls).Services(c.pid);
    if (c.kind == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Kind, c.kind) << c.name;
    EXPECT_EQ(got->Names, c.names) << c.name;
  }
}

}  // namespace
}  // namespace korvex::occupant
