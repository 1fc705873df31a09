/*
 * Tests previews and validation against them on a service fixture with a real signer and a
 * temporary home. PreviewTest signs catalog tokens for chosen agents and models and builds preview
 * requests over a Claude and Codex document. It runs RequestPreview without a context, turns a
 * request and token into a WriteRequest with chosen approvals, and decodes a token's payload. The
 * tests cover token determinism and sensitivity, the token's claim order, the preview's files,
 * warnings and record, refusals before planning, the signing key, oversize documents,
 * ValidatePreview's check order, catalog binding and UniqueWarnings.
 */
#include "agent/preview/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/core/write_result.h"
#include "agent/modelconfig/reader.h"
#include "agent/modelconfig/validation_error.h"
#include "agent/plan/plan_fixture_for_tests.h"
#include "base/base64.h"
#include "json/encode.h"
#include "platform/crypto.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

const std::vector<Kind> kClaudeCodex = {Kind::kClaude, Kind::kCodex};
// Claude uses m-a and Codex uses m-b, both in the default catalog models, so the document is valid
// against Catalog().
constexpr std::string_view kClaudeCodexDocument =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"m-b"}})";

class PreviewTest : public testing::ServiceFixture {
 protected:
  // Every claim but agents and models is fixed, so equal kinds and models sign to the same token,
  // which TokenIsTheSameForTheSameRequestAndFiles relies on; a failed signing yields "" after a
  // failed expectation.
  std::string Catalog(const std::vector<Kind>& kinds, std::vector<std::string> models = {"m-a", "m-b"}) {
    modelconfig::CatalogClaims claims;
    claims.models = std::move(models);
    for (Kind k : kinds) claims.agents.emplace_back(KindText(k));
    claims.owner = "cli";
    claims.router_base_url = std::string(testing::kRouterBaseURL);
    claims.deployment_id = "velmorant-production";
    claims.protocol_version = "4";
    claims.simplify = service_->simplify();
    auto token = service_->signer()->SignCatalog(claims);
    EXPECT_TRUE(token.ok());
    return token.value_or("");
  }
  PreviewRequest Request(const std::vector<Kind>& kinds = kClaudeCodex,
                         std::string_view document = kClaudeCodexDocument) {
    // Modes stay empty, so every agent is planned in merge mode.
    return PreviewRequest{kinds, {}, Catalog(kinds), std::string(document)};
  }
  // A null context is passed, so no cancellation can interrupt the run.
  Result<Preview> Run(const PreviewRequest& request) { return RequestPreview(*service_, nullptr, request); }
  std::string Token(const PreviewRequest& request) {
    auto p = Run(request);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // A failed preview gives "", so a later comparison with a real token fails visibly.
    return p.ok() ? p->revision_token : "";
  }
  // The key is left empty; ValidatePreview reads everything but the key, so validation needs none.
  WriteRequest Write(const PreviewRequest& request, std::string token, bool drift, bool codex) {
    WriteRequest w;
    w.agents = request.agents;
    w.modes = request.modes;
    w.revision_token = std::move(token);
    w.catalog_token = request.catalog_token;
    w.model_config = request.model_config;
    w.approve_managed_overwrite = drift;
    w.approve_codex_auth_change = codex;
    return w;
  }
  static std::string Payload(const std::string& token) {
    // The payload is the raw-URL base64 text before the first '.'; with no '.' the whole token is
    // decoded.
    auto bytes = base64::Decode(token.substr(0, token.find('.')), base64::kRawUrl);
    EXPECT_TRUE(bytes.ok());
    return bytes.value_or("");
  }
};

TEST_F(PreviewTest, TokenIsTheSameForTheSameRequestAndFiles) {
  // ANTHROPIC_MODEL "mine" makes Claude's file drifted, so drift is part of the token being
  // repeated.
  Put(".claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"mine"},"theme":"dark"})");
  const PreviewRequest request = Request();
  const std::string first = Token(request);
  EXPECT_EQ(Token(request), first);
  // A new service over the same key and files, as after a restart.
  MakeService();
  // MakeService builds a new service over the same key and files, and the token must not change.
  EXPECT_EQ(Token(request), first);
  // The catalog token itself is deterministic too.
  EXPECT_EQ(Request().catalog_token, request.catalog_token);
}

