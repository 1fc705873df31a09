/*
 * Tests the diagnostics pieces without a manager process. Covers the router line for each
 * classification, the agent lines and their failure form, redaction and the byte cap in
 * boundedSummary, and diagnosticsCollect's parameter check and deadline handling. Fake
 * dependencies count how often detection is called.
 */
#include "app/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::app {
namespace {

protocol::ManagerInfoResult Info() {
  return {"0.3.7", "abcdef012345", "2026-12-01T00:00:00Z", "linux/amd64", "velmorant-production", "4"};
}

// A record with pid 4242 and recorded version 1.2.0 but no live version, so a running
// classification falls back to the recorded one.
discovery::Result Running(std::string classification) {
  discovery::Result r;
  r.Classification = std::move(classification);
  r.Owner = "cli";
  r.ListenAddr = "http://127.0.0.1:19099";
  r.State.PID = 4242;
  r.State.RouterVersion = "1.2.0";
  return r;
}

agent::AgentState Flags(std::string name, bool detected, bool exists, bool writable, bool configured, bool invalid) {
  agent::AgentState s;
  s.agent = std::move(name);
  s.detected = detected;
  s.exists = exists;
  s.writable = writable;
  s.configured = configured;
  s.invalid = invalid;
  return s;
}

// The flag sets differ from agent to agent, so each flag position is checked with both values.
std::vector<agent::AgentState> ThreeAgents() {
  return {Flags("claude", true, true, true, true, false), Flags("opencode", true, false, true, false, false),
          Flags("codex", false, false, false, false, true)};
}

const char* kManagerLine =
    "manager version=0.3.7 commit=abcdef012345 build_date=2026-12-01T00:00:00Z target=linux/amd64 "
    "deployment_id=velmorant-production protocol=4\n";

TEST(DiagnosticsLinesTest, RouterLineByClassification) {
  struct Case {
    const char* name;
    discovery::Result router;
    std::string want;
  };
  // An absent result that holds only a listen address shows that owner stays empty.
  discovery::Result absent;
  absent.Classification = "absent";
  absent.ListenAddr = "http://127.0.0.1:19099";
  discovery::Result versioned = Running("external_compatible");
  versioned.Version.Version = "1.3.0";
  // stale is not a running classification, so its recorded pid 4242 and version 1.2.0 must not
  // appear.
  discovery::Result stale = Running("stale");
  std::vector<Case> cases = {
      {"absent: no pid, version or health", absent,
       "router state=absent owner= listen=http://127.0.0.1:19099 pid=0 version= health=\n"},
      {"recorded version when the answer has none", Running("desktop_owned"),
       "router state=desktop_owned owner=cli listen=http://127.0.0.1:19099 pid=4242 version=1.2.0 health=\n"},
      {"the answer's version first", versioned,
       "router state=external_compatible owner=cli listen=http://127.0.0.1:19099 pid=4242 version=1.3.0 health=\n"},
      {"degraded runs", Running("degraded"),
       "router state=degraded owner=cli listen=http://127.0.0.1:19099 pid=4242 version=1.2.0 health=\n"},
      {"a record that is not running shows nothing of it", stale,
       "router state=stale owner=cli listen=http://127.0.0.1:19099 pid=0 version= health=\n"},
  };
  // Each case checks only the first two lines: the manager line, then the router line.
  for (const Case& c : cases) {
    std::string text = diagnosticsLines(Info(), c.router, ThreeAgents());
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), kManagerLine) << c.name;
    std::string rest = text.substr(text.find('\n') + 1);
    EXPECT_EQ(rest.substr(0, rest.find('\n') + 1), c.want) << c.name;
  }
}

TEST(DiagnosticsLinesTest, AgentLinesOrDetectionFailure) {
  EXPECT_EQ(diagnosticsLines(Info(), Running("degraded"), ThreeAgents()),
            std::string(kManagerLine) +
                "router state=degraded owner=cli listen=http://127.0.0.1:19099 pid=4242 version=1.2.0 health=\n"
                "agent name=claude detected=true exists=true writable=true configured=true invalid=false\n"
                "agent name=opencode detected=true exists=false writable=true configured=false invalid=false\n"
                "agent name=codex detected=false exists=false writable=false configured=false invalid=true\n");
  // A failed detection result, to check the single fallback line.
  korvex::Result<std::vector<agent::AgentState>> failed(Error::New("detection failed"));
  std::string text = diagnosticsLines(Info(), Running("absent"), failed);
  // Finds where the last line starts by searching backwards from before the final newline.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "agents unavailable\n");
}

