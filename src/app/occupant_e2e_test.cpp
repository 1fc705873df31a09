// The occupant methods through the manager binary against real foreign
// programs on the router's port: a listener that never answers, an HTTP
// server of another deployment, a listener of another user, a router the
// manager recorded itself, and the manager's own router once its files are
// gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "base/rfc3339.h"
#include "lifecycle/router_sandbox_for_tests.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/occupant.h"
#include "platform/socket.h"
#include "platform/target.h"
#include "process/process.h"
#include "state/router_state.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

class OccupantE2ETest : public AppSandboxTest {
 protected:
  void SetUp() override { OpenSandbox("korvex-occupant-e2e-"); }
  void TearDown() override {
    for (auto& o : occupants_) {
      (void)o->proc->Kill();
      (void)o->proc->Wait(std::chrono::seconds(10));
    }
    CloseSandbox();
  }

  std::string Bin(const char* name) const {
    return path::native::Join({path::native::Dir(Self().Executable), std::string(name) + (platform::kWindows ? ".exe" : "")});
  }

  // A foreign program on the router's address (or on `bind`), started and
  // listening.
  Child* Occupant(const char* mode, bool as_nobody = false, const std::string& bind = "") {
    std::vector<std::string> args = {mode, bind.empty() ? listen_ : bind};
    std::string program = Bin("korvex-test-child");
    if (as_nobody) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    occupants_.push_back(Child::Start(program, args));
    Child* c = occupants_.back().get();
    if (c == nullptr) return nullptr;
    EXPECT_EQ(c->ReadLine(), "ready\n");
    return c;
  }

  // The router's port on an IPv6 host.
  std::string OnIPv6(const std::string& host) const { return "[" + host + "]" + listen_.substr(listen_.rfind(':')); }

  std::unique_ptr<Child> StartManager(const std::vector<std::string>& extra = {}) {
    return StartSandboxManager(ManagerEnv(), extra);
  }

  static std::string Ask(Child& c, const std::string& method, const std::string& params = "{}") {
    return c.Ask(method, params);
  }
  static std::string Fail(const std::string& code, const std::string& message) {
    return R"({"id":"1","error":{"code":")" + code + R"(","message":")" + message + R"("}})";
  }
  // An inspection of a listener that never answers spends one of its two
  // seconds on the version request; on a starved machine the look at every
  // process's descriptors may not fit in the other (Ask asks again then).
  static std::string Inspect(Child& m) { return Ask(m, "router.inspect_occupant"); }
  static std::string Terminate(Child& m, const std::string& token) {
    return Ask(m, "router.force_terminate_occupant", R"({"confirmation_token":")" + token + R"("})");
  }
  // The text of a string member, "" when absent.
  static std::string Member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + key.size();
    return json.substr(begin, json.find('"', begin) - begin);
  }

  // Waits for the occupant to exit (it was killed) and for its port to be
  // refused.
  void ExpectGone(Child& occupant) {
    auto st = occupant.proc->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.ok() && *st) << "the occupant still runs";
    EXPECT_FALSE(platform::DialTCP(Background(), listen_, std::chrono::seconds(1)).ok()) << "the port is still held";
  }

  std::vector<std::unique_ptr<Child>> occupants_;
};

