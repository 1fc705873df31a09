/*
 * Builds the plain-text answer to diagnostics.collect and registers its handler.
 * diagnosticsCollect checks that the params are empty, then calls the injected dependencies in a
 * fixed order: manager info, router discovery, agent detection. It looks at the context deadline
 * after discovery and again after detection. diagnosticsLines writes one line for the manager, one
 * for the router and one per agent, and boundedSummary redacts that text and caps its size.
 * RegisterDiagnostics moves the dependencies into the handler lambda, and every call then reads
 * them by const reference.
 */
#include "app/diagnostics.h"

#include <utility>

#include "app/redaction.h"

namespace korvex::app {

namespace {

// Spells each agent flag as the literal "true" or "false".
const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string diagnosticsLines(const protocol::ManagerInfoResult& info, const discovery::Result& router,
                             const korvex::Result<std::vector<agent::AgentState>>& agents) {
  std::string out;
  out += "manager version=" + info.version + " commit=" + info.commit + " build_date=" + info.build_date +
         " target=" + info.target + " deployment_id=" + info.deployment_id +
         " protocol=" + info.management_protocol_version + "\n";

  // These stay 0 and empty unless the classification counts as running, so a stale or absent
  // record prints "pid=0 version= health=" instead of data left in the record.
  std::int64_t pid = 0;
  std::string version;
  std::string health;
  if (isRunningClassification(router.Classification)) {
    pid = router.State.PID;
    // The router's live answer wins, and the recorded RouterVersion is used only when that answer
    // is empty: for an empty answer and a record of 1.2.0 the line shows version=1.2.0.
    version = router.Version.Version.empty() ? router.State.RouterVersion : router.Version.Version;
    health = router.Health.Status;
  }
  out += "router state=" + router.Classification + " owner=" + router.Owner + " listen=" + router.ListenAddr +
         " pid=" + std::to_string(pid) + " version=" + version + " health=" + health + "\n";

  // A failed detection still gives the manager and router lines, followed by the single line
  // "agents unavailable".
  if (!agents.ok()) {
    out += "agents unavailable\n";
    return out;
  }
  for (const agent::AgentState& a : agents.value()) {
    out += "agent name=" + a.agent + " detected=" + Bool(a.detected) + " exists=" + Bool(a.exists) +
           " writable=" + Bool(a.writable) + " configured=" + Bool(a.configured) + " invalid=" + Bool(a.invalid) +
           "\n";
  }
  return out;
}

std::string boundedSummary(std::string_view text) {
  // Redacts before it measures, so the limit applies to the redacted text: 20000 input bytes come
  // back as 16384 bytes plus "[truncated]". The cut is by bytes and can split a multi-byte
  // character.
  std::string summary = sanitizeText(text);
  if (summary.size() > kMaxDiagnosticsSummary) {
    summary.resize(kMaxDiagnosticsSummary);
    summary += "[truncated]";
  }
  return summary;
}

protocol::Reply diagnosticsCollect(const DiagnosticsDependencies& deps, const ContextPtr& ctx,
                                   std::string_view params) {
  protocol::EmptyParams none;
  // A non-empty params object is refused here, before any dependency is called.
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  protocol::ManagerInfoResult info = deps.info();
  discovery::Result router = deps.discoverStatus(ctx);
  // When the context ended during discovery, the timeout is returned and detection never runs.
  if (ctx->Done()) return protocol::OperationTimedOut();
  // A missing detect function becomes a failed result, which prints as "agents unavailable" and
  // does not fail the call.
  korvex::Result<std::vector<agent::AgentState>> agents =
      deps.detect ? deps.detect()
                  : korvex::Result<std::vector<agent::AgentState>>(Error::New("agent detection is unavailable"));
  // Detection runs to its end; only then is the deadline looked at again.
  if (ctx->Done()) return protocol::OperationTimedOut();
  protocol::DiagnosticsResult out;
  out.summary = boundedSummary(diagnosticsLines(info, router, agents));
  // router_state carries the raw classification, which does not go through boundedSummary.
  out.router_state = router.Classification;
  return protocol::Reply::Ok(std::move(out));
}

void RegisterDiagnostics(DiagnosticsDependencies deps, protocol::HandlerTable& table) {
  table[kMethodDiagnosticsCollect] = [deps = std::move(deps)](const ContextPtr& ctx, std::string_view params) {
    return diagnosticsCollect(deps, ctx, params);
  };
}

}  // namespace korvex::app