TEST(BoundedSummaryTest, RedactsThenCuts) {
  protocol::ManagerInfoResult info = Info();
  info.version = "token=sk-live-1234";
  discovery::Result router = Running("external_compatible");
  router.Version.Version = "Authorization: Bearer abc";
  // Both the manager's version and the router's live version carry secrets, and the summary must
  // keep neither.
  std::string summary = boundedSummary(diagnosticsLines(info, router, ThreeAgents()));
  EXPECT_EQ(summary.find("sk-live-1234"), std::string::npos);
  EXPECT_EQ(summary.find("Bearer abc"), std::string::npos);
  EXPECT_NE(summary.find("[REDACTED]"), std::string::npos);

  // 20000 bytes is over the 16384 cap. The two non-ASCII bytes straddle the cut, and the result is
  // still 16384 bytes plus "[truncated]".
  std::string big(20000, 'x');
  big[16383] = '\xc3';  // the cut may fall inside a character
  big[16384] = '\xa9';
  std::string cut = boundedSummary(big);
  EXPECT_EQ(cut.size(), kMaxDiagnosticsSummary + std::string("[truncated]").size());
  EXPECT_EQ(cut.substr(kMaxDiagnosticsSummary), "[truncated]");
  // Text exactly at the cap comes back unchanged, with no marker.
  EXPECT_EQ(boundedSummary(std::string(kMaxDiagnosticsSummary, 'y')), std::string(kMaxDiagnosticsSummary, 'y'));
}

TEST(DiagnosticsCollectTest, ParametersAndDeadline) {
  DiagnosticsDependencies deps;
  deps.info = Info;
  int detections = 0;
  // Discovery ignores the context and always reports desktop_owned, a running classification.
  deps.discoverStatus = [](const ContextPtr&) { return Running("desktop_owned"); };
  deps.detect = [&]() -> korvex::Result<std::vector<agent::AgentState>> {
    ++detections;
    return ThreeAgents();
  };
  protocol::Reply bad = diagnosticsCollect(deps, Background(), R"({"x":1})");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error().code, "INVALID_PARAMS");
  // Bad params fail before any dependency runs, which the zero detection count confirms.
  EXPECT_EQ(detections, 0);

  protocol::Reply ok = diagnosticsCollect(deps, Background(), "{}");
  ASSERT_FALSE(ok.failed());
  Result<std::string> encoded = ok.Encode();
  ASSERT_TRUE(encoded.ok());
  EXPECT_NE(encoded->find(R"("router_state":"desktop_owned")"), std::string::npos);
  EXPECT_EQ(encoded->find("manager_failure"), std::string::npos);

  // A deadline that passes during detection is answered after it ran.
  auto [ctx, cancel] = WithCancel(Background());
  // This detect cancels the context itself, like a deadline passing mid-detection.
  // diagnosticsCollect waits for it to return and then answers with the timeout.
  deps.detect = [&, cancel = cancel]() -> korvex::Result<std::vector<agent::AgentState>> {
    ++detections;
    cancel();
    return ThreeAgents();
  };
  protocol::Reply late = diagnosticsCollect(deps, ctx, "{}");
  ASSERT_TRUE(late.failed());
  EXPECT_EQ(late.error().code, "OPERATION_TIMEOUT");
  EXPECT_EQ(late.error().message, "operation timed out");
  // The successful call and the late one both ran detection, giving a count of 2.
  EXPECT_EQ(detections, 2);

  // A context that ended during discovery skips detection.
  deps.discoverStatus = [](const ContextPtr&) { return Running("absent"); };
  // ctx was already cancelled by the previous call, so the check right after discovery fails and
  // detection is never called; the count stays 2.
  protocol::Reply early = diagnosticsCollect(deps, ctx, "{}");
  ASSERT_TRUE(early.failed());
  EXPECT_EQ(detections, 2);
}

}  // namespace
}  // namespace korvex::app
