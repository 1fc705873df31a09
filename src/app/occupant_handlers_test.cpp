/*
 * Tests the occupant handlers through a real protocol server, and tests the protection checks
 * against state files written to a temporary folder. FakeOccupant returns whatever inspection or
 * termination result a test stores in it, and records each token and inspection call, so tests can
 * show which requests reach the service. Call sends one JSON request line and strips the trailing
 * newline, so replies compare exactly with literal JSON. The protection tests cover recorded
 * routers, corrupt state files and the manager's own router set.
 */
#include "app/occupant_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/occupant_wiring.h"
#include "occupant/errors.h"
#include "platform/process.h"
#include "state/router_state.h"

namespace korvex::app {
namespace {

// The defaults make an unconfigured fake fail: Inspect answers OCCUPANT_NOT_FOUND and
// ForceTerminate answers CONFIRMATION_EXPIRED.
struct FakeOccupant : OccupantService {
  Result<occupant::Inspection> inspection = occupant::ErrOccupantNotFound;
  Result<occupant::TerminationResult> termination = occupant::ErrConfirmationExpired;
  // Tokens exactly as the service received them, so a test can show they are not trimmed.
  std::vector<std::string> tokens;
  int inspections = 0;

  Result<occupant::Inspection> Inspect(const ContextPtr&) override {
    ++inspections;
    return inspection;
  }
  Result<occupant::TerminationResult> ForceTerminate(const ContextPtr&, std::string_view token) override {
    // Copied into a string because the handler wipes its own buffer right after this call returns.
    tokens.emplace_back(token);
    return termination;
  }
};

std::string Call(OccupantHandlers& h, const char* method, const std::string& params) {
  protocol::HandlerTable table;
  // The no-op deleter wraps the caller's object without ever deleting it, so h must outlive the
  // call.
  auto shared = std::shared_ptr<OccupantHandlers>(&h, [](OccupantHandlers*) {});
  OccupantHandlers::Register(shared, table);
  // A fresh table and server per call, so every request sees only these two methods.
  protocol::Server server = protocol::NewServer(std::move(table));
  std::string line =
      server.HandleLine(Background(), std::string(R"({"id":"1","method":")") + method + R"(","params":)" + params + "}");
  // HandleLine ends its reply with a newline, which the literal expectations leave out.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The id is always "1", matching the request that Call builds.
std::string ErrorReply(const std::string& code, const std::string& message) {
  return R"({"id":"1","error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

TEST(OccupantErrorTest, TableOrderDecides) {
  struct Case {
    Error err;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {occupant::ErrOccupantNotFound, "OCCUPANT_NOT_FOUND", "port occupant was not found"},
      {occupant::ErrOccupantNotOwned, "OCCUPANT_NOT_OWNED", "port occupant belongs to another user"},
      {occupant::ErrOccupantIdentityUnavailable, "OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"},
      {occupant::ErrOccupantChanged, "OCCUPANT_CHANGED", "port occupant changed"},
      {occupant::ErrOccupantProtected, "OCCUPANT_PROTECTED", "port occupant is protected"},
      {occupant::ErrOccupantPermissionDenied, "OCCUPANT_PERMISSION_DENIED",
       "permission to terminate port occupant was denied"},
      {occupant::ErrOccupantTerminationFailed, "OCCUPANT_TERMINATION_FAILED", "port occupant could not be terminated"},
      {occupant::ErrPortReleaseTimeout, "PORT_RELEASE_TIMEOUT", "router port was not released"},
      {occupant::ErrConfirmationExpired, "CONFIRMATION_EXPIRED", "occupant confirmation expired"},
      {Error::Wrap("step", occupant::ErrOccupantChanged), "OCCUPANT_CHANGED", "port occupant changed"},
      // Both kinds in one chain: the earlier row of the table answers.
      {Error::Join({occupant::ErrOccupantProtected, Error::Wrap("x", occupant::ErrOccupantChanged)}),
       "OCCUPANT_CHANGED", "port occupant changed"},
      {ErrDeadlineExceeded, "OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"},
      {Error::New("secret detail"), "OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"},
  };
  // A failing case prints the input error's message to show which row broke.
  for (const Case& c : cases) {
    protocol::Error e = mapOccupantError(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.Message();
    EXPECT_EQ(e.message, c.message) << c.err.Message();
  }
}

TEST(OccupantHandlersTest, Inspect) {
  auto fake = std::make_shared<FakeOccupant>();
  OccupantHandlers h(fake);
  // Unexpected parameters are refused by decoding, and the count check below shows the service was
  // not reached.
  EXPECT_EQ(Call(h, "router.inspect_occupant", R"({"a":1})"), ErrorReply("INVALID_PARAMS", "invalid method parameters"));
  EXPECT_EQ(fake->inspections, 0);
  // With {} the call reaches the fake, whose default inspection fails as not found.
  EXPECT_EQ(Call(h, "router.inspect_occupant", "{}"), ErrorReply("OCCUPANT_NOT_FOUND", "port occupant was not found"));

  occupant::Inspection plain;
  plain.PID = 0;
  plain.VerificationMode = "windows_pid_only";
  plain.ListenAddr = "127.0.0.1:19099";
  plain.Recovery = {"unavailable", "identity_unavailable"};
  fake->inspection = plain;
  // pid 0 is still written, while the empty process name, executable, token and expiry are left
  // out of the reply.
  EXPECT_EQ(Call(h, "router.inspect_occupant", "{}"),
            R"({"id":"1","result":{"pid":0,"verification_mode":"windows_pid_only","listen_addr":"127.0.0.1:19099",)"
            R"("recovery":{"action":"unavailable","reason":"identity_unavailable"}}})");

  occupant::Inspection full = plain;
  full.PID = 42;
  full.VerificationMode = "verified_identity";
  full.ProcessName = "a<b>.exe";
  full.Executable = "C:\\x\\a<b>.exe";
  // An empty recovery reason is omitted, as the expected JSON shows.
  full.Recovery = {"force_terminate", ""};
  full.ConfirmationToken = "tok";
  full.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
                   std::chrono::microseconds(120);
  fake->inspection = full;
  EXPECT_EQ(Call(h, "router.inspect_occupant", "null"),
            R"({"id":"1","result":{"pid":42,"verification_mode":"verified_identity","process_name":"a\u003cb\u003e.exe",)"
            R"("executable":"C:\\x\\a\u003cb\u003e.exe","listen_addr":"127.0.0.1:19099",)"
            R"("recovery":{"action":"force_terminate"},"confirmation_token":"tok",)"
            R"("expires_at":"2026-01-01T00:00:00.00012Z"}})");

  occupant::Inspection managed = plain;
  managed.Recovery = {"manual_stop_required", "service_managed"};
  managed.Supervisor = occupant::Supervisor{"windows_service", "system", {"A", "B"}};
  fake->inspection = managed;
  // Only the supervisor object is checked, with its identifiers kept in order.
  EXPECT_NE(Call(h, "router.inspect_occupant", "{}")
                .find(R"("supervisor":{"kind":"windows_service","scope":"system","identifiers":["A","B"]}})"),
            std::string::npos);

  OccupantHandlers none(nullptr);
  EXPECT_EQ(Call(none, "router.inspect_occupant", "{}"),
            ErrorReply("OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"));
}

TEST(OccupantHandlersTest, ForceTerminate) {
  auto fake = std::make_shared<FakeOccupant>();
  OccupantHandlers h(fake);
  // Missing, empty and blank tokens, the last using a tab and U+3000, all get the specific
  // message.
  for (const char* params : {"{}", R"({"confirmation_token":""})", R"({"confirmation_token":" \t\u3000"})"}) {
    EXPECT_EQ(Call(h, "router.force_terminate_occupant", params),
              ErrorReply("INVALID_PARAMS", "confirmation_token is required"))
        << params;
  }
  // A token of the wrong type fails decoding, which gives the generic invalid-parameters message
  // instead.
  EXPECT_EQ(Call(h, "router.force_terminate_occupant", R"({"confirmation_token":1})"),
            ErrorReply("INVALID_PARAMS", "invalid method parameters"));
  EXPECT_TRUE(fake->tokens.empty());

  // Surrounding spaces pass the blank check and reach the service unchanged.
  EXPECT_EQ(Call(h, "router.force_terminate_occupant", R"({"confirmation_token":" T "})"),
            ErrorReply("CONFIRMATION_EXPIRED", "occupant confirmation expired"));
  ASSERT_EQ(fake->tokens.size(), 1u);
  EXPECT_EQ(fake->tokens[0], " T ");

  // A default-constructed result is expected to serialise as process_terminated and released.
  fake->termination = occupant::TerminationResult{};
  EXPECT_EQ(Call(h, "router.force_terminate_occupant", R"({"confirmation_token":"T"})"),
            R"({"id":"1","result":{"termination":"process_terminated","port_state":"released"}})");

  OccupantHandlers none(nullptr);
  // The blank check comes before the null-service check, so the parameter error wins.
  EXPECT_EQ(Call(none, "router.force_terminate_occupant", R"({"confirmation_token":"   "})"),
            ErrorReply("INVALID_PARAMS", "confirmation_token is required"));
  EXPECT_EQ(Call(none, "router.force_terminate_occupant", R"({"confirmation_token":"T"})"),
            ErrorReply("OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable"));
}

TEST(OccupantProtectionTest, RecordedRoutersAreProtected) {
  namespace fs = std::filesystem;
  // A random suffix keeps concurrent runs apart.
  const fs::path dir = fs::temp_directory_path() / ("korvex-occupant-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  paths::Paths p;
  p.DesktopStateFile = (dir / "desktop-state.json").string();
  p.CLIStateFile = (dir / "setup-state.json").string();
  const process::Identity router{4242, "2026-01-02T03:04:05.5Z", "/opt/korvex-router"};
  occupant::Identity occupant;
  occupant.Process = router;

  // With neither file present, nothing is recorded.
  EXPECT_FALSE(IsRecordedRouter(p, occupant));
  EXPECT_FALSE(IsRecordedRouterPID(p, 4242));

  state::RouterState cli;
  cli.PID = 4242;
  // The same instant written with another number of digits still matches, so identities are
  // compared as times, not as text.
  cli.ProcessStartedAt = "2026-01-02T03:04:05.500Z";  // the same instant, written otherwise
  cli.ProcessExecutable = router.Executable;
  // state::Write returns a falsy value on success.
  ASSERT_FALSE(state::Write(p.CLIStateFile, cli));
  EXPECT_TRUE(IsRecordedRouter(p, occupant));
  EXPECT_TRUE(IsRecordedRouterPID(p, 4242));
  EXPECT_FALSE(IsRecordedRouterPID(p, 4243));
  // PID 0 never matches, even though no record holds it.
  EXPECT_FALSE(IsRecordedRouterPID(p, 0));
  occupant::Identity restarted = occupant;
  restarted.Process.StartedAt = "2026-01-02T03:04:06Z";
  // A different start time means a different process, so it is not protected.
  EXPECT_FALSE(IsRecordedRouter(p, restarted));

  // A corrupt desktop file is skipped; the CLI record still protects.
  std::ofstream(p.DesktopStateFile) << "{";
  // A corrupt desktop file is skipped, not treated as a failure.
  EXPECT_TRUE(IsRecordedRouter(p, occupant));
  // A corrupt CLI file protects nothing.
  std::ofstream(p.CLIStateFile) << "{";
  // With both files corrupt, nothing is protected, whether by identity or by PID.
  EXPECT_FALSE(IsRecordedRouter(p, occupant));
  EXPECT_FALSE(IsRecordedRouterPID(p, 4242));

  state::RouterState desktop = cli;
  desktop.PID = 77;
  // The desktop record at PID 77 still counts while the CLI file stays corrupt.
  ASSERT_FALSE(state::Write(p.DesktopStateFile, desktop));
  EXPECT_TRUE(IsRecordedRouterPID(p, 77));
  std::error_code ec;
  // Cleanup errors are ignored so they cannot fail the test.
  fs::remove_all(dir, ec);
}

// With no state file at all, the manager's own routers (this test process
// stands for one) are protected while their identity validates.
TEST(OccupantProtectionTest, OwnRoutersNeedNoRecord) {
  // The running test process serves as a router that passes identity validation.
  Result<process::Identity> self = process::Inspect(platform::CurrentProcessId());
  ASSERT_TRUE(self.ok());
  paths::Paths p;
  // A folder that does not exist, so no state file can match and only the owned set decides.
  p.DesktopStateFile = (std::filesystem::temp_directory_path() / "korvex-no-such-dir" / "desktop-state.json").string();
  p.CLIStateFile = (std::filesystem::temp_directory_path() / "korvex-no-such-dir" / "setup-state.json").string();
  occupant::Identity occupant;
  occupant.Process = *self;
  process::Identity restarted = *self;
  restarted.StartedAt = "2001-02-03T04:05:06Z";

  struct Case {
    const char* name;
    std::optional<process::Identity> own;  // none: no set at all
    bool protect;
  };
  // A default identity protects nothing. The restarted entry keeps self's PID but a start time
  // that no longer validates, and the tests expect it to protect neither by identity nor by PID.
  const Case cases[] = {
      {"no set", std::nullopt, false},
      {"empty set", process::Identity{}, false},
      {"launched by this manager", *self, true},
      {"its PID reused since", restarted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle::OwnedRouters own([](const process::Identity& id, std::string_view expected) {
      return process::Validate(id, expected);
    });
    if (c.own) own.Add(*c.own);
    // A null pointer stands for no set at all, which both checks accept.
    const lifecycle::OwnedRouters* set = c.own ? &own : nullptr;
    EXPECT_EQ(IsProtectedRouter(p, set, occupant), c.protect);
    EXPECT_EQ(IsProtectedRouterPID(p, set, self->PID), c.protect);
  }
}

}  // namespace
}  // namespace korvex::app
