// A service over a fixture home and state directory, with the signer
// loaded, for planning and preview tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/service.h"
#include "agent/core/signing_key.h"
#include "agent/files/temp_dir_for_tests.h"
#include "agent/lastapplied/record.h"
#include "agent/modelconfig/config.h"
#include "agent/plan/build.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent::testing {

// Router addresses put into each planned render input; the API base is the router base followed by
// /v1.
inline constexpr std::string_view kRouterBaseURL = "http://127.0.0.1:19099";
inline constexpr std::string_view kApiBaseURL = "http://127.0.0.1:19099/v1";
// A complete model document. It has a Claude primary model with the three tiers inheriting it, an
// OpenCode default that is among its models, and a Codex model, so every kind has a section to
// plan with.
inline constexpr std::string_view kFullDocument =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"m-a","models":{"m-a":{}}},"codex":{"model":"m-b"}})";

// Owns the temp directory, the environment map the detector reads, and the service. Put,
// RecordWrite and Plan all work on the same home and state directory, so a record written before
// Plan is read by that plan.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { MakeService(); }

  // A new service over the same directories, as after a restart.
  void MakeService(bool load_key = true) {
    Service::Options options;
    // Home and state live under the same temp directory, so calling MakeService again sees the
    // files and record left before.
    options.state_dir = dir_.P("state");
    // The lookup reads env_ through the captured this, so a test can change the environment after
    // the service is made.
    options.detector = DetectorSettings{dir_.P("home"), [this](std::string_view name) -> std::optional<std::string> {
                                          auto it = env_.find(std::string(name));
                                          if (it == env_.end()) return std::nullopt;
                                          return it->second;
                                        }};
    service_ = std::make_unique<Service>(std::move(options));
    if (load_key) {
      // EnsureSigner yields a falsy error on success, which the assertion requires.
      ASSERT_FALSE(service_->EnsureSigner());
    }
  }

  // A path below the home directory, "/" separated.
  std::string Home(std::string_view rel) const {
    // Example: Home(".codex/auth.json") joins the home with the native form of the relative path
    // and cleans it; Home("") gives the cleaned home itself.
    return path::native::Clean(path::native::Join({dir_.P("home"), path::native::FromSlash(rel)}));
  }
  void Put(std::string_view rel, std::string_view content) const {
    const std::string p = Home(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    TempDir::Put(p, content);
  }
  std::string Claude() const { return Home(".claude/settings.json"); }
  std::string OpenCode(std::string_view name = "opencode.json") const {
    return Home(".config/opencode/" + std::string(name));
  }
  std::string CodexConfig() const { return Home(".codex/config.toml"); }
  std::string CodexAuth() const { return Home(".codex/auth.json"); }

  static modelconfig::Config Document(std::string_view json = kFullDocument) {
    auto config = modelconfig::DecodeStructural(json);
    EXPECT_TRUE(config.ok()) << json;
    return config.value_or(modelconfig::Config{});
  }

  // Writes the last-applied record of a write of the given files, with the
  // MACs of their current contents (or of given contents).
  void RecordWrite(const modelconfig::Config& config,
                   const std::map<Kind, std::vector<RenderedAgentFile>>& written) {
    std::map<Kind, LastAppliedAgent> entries;
    for (const auto& [kind, files] : written) {
      // One entry per kind from the files as given. NextSidecarBytes starts from an empty prior
      // state, so any earlier record is replaced, not extended.
      auto entry = NewSidecarEntry(*service_, config, kind, files);
      ASSERT_TRUE(entry.ok()) << entry.error().Message();
      entries[kind] = *entry;
    }
    auto bytes = NextSidecarBytes(*service_, LastAppliedState{}, entries);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    const std::string p = service_->StatePath(kLastAppliedName);
    TempDir::Put(p, *bytes);
    ASSERT_FALSE(platform::Chmod(p, 0600));
  }
  RenderedAgentFile Current(std::string_view role, const std::string& path) const {
    // Takes the file's bytes as they are now, so the record's MAC matches until the test edits the
    // file.
    return RenderedAgentFile{std::string(role), path, TempDir::Get(path)};
  }

  // Plans with the render input set on the service (left set, so that the
  // planned render steps can run).
  Result<WritePlan> Plan(const std::vector<AgentPlan>& plans, std::string_view document = kFullDocument) {
    modelconfig::Config config = Document(document);
    RenderInput input{config, std::string(kRouterBaseURL), std::string(kApiBaseURL), true};
    // Set before planning and left set, because the render steps read the current input when they
    // run.
    service_->currentInput() = input;
    modelconfig::CatalogClaims claims;
    std::map<Kind, ConfigMode> modes;
    std::vector<Kind> kinds;
    for (const AgentPlan& p : plans) {
      kinds.push_back(p.kind);
      modes[p.kind] = p.mode;
    }
    // The modes map keeps the last mode given for a repeated kind; the kinds keep the caller's
    // order for normalisation to sort out.
    auto normalized = NormalizeAgentPlans(kinds, modes);
    if (!normalized.ok()) return normalized.error();
    // A config with no canonical form is planned with "{}" as its canonical text.
    return BuildPlan(*service_, *normalized, modelconfig::Canonical(config).value_or("{}"), input, claims);
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Service> service_;
};

}  // namespace korvex::agent::testing