// Each case changes one bound input and expects another token, then undoes it and expects the base
// token again, so no case leaks into the next.
TEST_F(PreviewTest, TokenChangesWithEveryBoundInput) {
  Put(".claude/settings.json", R"({"theme":"dark"})");
  const PreviewRequest request = Request();
  const std::string base = Token(request);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    PreviewRequest request;
  };
  // The settings path is taken before the cases so the mode case can chmod it.
  const std::string settings = Claude();
  std::vector<Case> cases = {
      {"one byte of the file", [&] { Put(".claude/settings.json", R"({"theme":"dork"})"); },
       [&] { Put(".claude/settings.json", R"({"theme":"dark"})"); }, request},
      {"the file's size", [&] { Put(".claude/settings.json", R"({"theme":"dark"} )"); },
       [&] { Put(".claude/settings.json", R"({"theme":"dark"})"); }, request},
      {"a file appearing", [&] { Put(".codex/auth.json", "{}"); },
       [&] { std::filesystem::remove(CodexAuth()); }, request},
      {"the last-applied record",
       [&] { RecordWrite(Document(), {{Kind::kClaude, {RenderedAgentFile{"config", Home("x"), "{}"}}}}); },
       [&] { std::filesystem::remove(service_->StatePath(kLastAppliedName)); }, request},
      {"the document", [] {}, [] {},
       PreviewRequest{kClaudeCodex, {}, request.catalog_token,
                      R"({"version":1,"claude":{"primary":{"model":"m-b"},"haiku":{"inherit_primary":true},)"
                      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"m-b"}})"}},
      {"the selection", [] {}, [] {},
       PreviewRequest{{Kind::kClaude}, {}, Catalog({Kind::kClaude}),
                      R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
                      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})"}},
      {"the catalog", [] {}, [] {},
       PreviewRequest{kClaudeCodex, {}, Catalog(kClaudeCodex, {"m-a", "m-b", "m-c"}), request.model_config}},
  };
  // File modes are only checked off Windows.
  if (!platform::kWindows) {
    cases.push_back({"the file's mode", [&] { ASSERT_FALSE(platform::Chmod(settings, 0640)); },
                     [&] { ASSERT_FALSE(platform::Chmod(settings, 0644)); }, request});
    // The file is pinned to 0644 first so the baseline holds the same mode that the mode case's
    // undo restores.
    ASSERT_FALSE(platform::Chmod(settings, 0644));
  }
  const std::string again = Token(request);
  // Confirms the base token still holds after the mode is pinned, before any case runs.
  ASSERT_EQ(again, base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_NE(Token(c.request), base);
    c.undo();
    EXPECT_EQ(Token(request), base);
  }
}

