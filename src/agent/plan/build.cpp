/*
 * Builds a write plan for the chosen agents. It detects agent state while the signing-key
 * generation must stay fixed, reads the last-applied record, and then plans each agent's files,
 * either as a rebuild of a syntax-invalid configuration or as a merge into the Claude Code,
 * OpenCode or Codex files. Each planned file carries a render closure. When later called with a
 * key, the closure reads the service's current render input, along with whatever it kept of the
 * old file in a shared Captured that zeroes itself when the last closure copy is destroyed. Once
 * every agent is planned, the whole set is refused if two files are one file or if a file to be
 * created has a taken name. On success, ownership is inspected; on any refusal the partial plan is
 * wiped and no plan is returned.
 */
#include "agent/plan/build.h"

#include <memory>
#include <optional>
#include <set>

#include "agent/codex/codex.h"
#include "agent/codex/toml.h"
#include "agent/core/checkpoint.h"
#include "agent/core/operation_error.h"
#include "agent/detect/state.h"
#include "agent/files/config_read.h"
#include "agent/fragments/claude.h"
#include "agent/fragments/claude_reach.h"
#include "agent/fragments/json_document.h"
#include "agent/fragments/opencode.h"
#include "agent/fragments/opencode_reach.h"
#include "agent/lastapplied/service_detect.h"
#include "agent/plan/distinct_files.h"
#include "agent/plan/opencode_reach.h"
#include "agent/plan/ownership.h"
#include "agent/plan/paths.h"
#include "base/path.h"
#include "base/secret_bytes.h"
#include "platform/file.h"

namespace korvex::agent {
namespace {

// Named puts the agent's name in front of the text, so the text starts with a space, e.g. "
// configuration is invalid" reads as a sentence after the name.
Error ConfigInvalid(std::string message) { return OperationError(ErrorCode::kConfigInvalid, std::move(message)); }
Error Named(Kind kind, std::string_view text) {
  return ConfigInvalid(std::string(AgentName(kind)) + std::string(text));
}
Error NotWritable() {
  return OperationError(ErrorCode::kConfigNotWritable, "Agent configuration path is not writable");
}
// Returned by render closures when the current render input has no section for the agent; it
// carries a model-config code, not a file-config code.
Error NoSection() {
  return OperationError(ErrorCode::kModelConfigInvalid, "Agent managed fragment could not be rendered");
}

// Compares the cleaned forms, so two spellings of one path that clean to the same string count as
// one. Used for recovery metadata and for deciding whether a source is also its target.
bool SamePath(std::string_view a, std::string_view b) { return path::native::Clean(a) == path::native::Clean(b); }

// What a render step keeps of the file as planned; zeroed when the last
// copy of the step goes, since an old key may be in it.
struct Captured {
  std::optional<RawObject> object;
  std::string bytes;
  std::set<std::string> obsolete;
  bool legacy = false;
  Captured() = default;
  // Copies are deleted so the zeroing destructor runs for one instance only; render closures share
  // it through a shared_ptr.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  // Zeroes every value of the parsed object and the raw bytes; a Captured for a file that did not
  // exist has no object to zero.
  ~Captured() {
    if (object) {
      for (auto& [name, value] : *object) SecureZero(value);
    }
    SecureZero(bytes);
  }
};

// A file read once and planned as its own source and target.
PlannedFile InPlaceFile(Kind kind, std::string_view role, std::string_view format, const std::string& path,
                        RevisionRead& read) {
  // One read serves as both source and target, so both revisions and modes are the same. The
  // operation is replace with a backup when the file exists and create without one when it does
  // not. The content is moved out of `read`, so the caller must not use it afterwards.
  PlannedFile f;
  f.agent = kind;
  f.role = std::string(role);
  f.format = std::string(format);
  f.source_path = path;
  f.target_path = path;
  f.operation = std::string(read.revision.exists ? kPlanReplace : kPlanCreate);
  f.source_revision = read.revision;
  f.target_revision = read.revision;
  f.source_mode = read.mode;
  f.target_mode = read.mode;
  f.backup_required = read.revision.exists;
  f.backup_source = path;
  f.restore_from = path;
  f.source_content = std::move(read.content);
  return f;
}

// --- Rebuild ---

}  // namespace

Error ValidateRebuildState(Kind kind, const AgentState& state) {
  // Both flags are required: a state that is invalid but not eligible, or eligible but valid, is
  // refused.
  if (!state.invalid || !state.recovery.eligible) return Named(kind, " configuration is not eligible for rebuild");
  struct Expected {
    std::string_view role;
    std::string path;
    std::string format;
  };
  std::vector<Expected> expected;
  // Codex must report exactly two files in this order, config as TOML then auth as JSON; other
  // agents report one config file in the detected format.
  if (kind == Kind::kCodex) {
    expected = {{kRoleConfig, state.path, std::string(kFormatTOML)}, {kRoleAuth, state.auth_path, std::string(kFormatJSON)}};
  } else {
    expected = {{kRoleConfig, state.path, state.format}};
  }
  const std::vector<RecoveryFileState>& got = state.recovery.files;
  // The count is checked first because the loop below matches files to expectations by index.
  if (got.size() != expected.size()) return Named(kind, " recovery metadata is invalid");
  // State-level reasons may only be syntax-invalid, but they do not count toward the
  // syntax_invalid requirement below.
  for (const std::string& reason : state.recovery.reasons) {
    if (reason != kReasonSyntaxInvalid) return Named(kind, " recovery metadata is unsafe");
  }
  bool syntax_invalid = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].role != expected[i].role || !SamePath(got[i].path, expected[i].path) ||
        got[i].format != expected[i].format) {
      return Named(kind, " recovery metadata is invalid");
    }
    for (const std::string& reason : got[i].reasons) {
      if (reason != kReasonSyntaxInvalid) return Named(kind, " recovery metadata is unsafe");
      syntax_invalid = true;
    }
  }
  // At least one file must carry the syntax-invalid reason. For example, a Codex auth file with
  // ["syntax-invalid"] and a config with no reasons passes.
  if (!syntax_invalid) return Named(kind, " configuration is not syntax-invalid");
  return Error();
}

