// An Agent service over a scratch tree: the three agents' files under
// their location variables, managed files written as a write would write
// them, and a last-applied record of those files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/codex/codex.h"
#include "agent/core/signing_key.h"
#include "agent/files/temp_dir_for_tests.h"
#include "agent/fragments/claude.h"
#include "agent/fragments/opencode.h"
#include "agent/fragments/sections_for_tests.h"
#include "agent/lastapplied/record.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent::testing {

inline constexpr const char* kRouter = "http://127.0.0.1:19099";
inline constexpr const char* kAPI = "http://127.0.0.1:19099/v1";
inline constexpr const char* kKey = "sk-test-abcdefgh1234";

class ModelsFixture : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // A new service over the same directories (as after a restart).
  void Make(std::optional<modelconfig::Config> preset = std::nullopt, bool simplify = true) {
    Service::Options options;
    options.state_dir = dir_.P("state");
    options.detector = DetectorSettings{dir_.P("home"), [this](std::string_view name) -> std::optional<std::string> {
                                          auto it = env_.find(std::string(name));
                                          if (it == env_.end()) return std::nullopt;
                                          return it->second;
                                        }};
    options.preset = std::move(preset);
    options.simplify = simplify;
    service_ = std::make_unique<Service>(std::move(options));
  }

  std::string Claude() const { return path::native::Join({env_.at("CLAUDE_CONFIG_DIR"), "settings.json"}); }
  std::string OpenCode() const { return env_.at("OPENCODE_CONFIG"); }
  std::string CodexConfig() const { return path::native::Join({env_.at("CODEX_HOME"), "config.toml"}); }
  std::string CodexAuth() const { return path::native::Join({env_.at("CODEX_HOME"), "auth.json"}); }

  static void Put(const std::string& p, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    TempDir::Put(p, content);
  }

  // Writes the kind's managed files fresh from the document's section, as
  // a write renders them, and returns them for the record.
  std::vector<RenderedAgentFile> WriteManaged(Kind kind, const modelconfig::Config& doc) {
    std::vector<RenderedAgentFile> files;
    switch (kind) {
      case Kind::kClaude:
        files.push_back({"config", Claude(), RenderClaudeFragment(*doc.claude, kRouter, kKey).value()});
        break;
      case Kind::kOpenCode:
        files.push_back({"config", OpenCode(), RenderOpenCodeFragment(*doc.opencode, kAPI, kKey).value()});
        break;
      case Kind::kCodex:
        files.push_back({"config", CodexConfig(), RenderCodexFragment(*doc.codex, kAPI).value()});
        files.push_back({"auth", CodexAuth(), RenderCodexAuthFragment(kKey, std::nullopt).value()});
        break;
    }
    for (const RenderedAgentFile& f : files) Put(f.path, f.content);
    return files;
  }

  // The record of these writes, under the service's key (made if needed).
  void Record(const modelconfig::Config& doc, const std::map<Kind, std::vector<RenderedAgentFile>>& written) {
    ASSERT_FALSE(service_->EnsureSigner());
    std::map<Kind, LastAppliedAgent> entries;
    for (const auto& [kind, files] : written) entries[kind] = NewSidecarEntry(*service_, doc, kind, files).value();
    LastAppliedState empty;
    empty.agents.emplace();
    const std::string p = service_->StatePath(kLastAppliedName);
    Put(p, NextSidecarBytes(*service_, empty, entries).value());
    ASSERT_FALSE(platform::ProtectPrivateFile(p));
  }

  TempDir dir_;
  std::map<std::string, std::string> env_ = {
      {"CLAUDE_CONFIG_DIR", dir_.P("claude")},
      {"OPENCODE_CONFIG", path::native::Join({dir_.root(), "oc", "opencode.json"})},
      {"CODEX_HOME", dir_.P("codex")},
  };
  std::unique_ptr<Service> service_;
};

}  // namespace korvex::agent::testing