TEST_F(PreviewTest, TokenBindsThePlanInItsFixedOrder) {
  // The file carries an old key so the test can show it never reaches the token.
  Put(".claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"mine","ANTHROPIC_AUTH_TOKEN":"sk-old-secret"},"theme":"dark"})");
  const PreviewRequest request = Request();
  auto preview = Run(request);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  auto claims = modelconfig::DecodeValue(Payload(preview->revision_token));
  ASSERT_TRUE(claims.ok());
  ASSERT_TRUE(claims->is_object());
  std::vector<std::string> keys;
  for (const auto& [name, value] : claims->as_object()) keys.push_back(name);
  // The claim names must appear in exactly this order, which is sorted by bytes.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_plans", "canonical_config", "canonicalization", "catalog_identity",
                                            "deployment_id", "drifted_agents", "files", "key_generation",
                                            "managed_drift", "protocol_version", "requires_codex_auth_approval",
                                            "router_base_url", "sidecar_revision", "version"}));
  const std::string payload = Payload(preview->revision_token);
  // catalog_identity is the SHA-256 of the catalog token's decoded payload in lower-case hex.
  auto digest = platform::Sha256(Payload(request.catalog_token));
  ASSERT_TRUE(digest.ok());
  EXPECT_NE(payload.find(R"("catalog_identity":")" + platform::HexLower(*digest) + "\""), std::string::npos);
  EXPECT_NE(payload.find(R"("canonical_config":)" + preview->model_config.text + ","), std::string::npos);
  // No last-applied record exists yet, so its revision only says it does not exist.
  EXPECT_NE(payload.find(R"("sidecar_revision":{"exists":false})"), std::string::npos);
  EXPECT_NE(payload.find(R"("drifted_agents":["claude"])"), std::string::npos);
  // The custom ANTHROPIC_MODEL makes Claude the drifted agent.
  EXPECT_NE(payload.find(R"("managed_drift":true)"), std::string::npos);
  // Files by agent, then role: Codex auth before its config.
  const std::size_t claude = payload.find(R"({"agent":"claude","backup_required":true,"backup_source":)");
  const std::size_t auth = payload.find(R"({"agent":"codex","backup_required":false,"format":"json")");
  const std::size_t config = payload.find(R"({"agent":"codex","backup_required":false,"format":"toml")");
  // Files are ordered by agent and then by role, so Codex auth comes before Codex config.
  EXPECT_TRUE(claude < auth && auth < config && config != std::string::npos) << payload;
  // No companion_exists field is bound by the token.
  EXPECT_EQ(payload.find("companion_exists"), std::string::npos) << payload;
  // The file's key never reaches the token (a digest may hold any three characters).
  EXPECT_EQ(payload.find("sk-old-secret"), std::string::npos) << payload;
}

TEST_F(PreviewTest, PreviewOfEveryFileAndTheRecord) {
  // Both files hold old keys, so the later checks show neither reaches the preview.
  Put(".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-old-secret"}})");
  Put(".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-old-codex"})");
  auto preview = Run(Request());
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->agents.size(), 2u);
  const AgentPreview& claude = preview->agents[0];
  EXPECT_EQ(claude.name, "Claude Code");
  EXPECT_EQ(claude.mode, "merge");
  // Claude's only warning is the backup's kWriteWarning, because its existing file is replaced and
  // backed up.
  EXPECT_EQ(claude.warnings, std::vector<std::string>{kWriteWarning});
  ASSERT_EQ(claude.files.size(), 1u);
  // The existing file keeps content outside the managed part, so "preserve" follows "replace".
  EXPECT_EQ(claude.files[0].operations, (std::vector<std::string>{"replace", "preserve"}));
  EXPECT_TRUE(claude.files[0].contains_api_key);
  EXPECT_TRUE(claude.files[0].source_path.empty());
  EXPECT_EQ(claude.files[0].backup.pattern, Claude() + ".bak-<timestamp>-<random>");
  const AgentPreview& codex = preview->agents[1];
  EXPECT_EQ(codex.warnings, (std::vector<std::string>{kWriteWarning, std::string(kCodexAuthWarning)}));
  // files[1] is Codex's config, since auth sorts before it; it preserves nothing.
  EXPECT_EQ(codex.files[1].operations, std::vector<std::string>{"replace"});
  // Both agents give kWriteWarning, and the overall list keeps it once.
  EXPECT_EQ(preview->warnings, (std::vector<std::string>{kWriteWarning, std::string(kCodexAuthWarning)}));

  ASSERT_TRUE(preview->state_change);
  EXPECT_EQ(preview->state_change->path, service_->StatePath(kLastAppliedName));
  // No record exists yet, so it is created and has no backup.
  EXPECT_EQ(preview->state_change->operation, "create");
  EXPECT_FALSE(preview->state_change->backup.required);
  EXPECT_FALSE(preview->state_backup);

  // Fragments are the managed parts alone with the placeholder for the key;
  // nothing of the files' keys reaches the preview.
  ASSERT_EQ(preview->fragments.size(), 3u);
  for (const Fragment& f : preview->fragments) {
    // Codex's config fragment is the one not checked for the key placeholder.
    if (f.role == "config" && f.agent == "codex") continue;
    EXPECT_NE(f.content.find(kRedactedAPIKey), std::string::npos) << f.content;
  }
  auto text = json::Marshal(*preview);
  ASSERT_TRUE(text.ok());
  // "sk-old" matches both files' keys, so neither appears anywhere in the marshalled preview.
  EXPECT_EQ(text->find("sk-old"), std::string::npos);

  // Once a write is recorded, the record exists and the next preview replaces it with a backup of
  // the record path.
  RecordWrite(Document(), {{Kind::kClaude, {Current("config", Claude())}}});
  preview = Run(Request());
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->state_change->operation, "replace");
  EXPECT_EQ(preview->state_change->backup.pattern, service_->StatePath(kLastAppliedName) + ".bak-<timestamp>-<random>");
  EXPECT_EQ(preview->state_change->backup.warning, kWriteWarning);
}

