/*
 * Tests the discoverer by putting a fake behind every outside effect. RunCase builds a Config
 * whose ReadState, ValidateProcess, DialContext and HTTPClient all answer from one Case row, runs
 * one of the three discovery calls and hands back the Result, which the tests compare with the
 * row's expectations. The decision table covers closed addresses, unusable "/version" answers,
 * matched records, and legacy or stale records. Further tests check what each answer carries, how
 * each step's deadline relates to the caller's, the defaults and the development-ID rule. The live
 * tests keep the real dialer and client and point them at loopback servers.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "httpclient/test_server.h"
#include "platform/free_port_for_tests.h"
#include "platform/socket.h"

// The case tables leave trailing expectations out when they are empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvex::discovery {
namespace {

using process::Status;
using state::RouterState;
using namespace std::chrono_literals;

constexpr const char* kBase = "http://127.0.0.1:19099";
constexpr const char* kDeployment = "velmorant-production";
// These paths are never opened. The fake ReadState compares a path with kDesktopPath and hands the
// CLI file to every other path.
constexpr const char* kDesktopPath = "/fake/desktop-state.json";
constexpr const char* kCLIPath = "/fake/setup-state.json";

// Router PID 100 with manager PID 200. Session, installation and generation equal what RunCase
// puts in Config ("session-1", "install-1", 2), so by default the record belongs to the current
// lineage. The router is validated against BinaryPath and the manager against
// ManagerProcessExecutable.
RouterState DesktopRecord() {
  RouterState s;
  s.PID = 100;
  s.ListenAddr = kBase;
  s.BinaryPath = "/opt/korvex-router";
  s.LogPath = "/logs/desktop.log";
  s.StartedAt = "2026-03-01T10:00:00Z";
  s.ProcessStartedAt = "2026-03-01T09:59:59.5Z";
  s.ProcessExecutable = "/opt/korvex-router";
  s.Owner = "desktop";
  s.DesktopSessionID = "session-1";
  s.InstallationID = "install-1";
  s.PackageGeneration = 2;
  s.ManagerPID = 200;
  s.ManagerProcessStartedAt = "2026-03-01T09:59:00Z";
  s.ManagerProcessExecutable = "/opt/manager";
  s.ManagerVersion = "0.3.7";
  s.RouterVersion = "fr-1";
  s.DeploymentID = kDeployment;
  s.ManagementProtocolVersion = "4";
  return s;
}

// A record as an older manager wrote it: no installation, no generation.
RouterState LegacyDesktopRecord(const std::string& protocol) {
  // Only the protocol varies. The table expects "1" and "3" to be classified legacy_managed, and
  // "2" not.
  RouterState s = DesktopRecord();
  s.InstallationID.clear();
  s.PackageGeneration = 0;
  s.ManagementProtocolVersion = protocol;
  return s;
}

// Router PID 300 with no manager, session or installation fields. It counts as matched only
// through PID, deployment and address.
RouterState CLIRecord() {
  RouterState s;
  s.PID = 300;
  s.ListenAddr = kBase;
  s.BinaryPath = "/opt/korvex-router";
  s.LogPath = "/logs/cli.log";
  s.StartedAt = "2026-03-01T10:00:00Z";
  s.ProcessStartedAt = "2026-03-01T09:59:59Z";
  s.ProcessExecutable = "/opt/korvex-router";
  s.Owner = "cli";
  s.ManagerVersion = "0.3.7";
  s.RouterVersion = "fr-1";
  s.DeploymentID = kDeployment;
  s.ManagementProtocolVersion = "4";
  return s;
}

// Built by plain concatenation with no escaping, so deployment and protocol must not contain
// quotes. VersionBody(300) gives
// {"version":"fr-1","pid":300,"deployment_id":"<kDeployment>","management_protocol_version":"4"}.
std::string VersionBody(int64_t pid, const std::string& deployment = kDeployment, const std::string& protocol = "4") {
  return R"({"version":"fr-1","pid":)" + std::to_string(pid) + R"(,"deployment_id":")" + deployment +
         R"(","management_protocol_version":")" + protocol + R"("})";
}

// The error a real read of a missing file gives.
Error NotExistError() {
  // Reads a path that should not exist, so the fake returns the same error kind as a real missing
  // file. The table expects a missing file to give absent but a corrupt one to give stale, so the
  // kind matters. EXPECT_FALSE catches the path unexpectedly existing.
  auto r = state::Read("/nonexistent-korvex-dir/none/state.json");
  EXPECT_FALSE(r.ok());
  return r.error();
}

// Each state file is missing, corrupt or a record. The record is used only with kRecord.
enum class Source { kMissing, kCorrupt, kRecord };

struct File {
  Source source = Source::kMissing;
  RouterState record;
};
File Missing() { return {}; }
File Corrupt() { return {Source::kCorrupt, {}}; }
File Rec(RouterState s) { return {Source::kRecord, std::move(s)}; }

// A status of 0 makes FakeClient return an error instead of a response. kNoAnswer below is exactly
// that.
struct Answer {
  int status = 0;  // 0: the request fails
  std::string body;
};

// Answers from a map keyed by the full URL. A URL not in the map, or one with status 0, fails as
// "connection refused". Every request's URL and deadline are recorded in call order.
class FakeClient final : public httpclient::Client {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> urls;
  std::vector<std::optional<Clock::time_point>> deadlines;  // each request's
  korvex::Result<httpclient::Response> Do(const ContextPtr& ctx, const httpclient::Request& req) override {
    urls.push_back(req.url);
    // The only way the deadline tests can see the limit each request was given.
    deadlines.push_back(ctx->Deadline());
    auto it = answers.find(req.url);
    if (it == answers.end() || it->second.status == 0) return Error::New("connection refused");
    httpclient::Response resp;
    resp.status = it->second.status;
    resp.body = it->second.body;
    return resp;
  }
};

// The probe only needs a connect that succeeds. Reads give zero bytes and writes claim every byte.
class NullConn final : public platform::Conn {
 public:
  korvex::Result<size_t> Read(const ContextPtr&, void*, size_t) override { return size_t{0}; }
  korvex::Result<size_t> Write(const ContextPtr&, const void*, size_t n) override { return n; }
  void Close() override {}
  std::string RemoteAddress() const override { return ""; }
  std::string LocalAddress() const override { return ""; }
};

// Picks the public method. The two startup values pass owner "desktop" or "cli" to
// DiscoverStartupStatus.
enum class Call { kStatus, kHealth, kStartupDesktop, kStartupCLI };

// Fields in the positional order the table uses. Trailing expectations left out mean no owner, no
// matched state (PID 0) and an empty health status.
struct Case {
  std::string name;
  File desktop;
  File cli;
  std::map<int64_t, Status> live;  // PIDs not listed are absent
  // Whether the fake dialer connects. False models a closed address.
  bool open = false;
  Answer version;
  Answer health;
  Call call = Call::kStatus;
  // Runs after RunCase has filled every field and installed the fakes, so it can override any of
  // them.
  std::function<void(Config&)> tweak;
  std::string want;
  std::string want_owner;
  int64_t want_state_pid = 0;
  std::string want_health_status;
};

// Fresh per case, so counts and the validation log cover one discovery call. The entries in
// validated keep call order.
struct Env {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::atomic<int> reads{0};
  std::atomic<int> dials{0};
  std::vector<std::string> validated;  // "pid expected"
};

// The Config is the same for every row apart from tweak. Only the files, live PIDs, dial outcome
// and HTTP answers come from the row.
Result RunCase(const Case& c, Env& env) {
  Config cfg;
  cfg.BaseURL = kBase;
  cfg.DesktopStatePath = kDesktopPath;
  cfg.CLIStatePath = kCLIPath;
  cfg.DeploymentID = kDeployment;
  cfg.SessionID = "session-1";
  cfg.InstallationID = "install-1";
  cfg.PackageGeneration = 2;
  cfg.HTTPClient = env.client;
  // Counts each read. The table expects exactly two per call, whatever the outcome.
  cfg.ReadState = [&](const std::string& path) -> korvex::Result<RouterState> {
    ++env.reads;
    const File& f = path == kDesktopPath ? c.desktop : c.cli;
    if (f.source == Source::kMissing) return NotExistError();
    // The corrupt kind comes from wrapping an error in CorruptStateError. The message text plays
    // no part.
    if (f.source == Source::kCorrupt) return state::CorruptStateError(Error::New("invalid character 'x'"));
    return f.record;
  };
  // A PID not listed in live validates as absent. Stale comes with an error, and genuine comes
  // with an empty one.
  cfg.ValidateProcess = [&](const process::Identity& id, std::string_view expected) {
    env.validated.push_back(std::to_string(id.PID) + " " + std::string(expected));
    auto it = c.live.find(id.PID);
    if (it == c.live.end()) return process::Validation{Status::kAbsent, Error()};
    if (it->second == Status::kStale) return process::Validation{Status::kStale, Error::New("another process")};
    return process::Validation{it->second, Error()};
  };
  // Checks that the probe dials TCP to the host and port taken from kBase. A closed case fails
  // exactly here.
  cfg.DialContext = [&](const ContextPtr&, std::string_view network,
                        std::string_view address) -> korvex::Result<std::unique_ptr<platform::Conn>> {
    ++env.dials;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, "127.0.0.1:19099");
    if (!c.open) return Error::New("connection refused");
    return std::unique_ptr<platform::Conn>(new NullConn);
  };
  if (c.tweak) c.tweak(cfg);
  // Both URLs are always present in the map. A call that does not ask for "/health" simply leaves
  // that answer unused, and kNoAnswer makes a request fail.
  env.client->answers[std::string(kBase) + "/version"] = c.version;
  env.client->answers[std::string(kBase) + "/health"] = c.health;
  Discoverer d = Discoverer::New(cfg);
  switch (c.call) {
    case Call::kStatus: return d.DiscoverStatus(Background());
    case Call::kHealth: return d.Discover(Background());
    case Call::kStartupDesktop: return d.DiscoverStartupStatus(Background(), "desktop");
    case Call::kStartupCLI: return d.DiscoverStartupStatus(Background(), "cli");
  }
  // Reached only for a Call value outside the four listed.
  return {};
}

const Answer kNoAnswer{};
Answer Ok(std::string body) { return {200, std::move(body)}; }

// G and S stand for genuine and stale. dev returns a tweak that sets the discoverer's own
// DeploymentID.
TEST(DiscoveryTest, DecisionTable) {
  const auto G = Status::kGenuine;
  const auto S = Status::kStale;
  auto dev = [](std::string id) {
    return [id](Config& c) { c.DeploymentID = id; };
  };
  RouterState cli_dev = CLIRecord();
  // Trimmed and lower-cased, "  Dev " becomes "dev" and "UNKNOWN" becomes "unknown", so both count
  // as development IDs.
  cli_dev.DeploymentID = "  Dev ";
  RouterState cli_unknown = CLIRecord();
  cli_unknown.DeploymentID = "UNKNOWN";
  RouterState cli_slashes = CLIRecord();
  cli_slashes.ListenAddr = std::string(kBase) + "///";
  RouterState cli_named = CLIRecord();
  cli_named.ListenAddr = "http://localhost:19099";
  RouterState cli_upper = CLIRecord();
  cli_upper.ListenAddr = "HTTP://127.0.0.1:19099";
  // With a closed address this still gives degraded. With an open one the lineage mismatch gives
  // unknown_occupant.
  RouterState other_install = DesktopRecord();
  other_install.InstallationID = "install-2";
  // One empty required field makes the record unusable. The table expects absent even when both
  // processes are live.
  RouterState incomplete_desktop = DesktopRecord();
  incomplete_desktop.LogPath.clear();

  // Row order: name, desktop file, CLI file, live PIDs, open, "/version", "/health", call, tweak,
  // want, owner, state PID, health status. For example, "desktop router and manager live" has 100
  // and 200 genuine on a closed address, and gives degraded for owner "desktop" with state PID
  // 100.
  const Case cases[] = {
      // Closed address.
      {"nothing at all", Missing(), Missing(), {}, false, kNoAnswer, kNoAnswer, Call::kStatus, nullptr, kAbsent},
      {"desktop router exited", Rec(DesktopRecord()), Missing(), {{200, G}}, false, kNoAnswer, kNoAnswer,
       Call::kStatus, nullptr, kAbsent},
      {"corrupt desktop file", Corrupt(), Missing(), {}, false, kNoAnswer, kNoAnswer, Call::kStatus, nullptr, kStale},
      {"corrupt CLI file", Missing(), Corrupt(), {}, false, kNoAnswer, kNoAnswer, Call::kStatus, nullptr, kStale},
      {"desktop router and manager live", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, false, kNoAnswer,
       kNoAnswer, Call::kStatus, nullptr, kDegraded, "desktop", 100},
      {"desktop degraded needs no lineage", Rec(other_install), Missing(), {{100, G}, {200, G}}, false, kNoAnswer,
       kNoAnswer, Call::kStatus, nullptr, kDegraded, "desktop", 100},
      {"desktop manager gone", Rec(DesktopRecord()), Missing(), {{100, G}}, false, kNoAnswer, kNoAnswer,
       Call::kStatus, nullptr, kStale},
      {"desktop router pid reused", Rec(DesktopRecord()), Missing(), {{100, S}, {200, G}}, false, kNoAnswer,
       kNoAnswer, Call::kStatus, nullptr, kStale},
      {"incomplete desktop record", Rec(incomplete_desktop), Missing(), {{100, G}, {200, G}}, false, kNoAnswer,
       kNoAnswer, Call::kStatus, nullptr, kAbsent},
      {"stale CLI, status", Missing(), Rec(CLIRecord()), {{300, S}}, false, kNoAnswer, kNoAnswer, Call::kStatus,
       nullptr, kStale},
      {"stale CLI, desktop start", Missing(), Rec(CLIRecord()), {{300, S}}, false, kNoAnswer, kNoAnswer,
       Call::kStartupDesktop, nullptr, kAbsent},
      {"stale CLI, CLI start", Missing(), Rec(CLIRecord()), {{300, S}}, false, kNoAnswer, kNoAnswer,
       Call::kStartupCLI, nullptr, kStale},
      {"stale CLI, desktop start, desktop degraded", Rec(DesktopRecord()), Rec(CLIRecord()),
       {{100, G}, {200, G}, {300, S}}, false, kNoAnswer, kNoAnswer, Call::kStartupDesktop, nullptr, kDegraded,
       "desktop", 100},
      {"live CLI, production", Missing(), Rec(CLIRecord()), {{300, G}}, false, kNoAnswer, kNoAnswer, Call::kStatus,
       nullptr, kDegraded, "cli", 300},
      {"live CLI, dev build", Missing(), Rec(cli_dev), {{300, G}}, false, kNoAnswer, kNoAnswer, Call::kStatus,
       dev("  Dev "), kAbsent},
      {"live CLI, unknown build", Missing(), Rec(cli_unknown), {{300, G}}, false, kNoAnswer, kNoAnswer,
       Call::kStatus, dev("UNKNOWN"), kAbsent},
      {"live CLI of another deployment", Missing(), Rec(cli_unknown), {{300, G}}, false, kNoAnswer, kNoAnswer,
       Call::kStatus, nullptr, kAbsent},

      // Open address, "/version" unusable.
      {"404 on /version", Missing(), Missing(), {}, true, {404, "{}"}, kNoAnswer, Call::kStatus, nullptr,
       kUnknownOccupant},
      {"redirect on /version", Missing(), Rec(CLIRecord()), {{300, G}}, true, {302, ""}, kNoAnswer, Call::kStatus,
       nullptr, kUnknownOccupant},
      {"not JSON", Missing(), Rec(CLIRecord()), {{300, G}}, true, Ok("<html>"), kNoAnswer, Call::kStatus, nullptr,
       kUnknownOccupant},
      {"quoted pid", Missing(), Rec(CLIRecord()), {{300, G}}, true, Ok(R"({"pid":"300"})"), kNoAnswer,
       Call::kStatus, nullptr, kUnknownOccupant},
      {"fractional pid", Missing(), Rec(CLIRecord()), {{300, G}}, true, Ok(R"({"pid":300.5})"), kNoAnswer,
       Call::kStatus, nullptr, kUnknownOccupant},
      {"request fails", Missing(), Rec(CLIRecord()), {{300, G}}, true, kNoAnswer, kNoAnswer, Call::kStatus, nullptr,
       kUnknownOccupant},
      {"pid 0", Rec(DesktopRecord()), Rec(CLIRecord()), {{100, G}, {200, G}, {300, S}}, true, Ok(VersionBody(0)),
       kNoAnswer, Call::kStatus, nullptr, kUnknownOccupant},

      // Open address, matched records.
      {"desktop matched", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true, Ok(VersionBody(100)),
       kNoAnswer, Call::kStatus, nullptr, kDesktopOwned, "desktop", 100},
      {"desktop matched from another session", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, [](Config& c) { c.SessionID = "session-9"; }, kDesktopOwned,
       "desktop", 100},
      {"desktop healthy", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true, Ok(VersionBody(100)),
       Ok(R"({"status":"ok","upstream":"up"})"), Call::kHealth, nullptr, kDesktopOwned, "desktop", 100, "ok"},
      {"desktop health OK in upper case", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true,
       Ok(VersionBody(100)), Ok(R"({"status":"OK"})"), Call::kHealth, nullptr, kDegraded, "desktop", 100, "OK"},
      {"desktop health degraded", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true, Ok(VersionBody(100)),
       Ok(R"({"status":"degraded"})"), Call::kHealth, nullptr, kDegraded, "desktop", 100, "degraded"},
      {"desktop health 503", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true, Ok(VersionBody(100)),
       {503, R"({"status":"ok"})"}, Call::kHealth, nullptr, kDegraded, "desktop", 100, ""},
      {"desktop health fails", Rec(DesktopRecord()), Missing(), {{100, G}, {200, G}}, true, Ok(VersionBody(100)),
       kNoAnswer, Call::kHealth, nullptr, kDegraded, "desktop", 100, ""},
      {"CLI matched", Missing(), Rec(CLIRecord()), {{300, G}}, true, Ok(VersionBody(300)), kNoAnswer, Call::kStatus,
       nullptr, kExternalCompatible, "cli", 300},
      {"CLI matched, trailing bytes ignored", Missing(), Rec(CLIRecord()), {{300, G}}, true,
       Ok(VersionBody(300) + "garbage"), kNoAnswer, Call::kStatus, nullptr, kExternalCompatible, "cli", 300},
      {"CLI healthy", Missing(), Rec(CLIRecord()), {{300, G}}, true, Ok(VersionBody(300)), Ok(R"({"status":"ok"})"),
       Call::kHealth, nullptr, kExternalCompatible, "cli", 300, "ok"},
      {"CLI address with trailing slashes", Missing(), Rec(cli_slashes), {{300, G}}, true, Ok(VersionBody(300)),
       kNoAnswer, Call::kStatus, nullptr, kExternalCompatible, "cli", 300},
      {"CLI address by name", Missing(), Rec(cli_named), {{300, G}}, true, Ok(VersionBody(300)), kNoAnswer,
       Call::kStatus, nullptr, kUnknownOccupant},
      {"CLI address in other case", Missing(), Rec(cli_upper), {{300, G}}, true, Ok(VersionBody(300)), kNoAnswer,
       Call::kStatus, nullptr, kUnknownOccupant},
      {"CLI in a dev build is never matched", Missing(), Rec(cli_dev), {{300, G}}, true,
       Ok(VersionBody(300, "  Dev ")), kNoAnswer, Call::kStatus, dev("  Dev "), kUnknownOccupant},
      {"CLI reports another deployment", Missing(), Rec(CLIRecord()), {{300, G}}, true,
       Ok(VersionBody(300, "other")), kNoAnswer, Call::kStatus, nullptr, kUnknownOccupant},
      {"CLI reports another pid", Missing(), Rec(CLIRecord()), {{300, G}}, true, Ok(VersionBody(301)), kNoAnswer,
       Call::kStatus, nullptr, kUnknownOccupant},

      // Open address, legacy and stale.
      {"legacy protocol 3", Rec(LegacyDesktopRecord("3")), Missing(), {{100, G}}, true,
       Ok(VersionBody(100, "old", "3")), kNoAnswer, Call::kStatus, nullptr, kLegacyManaged, "desktop", 100},
      {"legacy protocol 1 with live manager", Rec(LegacyDesktopRecord("1")), Missing(), {{100, G}, {200, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, nullptr, kLegacyManaged, "desktop", 100},
      {"protocol 2 is not legacy, correlates", Rec(LegacyDesktopRecord("2")), Missing(), {{100, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, nullptr, kStale},
      {"protocol 2 is not legacy, no correlation", Rec(LegacyDesktopRecord("2")), Missing(), {{100, G}}, true,
       Ok(VersionBody(100, "old", "2")), kNoAnswer, Call::kStatus, nullptr, kUnknownOccupant},
      {"current lineage, manager gone, same session", Rec(DesktopRecord()), Missing(), {{100, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, nullptr, kStale},
      {"current lineage, manager gone, no session", Rec(DesktopRecord()), Missing(), {{100, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, [](Config& c) { c.SessionID.clear(); }, kStale},
      {"current lineage, manager gone, other session", Rec(DesktopRecord()), Missing(), {{100, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, [](Config& c) { c.SessionID = "session-9"; }, kLegacyManaged,
       "desktop", 100},
      {"another installation", Rec(other_install), Missing(), {{100, G}, {200, G}}, true, Ok(VersionBody(100)),
       kNoAnswer, Call::kStatus, nullptr, kUnknownOccupant},
      {"desktop router pid reused, correlates", Rec(DesktopRecord()), Missing(), {{100, S}, {200, G}}, true,
       Ok(VersionBody(100)), kNoAnswer, Call::kStatus, nullptr, kStale},
      {"CLI pid reused, correlates", Missing(), Rec(CLIRecord()), {{300, S}}, true, Ok(VersionBody(300)), kNoAnswer,
       Call::kStatus, nullptr, kStale},
      {"CLI pid reused, desktop start still stale", Missing(), Rec(CLIRecord()), {{300, S}}, true,
       Ok(VersionBody(300)), kNoAnswer, Call::kStartupDesktop, nullptr, kStale},
      {"CLI pid reused, other deployment", Missing(), Rec(CLIRecord()), {{300, S}}, true,
       Ok(VersionBody(300, "other")), kNoAnswer, Call::kStatus, nullptr, kUnknownOccupant},
  };

  for (const auto& c : cases) {
    Env env;
    // Each case builds its own Discoverer and fakes, so no state carries over between rows.
    Result r = RunCase(c, env);
    EXPECT_EQ(r.Classification, c.want) << c.name;
    EXPECT_EQ(r.Owner, c.want_owner) << c.name;
    // Set to the base URL for every classification, even absent.
    EXPECT_EQ(r.ListenAddr, kBase) << c.name;
    EXPECT_EQ(r.State.PID, c.want_state_pid) << c.name;
    if (c.want_state_pid == 0) {
      // With no match the whole State must be empty, not just its PID.
      EXPECT_EQ(r.State, RouterState()) << c.name;
    }
    EXPECT_EQ(r.Health.Status, c.want_health_status) << c.name;
    // Both files are read once and the address is dialled once on every path, including the early
    // absent and stale outcomes.
    EXPECT_EQ(env.reads.load(), 2) << c.name;
    EXPECT_EQ(env.dials.load(), 1) << c.name;
    // A closed address must send no HTTP request and leave Version empty.
    if (!c.open) {
      EXPECT_EQ(r.Version, VersionInfo()) << c.name;
      EXPECT_TRUE(env.client->urls.empty()) << c.name;
    }
  }
}

TEST(DiscoveryTest, WhatEachAnswerCarries) {
  // Matched: the "/version" answer and the record.
  Case matched{"matched", Missing(), Rec(CLIRecord()), {{300, Status::kGenuine}}, true, Ok(VersionBody(300))};
  // call defaults to kStatus, so only "/version" is requested.
  Env env;
  Result r = RunCase(matched, env);
  EXPECT_EQ(r.Version.Version, "fr-1");
  EXPECT_EQ(r.Version.PID, 300);
  EXPECT_EQ(r.Version.DeploymentID, kDeployment);
  EXPECT_EQ(r.Version.ManagementProtocolVersion, "4");
  EXPECT_EQ(r.State, CLIRecord());
  EXPECT_EQ(env.client->urls, std::vector<std::string>{std::string(kBase) + "/version"});
  // The router identity is validated against the recorded binary path.
  EXPECT_EQ(env.validated, std::vector<std::string>{"300 /opt/korvex-router"});

  // The manager is validated against its own recorded executable.
  Case desktop{"desktop", Rec(DesktopRecord()), Missing(), {{100, Status::kGenuine}, {200, Status::kGenuine}}, true,
               Ok(VersionBody(100))};
  Env env2;
  RunCase(desktop, env2);
  // The router is validated first, then the manager against its own executable.
  EXPECT_EQ(env2.validated, (std::vector<std::string>{"100 /opt/korvex-router", "200 /opt/manager"}));

  // What an unknown occupant's "/version" gave is kept.
  Case partial{"partial", Missing(), Missing(), {}, true, Ok(R"({"version":"x","pid":"bad"})")};
  Env env3;
  // The "pid" is a string here, which makes the answer unusable, yet the "version" field read from
  // it still reaches the Result.
  Result u = RunCase(partial, env3);
  EXPECT_EQ(u.Classification, kUnknownOccupant);
  EXPECT_EQ(u.Version.Version, "x");
}

// A status request has one second, as long as "/version" may take: an
// occupant that accepts and never answers must still leave the caller time
// to answer. A caller with time to spare gives "/version" its own limit.
TEST(DiscoveryTest, RequestsEndBeforeTheCallersDeadline) {
  // No state paths are set, so both records are missing. The dial always succeeds, and with no
  // answers in the map "/version" fails, giving unknown_occupant.
  auto client = std::make_shared<FakeClient>();
  Config cfg;
  cfg.BaseURL = kBase;
  cfg.DeploymentID = kDeployment;
  cfg.HTTPClient = client;
  cfg.DialContext = [](const ContextPtr&, std::string_view,
                       std::string_view) -> korvex::Result<std::unique_ptr<platform::Conn>> {
    return std::unique_ptr<platform::Conn>(new NullConn);
  };
  const Discoverer d = Discoverer::New(cfg);

  // The caller has exactly the one second that RequestTimeout would give. The request's deadline
  // must fall strictly before the caller's.
  auto [tight, cancel_tight] = WithTimeout(Background(), std::chrono::seconds(1));
  EXPECT_EQ(d.DiscoverStatus(tight).Classification, kUnknownOccupant);
  cancel_tight();
  ASSERT_EQ(client->deadlines.size(), 1u);
  ASSERT_TRUE(client->deadlines[0] && tight->Deadline());
  EXPECT_LT(*client->deadlines[0], *tight->Deadline());

  // With 30 s to spare, the request deadline must lie between before+1 s and after+1 s, which is
  // RequestTimeout measured from the call.
  auto [roomy, cancel_roomy] = WithTimeout(Background(), std::chrono::seconds(30));
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(d.DiscoverStatus(roomy).Classification, kUnknownOccupant);
  const Clock::time_point after = Clock::now();
  cancel_roomy();
  ASSERT_EQ(client->deadlines.size(), 2u);
  ASSERT_TRUE(client->deadlines[1]);
  EXPECT_GE(*client->deadlines[1], before + std::chrono::seconds(1));
  EXPECT_LE(*client->deadlines[1], after + std::chrono::seconds(1));
}

// What each step may wait for under callers with more or less time: a step
// keeps back only what the answer takes (a one-second status request still
// hears a router that answers after 800 ms), never runs into the caller's
// end, and a caller with little time left still gives a step most of it.
TEST(DiscoveryTest, EachStepKeepsBackOnlyWhatTheAnswerTakes) {
  // Exactly one member is set. A positive own means a fixed limit from the call; otherwise
  // kept_at_most bounds how early the step ends before the caller.
  struct Limit {
    Clock::duration own{};           // the step's own limit, from the call
    Clock::duration kept_at_most{};  // else: ends this much or less before the caller
  };
  auto own = [](Clock::duration d) { return Limit{d, {}}; };
  auto kept = [](Clock::duration d) { return Limit{{}, d}; };
  struct Row {
    const char* name;
    Clock::duration caller;  // zero: no deadline
    bool health;
    Limit probe, version, health_check;
  };
  // For example, the one-second status row gives the probe its own 250 ms, while "/version" must
  // end no more than 150 ms before the caller. With 200 ms left, both steps must end within 50 ms
  // of it. With 12 s or no deadline, every step uses its own limit.
  const Row rows[] = {
      {"one-second status request", 1s, false, own(250ms), kept(150ms)},
      {"a fifth of a second left", 200ms, false, kept(50ms), kept(50ms)},
      {"health check with two seconds left", 2s, true, own(250ms), own(1s), kept(150ms)},
      {"twelve-second health request", 12s, true, own(250ms), own(1s), own(11s)},
      {"no deadline", Clock::duration::zero(), true, own(250ms), own(1s), own(11s)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = std::make_shared<FakeClient>();
    client->answers[std::string(kBase) + "/version"] = Ok(VersionBody(300));
    client->answers[std::string(kBase) + "/health"] = Ok(R"({"status":"ok"})");
    std::optional<Clock::time_point> probe_deadline;
    Config cfg;
    cfg.BaseURL = kBase;
    cfg.CLIStatePath = kCLIPath;
    cfg.DeploymentID = kDeployment;
    cfg.HTTPClient = client;
    // Only CLIStatePath is set, so this always returns the CLI record and the desktop record stays
    // missing.
    cfg.ReadState = [](const std::string&) -> korvex::Result<RouterState> { return CLIRecord(); };
    cfg.ValidateProcess = [](const process::Identity&, std::string_view) {
      return process::Validation{Status::kGenuine, Error()};
    };
    cfg.DialContext = [&](const ContextPtr& ctx, std::string_view,
                          std::string_view) -> korvex::Result<std::unique_ptr<platform::Conn>> {
      probe_deadline = ctx->Deadline();
      return std::unique_ptr<platform::Conn>(new NullConn);
    };
    const Discoverer d = Discoverer::New(cfg);

    // A zero caller duration uses WithCancel, so the caller has no deadline at all.
    auto [caller, cancel] = row.caller > Clock::duration::zero() ? WithTimeout(Background(), row.caller)
                                                                   : WithCancel(Background());
    // The call is bracketed by before and after, so own-limit deadlines can be checked within a
    // window despite the time the call takes.
    const Clock::time_point before = Clock::now();
    const Result r = row.health ? d.Discover(caller) : d.DiscoverStatus(caller);
    const Clock::time_point after = Clock::now();
    // Read before cancel so the caller's end is the one the steps saw.
    const std::optional<Clock::time_point> caller_end = caller->Deadline();
    cancel();
    // Every step must succeed in time for a match, otherwise the deadline checks below would test
    // a failed path.
    EXPECT_EQ(r.Classification, kExternalCompatible);

    // Compared in microseconds so failures print readable numbers.
    auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    auto check = [&](const char* step, const std::optional<Clock::time_point>& got, const Limit& want) {
      SCOPED_TRACE(step);
      ASSERT_TRUE(got);
      // An own limit must land between before+own and after+own.
      if (want.own > Clock::duration::zero()) {
        EXPECT_GE(us(*got - before), us(want.own));
        EXPECT_LE(us(*got - after), us(want.own));
        return;
      }
      // Otherwise the step ends strictly before the caller, and never more than kept_at_most
      // before it.
      ASSERT_TRUE(caller_end);
      // Microseconds the step ends before its caller.
      EXPECT_LE(us(*caller_end - *got), us(want.kept_at_most));
      EXPECT_GT(us(*caller_end - *got), 0);
    };
    check("probe", probe_deadline, row.probe);
    // A status call makes one request and a health call two, "/version" then "/health".
    ASSERT_EQ(client->deadlines.size(), row.health ? 2u : 1u);
    check("/version", client->deadlines[0], row.version);
    if (row.health) check("/health", client->deadlines[1], row.health_check);
  }
}

// A base URL with no usable host is never dialled, yet both files are still read. ListenAddr
// echoes the base URL unchanged, and the result is unknown_occupant.
TEST(DiscoveryTest, BaseURLWithoutHostStillReadsBothFiles) {
  for (const char* base : {"http:///nohost", "::not a url"}) {
    Case c{"no host", Rec(DesktopRecord()), Rec(CLIRecord()), {}, true, Ok(VersionBody(300))};
    c.tweak = [base](Config& cfg) { cfg.BaseURL = base; };
    Env env;
    Result r = RunCase(c, env);
    EXPECT_EQ(r.Classification, kUnknownOccupant) << base;
    EXPECT_EQ(r.ListenAddr, base) << base;
    EXPECT_EQ(env.reads.load(), 2) << base;
    EXPECT_EQ(env.dials.load(), 0) << base;
  }
}

TEST(DiscoveryTest, DefaultsAndDevelopmentIDs) {
  // An empty Config gets every default listed in the header.
  Discoverer d = Discoverer::New({});
  EXPECT_EQ(d.config().BaseURL, "http://127.0.0.1:19099");
  EXPECT_EQ(d.config().ManagementProtocolVersion, "4");
  // The build's deployment identifier; only its non-emptiness is checked.
  EXPECT_FALSE(d.config().DeploymentID.empty());
  EXPECT_EQ(d.config().PortTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(d.config().RequestTimeout, std::chrono::seconds(1));
  EXPECT_EQ(d.config().HealthRequestTimeout, std::chrono::seconds(11));
  EXPECT_TRUE(d.config().DialContext && d.config().HTTPClient && d.config().ReadState && d.config().ValidateProcess);

  // Trimming covers tabs as well as spaces, and case is ignored.
  for (const char* id : {"", " ", "dev", " DEV\t", "Unknown", "unknown "}) EXPECT_TRUE(IsDevelopmentID(id)) << id;
  // Only the whole trimmed value is compared, so "development" does not count and inner spaces are
  // kept.
  for (const char* id : {"velmorant-production", "development", "d e v"}) EXPECT_FALSE(IsDevelopmentID(id)) << id;
}

// The real dialer, client and a loopback server behind them.
class LiveDiscoveryTest : public ::testing::Test {
 protected:
  // An empty path makes a record missing. The CLI path is set only when a record is given, and
  // ReadState returns that record.
  Config LiveConfig(const std::string& base, std::optional<RouterState> cli) {
    Config cfg;
    cfg.BaseURL = base;
    cfg.DesktopStatePath = "";
    cfg.CLIStatePath = cli ? kCLIPath : "";
    cfg.DeploymentID = kDeployment;
    cfg.ReadState = [cli](const std::string&) -> korvex::Result<RouterState> { return *cli; };
    // Every process counts as genuine, so only the network and the answers decide.
    cfg.ValidateProcess = [](const process::Identity&, std::string_view) {
      return process::Validation{Status::kGenuine, Error()};
    };
    return cfg;
  }
};

TEST_F(LiveDiscoveryTest, NothingListening) {
  // A loopback address for which the test expects nothing to be listening, so the probe fails and
  // the result is absent.
  std::string address = platform::FreeLoopbackAddressForTests();
  ASSERT_FALSE(address.empty());
  std::string base = "http://" + address;
  Result r = Discoverer::New(LiveConfig(base, std::nullopt)).DiscoverStatus(Background());
  EXPECT_EQ(r.Classification, kAbsent);
  EXPECT_EQ(r.ListenAddr, base);
}

TEST_F(LiveDiscoveryTest, RouterAndOccupants) {
  auto router = httpclient::TestServer::Start([](const ContextPtr&, const httpclient::ReceivedRequest& req) {
    if (req.target == "/version") return httpclient::TestServer::Respond(200, VersionBody(300));
    if (req.target == "/health") return httpclient::TestServer::Respond(200, R"({"status":"ok"})");
    return httpclient::TestServer::Respond(404, "");
  });
  ASSERT_TRUE(router.ok()) << router.error().Message();
  std::string router_base = (*router)->BaseURL();

  RouterState rec = CLIRecord();
  // The record's address equals the server's, so PID 300 and the deployment in the answer complete
  // a match. Discover also asks "/health", which returns "ok".
  rec.ListenAddr = router_base;
  Result r = Discoverer::New(LiveConfig(router_base, rec)).Discover(Background());
  EXPECT_EQ(r.Classification, kExternalCompatible);
  EXPECT_EQ(r.Health.Status, "ok");

  // Something else on the port: a 404, a redirect to the real router, an
  // oversized answer.
  std::string big = VersionBody(300);
  // Adds a 70,000-byte pad inside the JSON, past the default client's 65,536-byte body bound. The
  // expected result is unknown_occupant.
  big.insert(big.size() - 1, R"(,"pad":")" + std::string(70000, 'x') + "\"");
  auto other = httpclient::TestServer::Start([&](const ContextPtr&, const httpclient::ReceivedRequest& req) {
    // Redirects to the real router. The test expects unknown_occupant, so a 302 is not followed
    // into a match.
    if (req.target == "/version" && req.HeaderValue("X-Case").value_or("") == "") {
      return httpclient::TestServer::Respond(302, "", {{"Location", router_base + "/version"}});
    }
    return httpclient::TestServer::Respond(404, "");
  });
  ASSERT_TRUE(other.ok()) << other.error().Message();
  RouterState moved = CLIRecord();
  // The record points at this server, so only its answer decides.
  moved.ListenAddr = (*other)->BaseURL();
  EXPECT_EQ(Discoverer::New(LiveConfig((*other)->BaseURL(), moved)).DiscoverStatus(Background()).Classification,
            kUnknownOccupant);

  auto huge = httpclient::TestServer::Start([&](const ContextPtr&, const httpclient::ReceivedRequest&) {
    return httpclient::TestServer::Respond(200, big);
  });
  ASSERT_TRUE(huge.ok()) << huge.error().Message();
  RouterState huge_rec = CLIRecord();
  huge_rec.ListenAddr = (*huge)->BaseURL();
  EXPECT_EQ(Discoverer::New(LiveConfig((*huge)->BaseURL(), huge_rec)).DiscoverStatus(Background()).Classification,
            kUnknownOccupant);
}

TEST_F(LiveDiscoveryTest, CallerDeadlineMakesTheAddressClosed) {
  auto router = httpclient::TestServer::Start([](const ContextPtr&, const httpclient::ReceivedRequest&) {
    return httpclient::TestServer::Respond(200, VersionBody(300));
  });
  ASSERT_TRUE(router.ok()) << router.error().Message();
  RouterState rec = CLIRecord();
  rec.ListenAddr = (*router)->BaseURL();
  // Cancelled before the call, so the probe cannot connect and the address counts as closed.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result r = Discoverer::New(LiveConfig((*router)->BaseURL(), rec)).DiscoverStatus(ctx);
  // Closed with a live, complete CLI record of a production build.
  EXPECT_EQ(r.Classification, kDegraded);
  EXPECT_EQ(r.Owner, "cli");
}

}  // namespace
}  // namespace korvex::discovery