namespace {

// The new file from the section alone; the old content is never read.
PlannedRender RebuildRender(Service* service, Kind kind, std::string_view role) {
  // `auth` only matters for Codex. The closure keeps a raw Service pointer and reads currentInput
  // when it renders, not when it is planned, so the input must still be set at render time.
  const bool auth = role == kRoleAuth;
  return [service, kind, auth](std::string_view key) -> Result<std::string> {
    const RenderInput& in = service->currentInput();
    if (!in.config) return NoSection();
    switch (kind) {
      case Kind::kClaude:
        if (!in.config->claude) return NoSection();
        return RenderClaudeFragment(*in.config->claude, in.router_base_url, key);
      case Kind::kOpenCode:
        if (!in.config->opencode) return NoSection();
        return RenderOpenCodeFragment(*in.config->opencode, in.api_base_url, key);
      case Kind::kCodex:
        // The auth file is rendered with no old object, so nothing of the broken auth content
        // survives a rebuild.
        if (auth) return RenderCodexAuthFragment(key, std::nullopt);
        if (!in.config->codex) return NoSection();
        return RenderCodexFragment(*in.config->codex, in.api_base_url);
    }
    return NoSection();
  };
}

Result<std::vector<PlannedFile>> PlanRebuild(Service& service, Kind kind, const AgentState& state) {
  if (Error err = ValidateRebuildState(kind, state)) return err;
  std::vector<PlannedFile> out;
  for (const RecoveryFileState& rf : state.recovery.files) {
    // Each file is re-read, and its existence must still match what detection saw. On a mismatch
    // or a read error, every content read so far, including this one, is zeroed before refusing.
    Result<RevisionRead> read = service.ReadKeyedRevision(rf.path, kAgentFilePurpose);
    if (!read.ok() || read->revision.exists != rf.exists) {
      if (read.ok()) ZeroBytes(read->content);
      for (PlannedFile& f : out) ZeroBytes(f.source_content);
      return Named(kind, " recovery state is unavailable");
    }
    // OpenCode is planned as JSON whatever the detected format; the other agents keep the format
    // detection reported.
    std::string_view format = kind == Kind::kOpenCode ? kFormatJSON : std::string_view(rf.format);
    PlannedFile f = InPlaceFile(kind, rf.role, format, rf.path, *read);
    // Of all rebuilt files, only the Codex config is marked as not holding the API key.
    f.contains_api_key = !(kind == Kind::kCodex && rf.role == kRoleConfig);
    f.syntax_invalid = std::find(rf.reasons.begin(), rf.reasons.end(), kReasonSyntaxInvalid) != rf.reasons.end();
    f.warning = std::string(kRebuildWarning);
    f.render = RebuildRender(&service, kind, f.role);
    out.push_back(std::move(f));
  }
  // With two Codex files, in the config-then-auth order validated above, each records whether the
  // other exists.
  if (kind == Kind::kCodex && out.size() == 2) {
    out[0].companion_exists = out[1].source_revision.exists;
    out[1].companion_exists = out[0].source_revision.exists;
  }
  return out;
}

// A file planned as new is moved in only while nothing has its name. A
// name that reads as absent yet is taken (a link to nothing) would make
// every write of the plan stale, so the plan is refused instead.
Error CheckCreatesAreFree(const std::vector<PlannedFile>& files) {
  for (const PlannedFile& f : files) {
    if (f.operation != kPlanCreate) continue;
    // Lstat does not follow links, so a dangling link reads as present and refuses the plan. Any
    // error other than not-exist refuses it too.
    Result<platform::FileInfo> info = platform::Lstat(f.target_path);
    if (info.ok() || !platform::IsNotExist(info.error())) {
      return ConfigInvalid(std::string(AgentName(f.agent)) + " file to be made is taken by a link or cannot be inspected");
    }
  }
  return Error();
}

// --- Merge ---

Result<std::vector<PlannedFile>> PlanClaude(Service& service, const AgentState& state, const WritePlan& plan) {
  const std::string& path = state.path;
  if (!files::PathWritable(path)) return NotWritable();
  Result<RevisionRead> read = service.ReadKeyedRevision(path, kAgentFilePurpose);
  if (!read.ok()) return ConfigInvalid("Claude Code configuration cannot be read");
  auto captured = std::make_shared<Captured>();
  if (read->revision.exists) {
    // An empty result means the content was not a JSON object; a file that does not exist leaves
    // the object empty and is planned as a create.
    captured->object = DecodeObject(read->content);
    if (!captured->object) {
      ZeroBytes(read->content);
      return ConfigInvalid("Claude Code configuration is not a JSON object");
    }
    // Refused now rather than when the write merges, so that a preview
    // never promises a write that must fail.
    auto env = captured->object->find("env");
    // A null env is accepted like an absent one; only a value that is neither null nor an object
    // is refused.
    if (env != captured->object->end() && !IsNullText(env->second) && !IsObjectText(env->second)) {
      ZeroBytes(read->content);
      return ConfigInvalid("Claude Code env setting is not an object");
    }
    // A merge leaves the user's switches as they are, so Claude Code would
    // still send its requests elsewhere.
    if (ClaudeEnvLeavesRouter(*captured->object)) {
      ZeroBytes(read->content);
      return ConfigInvalid("Claude Code env setting uses another provider");
    }
  }
  const RenderInput& input = plan.render_input;
  if (input.config && input.config->claude) {
    // The obsolete env names come from the last-applied entry that owns this path and the new
    // Claude section, and are handed to the merge at render time.
    captured->obsolete = ObsoleteClaudeEnv(EntryOwningFile(plan.last_applied_state, Kind::kClaude, path),
                                           *input.config->claude);
  }
  // Built only after every refusal above, because it moves the content out of `read`, and the
  // refusals zero that content themselves.
  PlannedFile f = InPlaceFile(Kind::kClaude, kRoleConfig, kFormatJSON, path, *read);
  f.contains_api_key = true;
  f.preserves = {std::string(kClaudePreserves)};
  f.render = [service = &service, captured](std::string_view key) -> Result<std::string> {
    const RenderInput& in = service->currentInput();
    if (!in.config || !in.config->claude) return NoSection();
    return MergeClaude(captured->object, *in.config->claude, in.router_base_url, key, captured->obsolete);
  };
  std::vector<PlannedFile> out;
  out.push_back(std::move(f));
  return out;
}

struct OpenCodePaths {
  std::string source;
  std::string target;
};

// Where a JSONC configuration is read from and written to. A default
// "opencode.jsonc" migrates to "opencode.json" beside it, which must not
// exist in any form; when the JSONC file has gone and a regular
// "opencode.json" stands there, that file is both and nothing migrates.
Result<OpenCodePaths> JsoncPaths(const AgentState& state) {
  // Starts as the in-place case. An overridden path never migrates, whatever its extension.
  OpenCodePaths p{state.path, state.path};
  if (state.path_overridden) return p;
  p.target = path::native::Join({path::native::Dir(state.path), "opencode.json"});
  Result<platform::FileInfo> source = platform::Lstat(state.path);
  // The JSONC source is absent. If a regular opencode.json exists, it becomes the source and
  // nothing migrates; if neither exists, the plan creates opencode.json.
  if (!source.ok()) {
    if (!platform::IsNotExist(source.error())) return ConfigInvalid("opencode JSONC source cannot be inspected");
    // Stat follows links here, so a link to a regular file also counts as the source.
    Result<platform::FileInfo> target = platform::Stat(p.target);
    if (target.ok()) {
      if (target->IsRegular()) p.source = p.target;
    } else if (!platform::IsNotExist(target.error())) {
      return ConfigInvalid("opencode target cannot be inspected");
    }
    return p;
  }
  // The source exists, so the migration target must be absent in every form; Lstat makes a
  // dangling link count as present.
  Result<platform::FileInfo> target = platform::Lstat(p.target);
  if (target.ok() || !platform::IsNotExist(target.error())) {
    return ConfigInvalid("opencode JSONC migration target already exists");
  }
  return p;
}

Result<std::vector<PlannedFile>> PlanOpenCode(Service& service, const AgentState& state) {
  const bool jsonc = IsJsoncPath(state.path);
  OpenCodePaths paths{state.path, state.path};
  std::string format = state.format;
  if (jsonc) {
    format = std::string(kFormatJSON);
    KORVEX_ASSIGN_OR_RETURN(paths, JsoncPaths(state));
  }
  if (!files::PathWritable(paths.source) || !files::PathWritable(paths.target)) return NotWritable();
  Result<RevisionRead> source = service.ReadKeyedRevision(paths.source, kAgentFilePurpose);
  if (!source.ok()) return ConfigInvalid("opencode configuration cannot be read");
  auto captured = std::make_shared<Captured>();
  auto fail = [&](const char* message) {
    ZeroBytes(source->content);
    return ConfigInvalid(message);
  };
  // Set when stripping changed the text, i.e. the file had comments or trailing commas that a
  // plain-JSON write would lose.
  bool jsonc_syntax = false;  // comments or trailing commas, which a write drops
  if (source->revision.exists) {
    // OpenCode reads every one of its files with comments, whatever the name.
    Result<std::string> text = files::StripJSONC(source->content);
    if (!text.ok()) return fail("opencode JSONC configuration is invalid");
    jsonc_syntax = *text != source->content;
    captured->object = DecodeObject(*text);
    // The stripped copy may hold a key, so it is zeroed as soon as it has been decoded.
    ZeroBytes(*text);
    if (!captured->object) return fail("opencode configuration is not a JSON object");
    if (ProvidersRefused(*captured->object, true)) return fail("opencode provider field or entry is not an object");
  }
  // Runs with an empty object when the source does not exist.
  if (Error err = CheckOpenCodeReach(state, captured->object)) {
    ZeroBytes(source->content);
    return err;
  }
  const bool same = SamePath(paths.source, paths.target);
  RevisionRead target;
  // A separate target is read only for its revision and mode; its content plays no part in the
  // merge, so it is zeroed at once.
  if (!same) {
    Result<RevisionRead> read = service.ReadKeyedRevision(paths.target, kAgentFilePurpose);
    if (!read.ok()) return fail("opencode target cannot be read");
    target = std::move(read).value();
    ZeroBytes(target.content);
  } else {
    target.revision = source->revision;
    target.mode = source->mode;
  }
  std::string warning;
  // An existing source with a .jsonc name gets the in-place warning when overridden, or the
  // migration warning when moving to opencode.json. A .json file whose text had JSONC syntax gets
  // a warning about losing it.
  if (IsJsoncPath(paths.source) && source->revision.exists) {
    if (state.path_overridden) {
      warning = std::string(kOpenCodeInPlaceWarning);
    } else if (!same) {
      warning = std::string(kOpenCodeMigrationWarning);
    }
  } else if (jsonc_syntax) {
    warning = std::string(state.path_overridden ? kOpenCodeInPlaceWarning : kOpenCodeJsonInPlaceWarning);
  }
  // The source read is the base; the target fields and the operation are then replaced by what the
  // target read found.
  PlannedFile f = InPlaceFile(Kind::kOpenCode, kRoleConfig, format, paths.source, *source);
  f.target_path = paths.target;
  f.operation = std::string(target.revision.exists ? kPlanReplace : kPlanCreate);
  f.target_revision = target.revision;
  f.target_mode = target.mode;
  f.contains_api_key = true;
  f.preserves = {std::string(kOpenCodePreserveRoot), std::string(kOpenCodePreserveProviders)};
  f.warning = std::move(warning);
  f.render = [service = &service, captured](std::string_view key) -> Result<std::string> {
    const RenderInput& in = service->currentInput();
    if (!in.config || !in.config->opencode) return NoSection();
    return MergeOpenCode(captured->object, *in.config->opencode, in.api_base_url, key, in.owns_opencode_root_model);
  };
  std::vector<PlannedFile> out;
  // Nothing to remove when source and target are one path, or when there is no JSONC source.
  if (same || !source->revision.exists) {
    out.push_back(std::move(f));
    return out;
  }
  // A migration: OpenCode reads both files and lets the JSONC one win, so
  // the source goes in the same transaction, after the new file is in
  // place. The backup belongs to the delete, the entry that restores it.
  PlannedFile gone = InPlaceFile(Kind::kOpenCode, kRoleConfig, state.format, paths.source, *source);
  gone.operation = std::string(kPlanDelete);
  // Both entries keep a copy of the source content; only the delete keeps the backup.
  gone.source_content = f.source_content;
  f.backup_required = false;
  out.push_back(std::move(f));
  out.push_back(std::move(gone));
  return out;
}

Result<std::vector<PlannedFile>> PlanCodex(Service& service, const AgentState& state, const WritePlan& plan) {
  if (!files::PathWritable(state.path) || !files::PathWritable(state.auth_path)) return NotWritable();
  Result<RevisionRead> config = service.ReadKeyedRevision(state.path, kAgentFilePurpose);
  // Unlike the other planners, this one reads only to parse: the config merge below works on the
  // raw bytes, not on the decoded table.
  if (!config.ok()) return ConfigInvalid("Codex configuration cannot be read");
  std::optional<TomlTable> toml;
  if (config->revision.exists) {
    toml = DecodeTOML(config->content);
    if (!toml) {
      ZeroBytes(config->content);
      return ConfigInvalid("Codex configuration is invalid TOML");
    }
  }
  Result<RevisionRead> auth = service.ReadKeyedRevision(state.auth_path, kAgentFilePurpose);
  // Zeroes both reads on every refusal after the auth read; the auth content is zeroed only when
  // that read succeeded.
  auto fail = [&](Error err) {
    ZeroBytes(config->content);
    if (auth.ok()) ZeroBytes(auth->content);
    return err;
  };
  if (!auth.ok()) return fail(ConfigInvalid("Codex auth configuration cannot be read"));
  auto auth_captured = std::make_shared<Captured>();
  if (auth->revision.exists) {
    auth_captured->object = DecodeObject(auth->content);
    if (!auth_captured->object) return fail(ConfigInvalid("Codex auth configuration is invalid JSON"));
  }
  Result<CodexMergeAssessment> assessment =
      AssessCodexMerge(toml ? &*toml : nullptr, auth_captured->object ? &*auth_captured->object : nullptr);
  if (!assessment.ok()) return fail(assessment.error());

  auto config_captured = std::make_shared<Captured>();
  // Copied, not moved, because InPlaceFile below moves the config content into the planned file.
  config_captured->bytes = config->content;
  config_captured->legacy = assessment->legacy;
  const RenderInput& input = plan.render_input;
  if (input.config && input.config->codex) {
    config_captured->obsolete =
        ObsoleteCodexOptional(EntryOwningFile(plan.last_applied_state, Kind::kCodex, state.path),
                              *input.config->codex, input.api_base_url);
  }
  const bool config_exists = config->revision.exists;
  const bool auth_exists = auth->revision.exists;

  PlannedFile cfg = InPlaceFile(Kind::kCodex, kRoleConfig, kFormatTOML, state.path, *config);
  cfg.preserves = {std::string(kCodexPreserves)};
  cfg.companion_exists = auth_exists;
  // The key is ignored: the config render takes only the Codex section, the base URL, the obsolete
  // names and the legacy flag.
  cfg.render = [service = &service, captured = config_captured](std::string_view) -> Result<std::string> {
    const RenderInput& in = service->currentInput();
    if (!in.config || !in.config->codex) return NoSection();
    return MergeCodex(captured->bytes, *in.config->codex, in.api_base_url, captured->obsolete, captured->legacy);
  };
  PlannedFile au = InPlaceFile(Kind::kCodex, kRoleAuth, kFormatJSON, state.auth_path, *auth);
  au.contains_api_key = true;
  au.warning = std::string(kCodexAuthWarning);
  au.companion_exists = config_exists;
  // The key is merged into the old auth object, or into nothing when auth.json did not exist.
  au.render = [captured = auth_captured](std::string_view key) {
    return RenderCodexAuthFragment(key, captured->object);
  };
  std::vector<PlannedFile> out;
  out.push_back(std::move(cfg));
  out.push_back(std::move(au));
  return out;
}

// Matches on the kind's text and returns the first match; null when detection reported no such
// agent.
const AgentState* StateOf(const std::vector<AgentState>& states, Kind kind) {
  for (const AgentState& s : states) {
    if (s.agent == KindText(kind)) return &s;
  }
  return nullptr;
}

}  // namespace

