/*
 * Renders the managed configuration fragments of the selected agents from a decoded model
 * configuration. It checks each agent's target paths first and keeps a running size total over the
 * canonical document and every fragment's path and content. The result is all or nothing: an
 * unsafe path, a missing section, a render failure or a total past the limit returns an error in
 * place of the fragments rendered so far.
 */
#include "agent/render/fragments.h"

#include "agent/codex/codex.h"
#include "agent/core/operation_error.h"
#include "agent/fragments/claude.h"
#include "agent/fragments/display_path.h"
#include "agent/fragments/opencode.h"
#include "agent/modelconfig/config.h"

namespace korvex::agent {

json::Fields Fragment::JsonFields() {
  return {
      json::Field<&Fragment::agent>("agent"),
      json::Field<&Fragment::role>("role"),
      json::Field<&Fragment::path>("path"),
      json::Field<&Fragment::format>("format"),
      json::Field<&Fragment::content>("content"),
  };
}

std::string ConfigString(const RenderInput& input) {
  if (!input.config) return "";
  // A canonicalization failure also yields the empty string, so it adds nothing to the size total.
  return modelconfig::Canonical(*input.config).value_or("");
}

Result<std::vector<Fragment>> RenderFragments(const std::vector<Kind>& kinds,
                                              const std::map<Kind, AgentState>& targets, const RenderInput& input,
                                              std::string_view key) {
  const Error render_failed =
      OperationError(ErrorCode::kModelConfigInvalid, "Agent managed fragment could not be rendered");
  // The canonical document counts against the limit before any fragment is added.
  std::size_t total = ConfigString(input).size();
  std::vector<Fragment> out;
  for (Kind kind : kinds) {
    auto target = targets.find(kind);
    // An empty Codex auth path is not checked; a non-empty one must be a safe display path, like
    // the config path.
    if (target == targets.end() || !SafeDisplayPath(target->second.path) ||
        (!target->second.auth_path.empty() && !SafeDisplayPath(target->second.auth_path))) {
      return OperationError(ErrorCode::kConfigInvalid, "Agent target path contains unsafe characters");
    }
    const AgentState& t = target->second;
    std::vector<Fragment> rendered;
    const std::string agent(KindText(kind));
    // This check comes after the path check, so an empty kind list returns no fragments without
    // needing a document.
    if (!input.config) return render_failed;
    const modelconfig::Config& config = *input.config;
    // Starts as the failure, so a kind whose section is absent from the document fails without
    // rendering.
    Result<std::string> content = render_failed;
    switch (kind) {
      case Kind::kClaude:
        if (config.claude) content = RenderClaudeFragment(*config.claude, input.router_base_url, key);
        if (!content.ok()) return render_failed;
        rendered.push_back({agent, "config", t.path, "json", std::move(content.value())});
        break;
      case Kind::kOpenCode:
        if (config.opencode) content = RenderOpenCodeFragment(*config.opencode, input.api_base_url, key);
        if (!content.ok()) return render_failed;
        rendered.push_back({agent, "config", t.path, "json", std::move(content.value())});
        break;
      case Kind::kCodex: {
        if (config.codex) content = RenderCodexFragment(*config.codex, input.api_base_url);
        // The auth fragment is rendered from the key alone and is required along with the config;
        // the Codex config fragment gets no key.
        Result<std::string> auth = RenderCodexAuthFragment(key, std::nullopt);
        if (!content.ok() || !auth.ok()) return render_failed;
        rendered.push_back({agent, "config", t.path, "toml", std::move(content.value())});
        rendered.push_back({agent, "auth", t.auth_path, "json", std::move(auth.value())});
        break;
      }
    }
    for (Fragment& f : rendered) {
      total += f.path.size() + f.content.size();
      // Strictly greater: a total exactly at kMaxRenderBytes is accepted.
      if (total > kMaxRenderBytes) {
        return OperationError(ErrorCode::kModelConfigInvalid, "Agent render output exceeds the size limit");
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace korvex::agent