TEST_F(PreviewTest, MigrationShowsItsSource) {
  // A legacy opencode.jsonc with a comment and trailing comma is planned for migration to the new
  // path.
  Put(".config/opencode/opencode.jsonc", "{ // c\n \"theme\": \"x\", }");
  auto preview = Run(Request({Kind::kOpenCode}, R"({"version":1,"opencode":{"default_model":"m-a","models":{"m-a":{}}}})"));
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->agents[0].files.size(), 2u);
  const FilePreview& f = preview->agents[0].files[0];
  EXPECT_EQ(f.path, OpenCode());
  EXPECT_EQ(f.source_path, OpenCode("opencode.jsonc"));
  // The new file does not exist, so it is created and needs no backup.
  EXPECT_EQ(f.operation, "create");
  EXPECT_FALSE(f.backup.required);
  EXPECT_EQ(f.warning, kOpenCodeMigrationWarning);
  // The source goes too, and it is what the backup is of.
  const FilePreview& gone = preview->agents[0].files[1];
  EXPECT_EQ(gone.path, OpenCode("opencode.jsonc"));
  EXPECT_EQ(gone.source_path, "");
  // The migrated source is deleted; it has no source_path, no key, and a backup of its own path.
  EXPECT_EQ(gone.operation, "delete");
  EXPECT_EQ(gone.operations, std::vector<std::string>{"delete"});
  EXPECT_FALSE(gone.contains_api_key);
  EXPECT_EQ(gone.backup.pattern, OpenCode("opencode.jsonc") + ".bak-<timestamp>-<random>");
  EXPECT_EQ(preview->agents[0].warnings, (std::vector<std::string>{std::string(kWriteWarning),
                                                                    std::string(kOpenCodeMigrationWarning)}));
  // A migration alone does not count as managed drift.
  EXPECT_FALSE(preview->managed_config_drift);
}

TEST_F(PreviewTest, RefusalsBeforePlanning) {
  const PreviewRequest good = Request();
  struct Case {
    const char* name;
    PreviewRequest request;
    ErrorCode code;
    std::string message;
    // Holds the ValidationError's path and rule joined by a space, or "" when the error carries
    // none.
    std::string rule_path;  // "path rule" of the cause, when one is carried
  };
  // Modes naming an agent outside the selection are refused as INVALID_PARAMS.
  PreviewRequest mode_mismatch = good;
  mode_mismatch.agents = {Kind::kClaude};
  mode_mismatch.modes = {{Kind::kCodex, ConfigMode::kMerge}};
  PreviewRequest other_scope = good;
  other_scope.agents = {Kind::kCodex};
  PreviewRequest bad_token = good;
  // Flipping the token's last character breaks its signature, which is reported as
  // MODEL_CATALOG_STALE.
  bad_token.catalog_token.back() = bad_token.catalog_token.back() == 'A' ? 'B' : 'A';
  PreviewRequest unknown_model = good;
  // "zzz" is not among the catalog's models, so the cause names /codex/model with the rule
  // catalog.
  unknown_model.model_config =
      R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"zzz"}})";
  const std::vector<Case> cases = {
      {"modes of other agents", mode_mismatch, ErrorCode::kInvalidParams, "", ""},
      {"a selection the catalog was not made for", other_scope, ErrorCode::kModelCatalogStale,
       "model catalog Agent scope changed", ""},
      {"a tampered catalog token", bad_token, ErrorCode::kModelCatalogStale, "", ""},
      {"a model the catalog lacks", unknown_model, ErrorCode::kModelConfigInvalid,
       "canonical model configuration is invalid", "/codex/model catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = Run(c.request);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(CodeOf(preview.error()), c.code) << preview.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(preview.error().Message(), c.message);
    }
    const modelconfig::ValidationError* v = modelconfig::AsValidationError(preview.error());
    EXPECT_EQ(v ? v->path + " " + v->rule : "", c.rule_path);
  }
  // After every refusal the service's render input is left unset.
  EXPECT_FALSE(service_->currentInput().config);
}

