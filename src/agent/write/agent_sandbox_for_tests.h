// A home with the three agents' folders and an agent service over it, for
// tests that preview and write for real.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/signing_key.h"
#include "agent/files/temp_dir_for_tests.h"
#include "agent/journal/new_service.h"
#include "agent/preview/preview.h"
#include "agent/write/request.h"
#include "base/path.h"
#include "platform/file.h"

namespace korvex::agent::testing {

class AgentSandboxTest : public ::testing::Test {
 protected:
  // key: the API key every write gives; codex: the Codex section of the
  // model configuration.
  AgentSandboxTest(std::string_view key, std::string codex) : key_(key), codex_(std::move(codex)) {}

  void SetUp() override {
    home_ = tmp_.P("home");
    for (const char* dir : {".claude", ".config/opencode", ".codex"}) {
      ASSERT_FALSE(platform::CreateDirectories(path::native::Join({home_, dir})));
    }
    settings_ = path::native::Join({home_, ".claude", "settings.json"});
    opencode_ = path::native::Join({home_, ".config", "opencode", "opencode.json"});
    toml_ = path::native::Join({home_, ".codex", "config.toml"});
    auth_ = path::native::Join({home_, ".codex", "auth.json"});
    Restart();
    ASSERT_FALSE(service_->EnsureSigner());
  }

  // A new service over the same state, as after a restart of the manager.
  void Restart() {
    NewServiceResult made = NewService(
        tmp_.P("state"), DetectorSettings{home_, [](std::string_view) { return std::optional<std::string>(); }},
        std::nullopt, true);
    ASSERT_TRUE(made.service);
    service_ = std::move(made.service);
  }

  // The model configuration with the sections of the selected agents only.
  std::string Document(const std::vector<Kind>& kinds) const {
    std::string doc = R"({"version":1)";
    for (Kind k : kinds) {
      switch (k) {
        case Kind::kClaude:
          doc += R"(,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},)"
                 R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}})";
          break;
        case Kind::kOpenCode: doc += R"(,"opencode":{"default_model":"m","models":{"m":{}}})"; break;
        case Kind::kCodex: doc += R"(,"codex":)" + codex_; break;
      }
    }
    return doc + "}";
  }

  std::string Catalog(const std::vector<Kind>& kinds) const {
    modelconfig::CatalogClaims c;
    c.models = {"m"};
    for (Kind k : kinds) c.agents.emplace_back(KindText(k));
    c.owner = "cli";
    c.router_base_url = "http://127.0.0.1:19099";
    c.deployment_id = "velmorant-production";
    c.protocol_version = "4";
    c.simplify = true;
    return service_->signer()->SignCatalog(c).value();
  }

  Result<Preview> DoPreview(const std::vector<Kind>& kinds) {
    return RequestPreview(*service_, Background(), PreviewRequest{kinds, {}, Catalog(kinds), Document(kinds)});
  }

  // The write that takes the preview's own answers.
  WriteRequest Request(const std::vector<Kind>& kinds, const Preview& preview) const {
    WriteRequest r;
    r.agents = kinds;
    r.revision_token = preview.revision_token;
    r.api_key = SecretBytes(key_.data(), key_.size());
    r.catalog_token = Catalog(kinds);
    r.model_config = Document(kinds);
    r.approve_managed_overwrite = preview.managed_config_drift;
    r.approve_codex_auth_change = preview.requires_codex_auth_approval;
    return r;
  }

  // Preview, then write with the preview's own answers.
  TransactionOutcome PreviewAndWrite(const std::vector<Kind>& kinds) {
    Result<Preview> preview = DoPreview(kinds);
    EXPECT_TRUE(preview.ok()) << preview.error().Message();
    if (!preview.ok()) return {{}, preview.error()};
    return Write(*service_, Background(), Request(kinds, *preview));
  }

  TempDir tmp_;
  std::string home_, settings_, opencode_, toml_, auth_;
  std::unique_ptr<Service> service_;

 private:
  std::string key_;
  std::string codex_;
};

}  // namespace korvex::agent::testing