Result<WritePlan> BuildPlan(Service& service, const std::vector<AgentPlan>& plans, std::string canonical_config,
                            const RenderInput& input, const modelconfig::CatalogClaims& claims) {
  if (!input.config) {
    return OperationError(ErrorCode::kInvalidParams, "canonical model configuration is required");
  }
  // Detection reloads the signing key; the plan's revisions must all come
  // from the signer the operation started with.
  const std::string generation = service.keyGeneration();
  Result<std::vector<AgentState>> states = DetectLocked(service);
  if (!states.ok()) return OperationError(ErrorCode::kAgentNotFound, "could not detect supported Agents");
  if (service.keyGeneration() != generation) {
    return OperationError(ErrorCode::kModelStateInvalid, "Agent model trust state is invalid");
  }
  // Read after detection and the key check; its error is returned unchanged.
  KORVEX_ASSIGN_OR_RETURN(SidecarRead sidecar, ReadSidecar(service));

  WritePlan plan;
  plan.agent_plans = plans;
  for (const AgentPlan& p : plans) plan.kinds.push_back(p.kind);
  plan.render_input = input;
  plan.catalog_claims = claims;
  plan.canonical_config = std::move(canonical_config);
  plan.last_applied_state = std::move(sidecar.record);
  plan.last_applied_revision = sidecar.revision;
  plan.last_applied_bytes = std::move(sidecar.bytes);
  plan.last_applied_mode = sidecar.mode;

  for (const AgentPlan& p : plans) {
    const AgentState* state = StateOf(*states, p.kind);
    // Starts as a refusal, so an agent with no detected state fails the plan instead of being
    // skipped.
    Result<std::vector<PlannedFile>> files = OperationError(ErrorCode::kAgentNotFound, "could not detect supported Agents");
    if (state == nullptr) {
      // Detection always answers for every agent; kept as a refusal.
    } else if (p.mode == ConfigMode::kRebuild) {
      files = PlanRebuild(service, p.kind, *state);
    } else if (state->invalid) {
      files = Named(p.kind, " configuration is invalid");
    } else if (p.kind == Kind::kClaude) {
      files = PlanClaude(service, *state, plan);
    } else if (p.kind == Kind::kOpenCode) {
      files = PlanOpenCode(service, *state);
    } else {
      // The only remaining kind, so the Codex planner is the fallback branch.
      files = PlanCodex(service, *state, plan);
    }
    if (!files.ok()) {
      // The files of agents planned earlier may already hold keys, so the partial plan is wiped
      // before returning.
      WipePlan(plan);
      return files.error();
    }
    for (PlannedFile& f : *files) {
      f.mode = p.mode;
      f.scope = std::string(kPlanScopeAgent);
      // Fills in the config role for any planned file whose role was left empty.
      if (f.role.empty()) f.role = std::string(kRoleConfig);
      plan.files.push_back(std::move(f));
    }
  }
  // Both checks run over the files of all agents together, since a clash can only show across the
  // whole set.
  if (Error err = CheckDistinctFiles(service, plan.files)) {
    WipePlan(plan);
    return err;
  }
  if (Error err = CheckCreatesAreFree(plan.files)) {
    WipePlan(plan);
    return err;
  }
  // Runs last, only once every refusal has been passed.
  InspectOwnership(service, plan);
  return plan;
}

}  // namespace korvex::agent