TEST_F(PreviewTest, NeverCreatesTheSigningKey) {
  const PreviewRequest request = Request();
  // The key file is removed and the service built without loading one, so no signer exists.
  std::filesystem::remove(service_->StatePath(kSigningKeyName));
  MakeService(/*load_key=*/false);
  auto preview = Run(request);
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(CodeOf(preview.error()), ErrorCode::kModelStateInvalid);
  // The refused preview must not have created the key file.
  EXPECT_FALSE(TempDir::Exists(service_->StatePath(kSigningKeyName)));
}

TEST_F(PreviewTest, DocumentTooLargeForAToken) {
  // Free-form OpenCode options make the canonical document exceed what a
  // revision token can carry, though the document itself is valid.
  std::string options;
  // Eight options of 16000 characters each make a valid document of about 128 KB, too large for a
  // revision token.
  for (int i = 0; i < 8; ++i) {
    options += (i ? "," : "") + std::string("\"o") + std::to_string(i) + "\":\"" + std::string(16'000, 'x') + "\"";
  }
  const std::string document = R"({"version":1,"opencode":{"default_model":"m-a","models":{"m-a":{"options":{)" +
                               options + "}}}}}";
  auto preview = Run(Request({Kind::kOpenCode}, document));
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(CodeOf(preview.error()), ErrorCode::kModelConfigInvalid) << preview.error().Message();
  const modelconfig::ValidationError* v = modelconfig::AsValidationError(preview.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->path, "");
  // The error is a ValidationError with an empty path and the rule "size".
  EXPECT_EQ(v->rule, "size");
}

// --- Validation against the preview ---

TEST_F(PreviewTest, ValidatePreviewChecksTokenThenApprovals) {
  // The custom model makes Claude drifted, so the drift approval is needed as well as the Codex
  // one.
  Put(".claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"mine"}})");
  const PreviewRequest request = Request();
  const std::string token = Token(request);  // drift and Codex approval both needed
  std::string changed = token;
  // The middle character is flipped, so the token has the same length but differs in one byte.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    bool drift, codex;
    ErrorCode code;
  };
  // The cases show the order: token staleness first, then drift, then the Codex approval.
  const std::vector<Case> cases = {
      {"matching", token, true, true, ErrorCode::kNone},
      {"one byte differs", changed, true, true, ErrorCode::kPreviewStale},
      {"one byte longer", token + "A", true, true, ErrorCode::kPreviewStale},
      {"stale beats wrong approvals", changed, false, false, ErrorCode::kPreviewStale},
      {"drift approval missing", token, false, true, ErrorCode::kManagedConfigDrift},
      {"drift checked before the Codex approval", token, false, false, ErrorCode::kManagedConfigDrift},
      {"Codex approval missing", token, true, false, ErrorCode::kInvalidParams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidatePreview(*service_, nullptr, Write(request, c.token, c.drift, c.codex));
    EXPECT_EQ(CodeOf(err), c.code) << err.Message();
  }
  EXPECT_EQ(ValidatePreview(*service_, nullptr, Write(request, changed, true, true)).Message(),
            "Agent configuration changed after preview");

  // Approving an overwrite that nothing needs is refused like a missing one.
  std::filesystem::remove(Claude());
  const std::string clean = Token(request);
  // Approving an overwrite that nothing needs gives MANAGED_CONFIG_DRIFT, the same code as a
  // missing approval.
  EXPECT_EQ(CodeOf(ValidatePreview(*service_, nullptr, Write(request, clean, true, true))),
            ErrorCode::kManagedConfigDrift);
  EXPECT_FALSE(ValidatePreview(*service_, nullptr, Write(request, clean, false, true)));
  // Any change to a planned file after the preview makes it stale.
  Put(".codex/config.toml", "x = 1\n");
  EXPECT_EQ(CodeOf(ValidatePreview(*service_, nullptr, Write(request, clean, false, true))),
            ErrorCode::kPreviewStale);
  // Validation also leaves the render input unset.
  EXPECT_FALSE(service_->currentInput().config);
}

TEST_F(PreviewTest, RebuildApprovalIsCheckedBeforeAnyFileIsRead) {
  // A valid file cannot be rebuilt, but the missing approval is found first.
  Put(".claude/settings.json", "{}");
  // Rebuild mode is asked for Claude but approve_rebuild is empty, so the approval mismatch is
  // found first.
  PreviewRequest request = Request({Kind::kClaude}, R"({"version":1,"claude":{"primary":{"model":"m-a"},)"
                                                    R"("haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},)"
                                                    R"("opus":{"inherit_primary":true}}})");
  request.modes = {{Kind::kClaude, ConfigMode::kRebuild}};
  // The token "x.y" is never compared, because the rebuild check fails before any file is read.
  WriteRequest w = Write(request, "x.y", false, false);
  Error err = ValidatePreview(*service_, nullptr, w);
  EXPECT_EQ(CodeOf(err), ErrorCode::kInvalidParams);
  EXPECT_EQ(err.Message(), "rebuild approval must exactly match rebuild Agents");
  w.approve_rebuild = {Kind::kClaude};
  // With the approval in place, the file is read and found ineligible for rebuild.
  EXPECT_EQ(ValidatePreview(*service_, nullptr, w).Message(), "Claude Code configuration is not eligible for rebuild");
}