TEST_F(OccupantE2ETest, NothingListens) {
  auto m = StartManager();
  ASSERT_TRUE(m);
  EXPECT_EQ(Inspect(*m), Fail("OCCUPANT_NOT_FOUND", "port occupant was not found"));
  EXPECT_EQ(Ask(*m, "router.inspect_occupant", R"({"x":1})"), Fail("INVALID_PARAMS", "invalid method parameters"));
  EXPECT_EQ(Ask(*m, "router.force_terminate_occupant"), Fail("INVALID_PARAMS", "confirmation_token is required"));
  EXPECT_EQ(Terminate(*m, "nope"), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  EXPECT_EQ(m->Finish().code, 0);
}

TEST_F(OccupantE2ETest, SilentListenerIsTerminatedWithItsToken) {
  Child* occupant = Occupant("listen");
  ASSERT_TRUE(occupant);
  auto m = StartManager();
  ASSERT_TRUE(m);
  const std::string first = Inspect(*m);
  if (platform::kWindows) {
    // Wine's listener table names no owner: nothing can be identified, and
    // nothing is terminated without a token.
    EXPECT_EQ(first, Fail("OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"));
    EXPECT_EQ(Terminate(*m, "nope"), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
    auto st = occupant->proc->Wait(std::chrono::milliseconds(0));
    EXPECT_TRUE(st.ok() && !*st) << "the occupant was terminated";
    EXPECT_EQ(m->Finish().code, 0);
    return;
  }
  const std::string pid = std::to_string(occupant->proc->pid());
  const std::string exe = *process::NormalizeExecutable(Bin("korvex-test-child"));
  const std::string token = Member(first, "confirmation_token");
  const std::string expires = Member(first, "expires_at");
  EXPECT_EQ(first, R"({"id":"1","result":{"pid":)" + pid +
                       R"(,"verification_mode":"verified_identity","process_name":"korvex-test-child","executable":")" +
                       exe + R"(","listen_addr":")" + listen_ +
                       R"(","recovery":{"action":"force_terminate"},"confirmation_token":")" + token +
                       R"(","expires_at":")" + expires + R"("}})");
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  Result<rfc3339::Instant> at = rfc3339::Parse(expires);
  ASSERT_TRUE(at.ok()) << expires;
  EXPECT_EQ(expires.back(), 'Z');
  const auto ahead = at->seconds - rfc3339::Instant::FromTimePoint(std::chrono::system_clock::now()).seconds;
  EXPECT_GE(ahead, 20);
  EXPECT_LE(ahead, 31);

  // A changed token is refused and uses up the real one.
  std::string altered = token;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Terminate(*m, altered), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  EXPECT_EQ(Terminate(*m, token), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  // A newer inspection replaces the token of an older one; spaces around a
  // token make another token.
  const std::string older = Member(Inspect(*m), "confirmation_token");
  const std::string newer = Member(Inspect(*m), "confirmation_token");
  EXPECT_EQ(Terminate(*m, older), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  const std::string spaced = Member(Inspect(*m), "confirmation_token");
  EXPECT_EQ(Terminate(*m, " " + spaced + " "), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  EXPECT_EQ(occupant->proc->Wait(std::chrono::milliseconds(0)).value_or(std::nullopt), std::nullopt);

  const std::string last = Member(Inspect(*m), "confirmation_token");
  EXPECT_EQ(Terminate(*m, last), R"({"id":"1","result":{"termination":"process_terminated","port_state":"released"}})");
  ExpectGone(*occupant);
  EXPECT_EQ(Terminate(*m, last), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  EXPECT_EQ(Inspect(*m), Fail("OCCUPANT_NOT_FOUND", "port occupant was not found"));
  EXPECT_EQ(m->Finish().code, 0);
}

TEST_F(OccupantE2ETest, ServerOfAnotherDeploymentIsTerminated) {
  if (platform::kWindows) GTEST_SKIP() << "Wine's listener table names no owner";
  Child* occupant = Occupant("http");
  ASSERT_TRUE(occupant);
  auto m = StartManager();
  ASSERT_TRUE(m);
  EXPECT_NE(Ask(*m, "router.status").find(R"("state":"unknown_occupant")"), std::string::npos);
  const std::string inspected = Inspect(*m);
  EXPECT_NE(inspected.find(R"("pid":)" + std::to_string(occupant->proc->pid()) + ","), std::string::npos) << inspected;
  EXPECT_EQ(Terminate(*m, Member(inspected, "confirmation_token")),
            R"({"id":"1","result":{"termination":"process_terminated","port_state":"released"}})");
  ExpectGone(*occupant);
  EXPECT_EQ(m->Finish().code, 0);
}

// A server bound to the IPv4-mapped form of the router's address holds that
// address, and is in the IPv6 listener table alone.
TEST_F(OccupantE2ETest, MappedIPv6ListenerIsTheHolder) {
  if (platform::kWindows) GTEST_SKIP() << "Wine's listener table names no owner";
  if (!platform::ListenTCP("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback";
  Child* occupant = Occupant("listen", false, OnIPv6("::ffff:127.0.0.1"));
  ASSERT_TRUE(occupant);
  auto m = StartManager();
  ASSERT_TRUE(m);
  EXPECT_NE(Ask(*m, "router.status").find(R"("state":"unknown_occupant")"), std::string::npos);
  const std::string inspected = Inspect(*m);
  const std::string token = Member(inspected, "confirmation_token");
  const std::string exe = *process::NormalizeExecutable(Bin("korvex-test-child"));
  EXPECT_EQ(inspected, R"({"id":"1","result":{"pid":)" + std::to_string(occupant->proc->pid()) +
                           R"(,"verification_mode":"verified_identity","process_name":"korvex-test-child","executable":")" +
                           exe + R"(","listen_addr":")" + listen_ +
                           R"(","recovery":{"action":"force_terminate"},"confirmation_token":")" + token +
                           R"(","expires_at":")" + Member(inspected, "expires_at") + R"("}})");
  EXPECT_EQ(Terminate(*m, token), R"({"id":"1","result":{"termination":"process_terminated","port_state":"released"}})");
  ExpectGone(*occupant);
  EXPECT_EQ(Inspect(*m), Fail("OCCUPANT_NOT_FOUND", "port occupant was not found"));
  EXPECT_EQ(m->Finish().code, 0);
}

// Other IPv6 listeners on the router's port: the dual-stack wildcard takes
// the router's address but names no single holder; the IPv6 loopback does
// not take it at all.
TEST_F(OccupantE2ETest, OtherIPv6ListenersAreNeverOffered) {
  if (platform::kWindows) GTEST_SKIP() << "Wine's listener table names no owner";
  if (!platform::ListenTCP("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    const char* host;
    const char* state;
    std::string inspected;
  };
  const Case cases[] = {
      {"::", "unknown_occupant", Fail("OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable")},
      {"::1", "absent", Fail("OCCUPANT_NOT_FOUND", "port occupant was not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Child* occupant = Occupant("listen", false, OnIPv6(c.host));
    ASSERT_TRUE(occupant);
    if (c.host == std::string("::") && !platform::DialTCP(Background(), listen_, std::chrono::seconds(5)).ok()) {
      GTEST_SKIP() << "IPv6 sockets of this system take no IPv4 (net.ipv6.bindv6only)";
    }
    auto m = StartManager();
    ASSERT_TRUE(m);
    const std::string status = Ask(*m, "router.status");
    EXPECT_NE(status.find(std::string(R"("state":")") + c.state + "\""), std::string::npos) << status;
    EXPECT_EQ(Inspect(*m), c.inspected);
    EXPECT_EQ(Terminate(*m, "x"), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
    EXPECT_EQ(m->Finish().code, 0);
    EXPECT_EQ(occupant->proc->Wait(std::chrono::milliseconds(0)).value_or(std::nullopt), std::nullopt);
    (void)occupant->proc->Kill();
    (void)occupant->proc->Wait(std::chrono::seconds(10));
  }
}

TEST_F(OccupantE2ETest, ListenerOfAnotherUserIsNeverOffered) {
  if (platform::kWindows) GTEST_SKIP() << "Wine runs every process as one user";
  if (platform::CurrentUserID().value_or("") != "0") GTEST_SKIP() << "needs root to start a process as another user";
  Child* occupant = Occupant("listen", /*as_nobody=*/true);
  ASSERT_TRUE(occupant);
  auto m = StartManager();
  ASSERT_TRUE(m);
  // Running as root the manager could kill it, so the refusal is its own.
  EXPECT_EQ(Inspect(*m),
            R"({"id":"1","result":{"pid":)" + std::to_string(occupant->proc->pid()) +
                R"(,"verification_mode":"windows_pid_only","listen_addr":")" + listen_ +
                R"(","recovery":{"action":"manual_stop_required","reason":"different_user"}}})");
  EXPECT_EQ(Terminate(*m, "x"), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  EXPECT_EQ(occupant->proc->Wait(std::chrono::milliseconds(0)).value_or(std::nullopt), std::nullopt);
  EXPECT_EQ(m->Finish().code, 0);
}

TEST_F(OccupantE2ETest, RecordedRoutersAreNeverOffered) {
  if (platform::kWindows) GTEST_SKIP() << "Wine's listener table names no owner";
  Child* occupant = Occupant("listen");
  ASSERT_TRUE(occupant);
  Result<process::Identity> id = process::Inspect(occupant->proc->pid());
  ASSERT_TRUE(id.ok());
  state::RouterState record;
  record.PID = id->PID;
  record.ListenAddr = "http://" + listen_;
  record.ProcessStartedAt = id->StartedAt;
  record.ProcessExecutable = id->Executable;
  record.Owner = "cli";
  ASSERT_FALSE(state::Write(P("state/setup-state.json"), record));
  auto m = StartManager();
  ASSERT_TRUE(m);
  const std::string protected_one = Inspect(*m);
  EXPECT_NE(protected_one.find(R"("recovery":{"action":"unavailable","reason":"protected_process"}})"),
            std::string::npos)
      << protected_one;
  EXPECT_EQ(protected_one.find("confirmation_token"), std::string::npos);

  // A record that cannot be read protects nothing.
  std::ofstream(fs::u8path(P("state/setup-state.json"))) << "{";
  const std::string offered = Inspect(*m);
  EXPECT_NE(offered.find(R"("recovery":{"action":"force_terminate"})"), std::string::npos) << offered;
  // The record is back before the termination: it is checked again.
  ASSERT_FALSE(state::Write(P("state/setup-state.json"), record));
  EXPECT_EQ(Terminate(*m, Member(offered, "confirmation_token")),
            Fail("OCCUPANT_PROTECTED", "port occupant is protected"));
  EXPECT_EQ(occupant->proc->Wait(std::chrono::milliseconds(0)).value_or(std::nullopt), std::nullopt);
  ASSERT_TRUE(platform::Remove(P("state/setup-state.json")).ok());

  // The manager's own router answers for itself.
  EXPECT_EQ(Inspect(*m).find("protected_process"), std::string::npos);
  EXPECT_EQ(m->Finish().code, 0);
}

TEST_F(OccupantE2ETest, StartedRouterIsProtected) {
  auto m = StartManager();
  ASSERT_TRUE(m);
  const std::string started = Ask(*m, "router.start", R"({"owner":"cli"})");
  ASSERT_NE(started.find(R"("state":"external_compatible")"), std::string::npos) << started;
  EXPECT_EQ(Inspect(*m), Fail("OCCUPANT_PROTECTED", "port occupant is protected"));
  EXPECT_EQ(Terminate(*m, "x"), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  EXPECT_EQ(Ask(*m, "router.stop"), R"({"id":"1","result":{"state":"absent"}})");
  EXPECT_EQ(m->Finish().code, 0);
}

// The manager's own router, of either owner, once the user removed the
// state folder and the desktop data folder while the manager runs:
// discovery sees a stranger on the port, yet the router is never offered
// nor terminated, and the desktop one still ends with its session.
TEST_F(OccupantE2ETest, OwnRouterWithoutItsFilesIsNeverOffered) {
  // The desktop session first: the command-line manager after it reads a
  // boot clock of its own, and is given no identity of this test.
  for (const bool desktop : {true, false}) {
    const std::string owner = desktop ? "desktop" : "cli";
    SCOPED_TRACE(owner);
    auto m = StartManager(desktop ? DesktopSession() : std::vector<std::string>{});
    ASSERT_TRUE(m);
    const std::string started = Ask(*m, "router.start", R"({"owner":")" + owner + "\"}");
    ASSERT_NE(started.find(R"("owner":")" + owner + "\""), std::string::npos) << started;
    const std::size_t at = started.find(R"("pid":)");
    ASSERT_NE(at, std::string::npos) << started;
    const std::int64_t router = std::stoll(started.substr(at + 6));

    for (const char* record : {"data/desktop-state.json", "state/setup-state.json"}) {
      std::error_code ec;
      fs::remove(fs::u8path(P(record)), ec);
      ASSERT_FALSE(fs::exists(fs::u8path(P(record)))) << record;
    }
    // Windows keeps the files that are open (the ownership lock, the
    // session logs) and so their folders; the records are what matters.
    for (const char* folder : {"data", "state"}) {
      if (platform::kWindows) break;
      std::error_code ec;
      fs::remove_all(fs::u8path(P(folder)), ec);
      ASSERT_FALSE(fs::exists(fs::u8path(P(folder)))) << folder;
    }

    EXPECT_NE(Ask(*m, "router.status").find(R"("state":"unknown_occupant")"), std::string::npos);
    const std::string inspected = Inspect(*m);
    if (platform::kWindows) {
      // Wine's listener table names no owner.
      EXPECT_EQ(inspected, Fail("OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"));
    } else {
      EXPECT_NE(inspected.find(R"({"id":"1","result":{"pid":)" + std::to_string(router) + ","), std::string::npos)
          << inspected;
      EXPECT_NE(inspected.find(R"("recovery":{"action":"unavailable","reason":"protected_process"}})"),
                std::string::npos)
          << inspected;
    }
    // A token offered all the same is taken at its word.
    const std::string token = Member(inspected, "confirmation_token");
    EXPECT_EQ(token, "") << inspected;
    EXPECT_EQ(Terminate(*m, token.empty() ? "x" : token), Fail("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
    EXPECT_FALSE(ProcessGone(router)) << "the manager's own router was terminated";
    EXPECT_TRUE(platform::DialTCP(Background(), listen_, std::chrono::seconds(5)).ok()) << "the router left its port";
    // Nothing was reported as exited.
    EXPECT_NE(Ask(*m, "router.status").find(R"("state":"unknown_occupant")"), std::string::npos);

    Finished f = m->Finish();
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.err, "");
    if (desktop) {
      EXPECT_TRUE(GoneSoon(router)) << "the desktop router outlived its session";
    } else {
      // A command-line router outlives its manager; the test ends it.
      EXPECT_FALSE(ProcessGone(router));
      (void)platform::SignalProcess(router, platform::ProcessSignal::kKill);
      EXPECT_TRUE(GoneSoon(router));
    }
  }
}

}  // namespace
}  // namespace korvex::app