TEST_F(PreviewTest, CatalogBindingAndRefreshedModels) {
  const PreviewRequest request = Request();
  // The binding returns the claims that Catalog signed, including the models in signed order.
  auto binding = BindCatalog(*service_, nullptr, request.agents, request.catalog_token, request.model_config);
  ASSERT_TRUE(binding.ok()) << binding.error().Message();
  EXPECT_EQ(binding->owner, "cli");
  EXPECT_EQ(binding->router_base_url, testing::kRouterBaseURL);
  EXPECT_EQ(binding->deployment_id, "velmorant-production");
  EXPECT_EQ(binding->protocol_version, "4");
  EXPECT_EQ(binding->models, (std::vector<std::string>{"m-a", "m-b"}));

  // The order of the refreshed list does not matter, and extra models are allowed.
  EXPECT_FALSE(ValidateRefreshedModels(request.agents, request.model_config, {"m-b", "m-a", "m-c"}));
  // The router no longer lists the Codex model: the token's catalog still does.
  Error gone = ValidateRefreshedModels(request.agents, request.model_config, {"m-a"});
  EXPECT_EQ(CodeOf(gone), ErrorCode::kModelNotAvailable);
  EXPECT_EQ(gone.Message(), "a selected model is no longer available");
  EXPECT_TRUE(gone.Causes().empty());
  // BindCatalog still succeeds, because it checks against the token's catalog, not the refreshed
  // list.
  EXPECT_TRUE(BindCatalog(*service_, nullptr, request.agents, request.catalog_token, request.model_config).ok());
}

TEST(UniqueWarnings, DropsEmptyAndRepeatsAndSorts) {
  // Byte order puts upper-case "Z" before lower-case "a".
  EXPECT_EQ(UniqueWarnings({"b", "", "a", "b", "Z"}), (std::vector<std::string>{"Z", "a", "b"}));
  // A list holding only empty texts gives an empty result.
  EXPECT_TRUE(UniqueWarnings({"", ""}).empty());
}

}  // namespace
}  // namespace korvex::agent
