/*
 * Checks VerifyCatalogToken against tokens from the service's own signer, from no signer, from
 * another state directory's signer, and against altered or malformed tokens and claims that no
 * longer fit. Each rejection carries the same MODEL_CATALOG_STALE code. Only the message tells a
 * token that fails its check ("invalid") from a well-signed token whose claims are out of date
 * ("stale").
 */
#include "agent/models/catalog_check.h"

#include <gtest/gtest.h>

#include "agent/core/operation_error.h"
#include "agent/files/temp_dir_for_tests.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

// Each service has its own state directory, so two services made over different TempDirs hold
// different signing keys.
std::unique_ptr<Service> NewService(const TempDir& dir, bool simplify) {
  Service::Options options;
  options.state_dir = dir.P("state");
  options.detector = DetectorSettings{dir.P("home"), nullptr};
  options.simplify = simplify;
  return std::make_unique<Service>(std::move(options));
}

// Models and agents are deliberately unsorted, so the test can see verification return them
// sorted.
modelconfig::CatalogClaims Claims() {
  modelconfig::CatalogClaims c;
  c.models = {"m-b", "m-a"};
  c.agents = {"codex", "claude"};
  c.owner = "cli";
  c.router_base_url = "http://127.0.0.1:19099";
  c.deployment_id = "velmorant-production";
  c.protocol_version = "4";
  c.simplify = true;
  return c;
}

TEST(CatalogCheckTest, AcceptsOnlyTheServicesOwnTokens) {
  TempDir dir;
  auto service = NewService(dir, true);
  // Without a signer nothing verifies.
  auto none = VerifyCatalogToken(*service, "x.y");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), ErrorCode::kModelCatalogStale);
  EXPECT_EQ(none.error().Message(), "model catalog token is invalid");

  // EnsureSigner returns no error on success, hence ASSERT_FALSE; after it, signer() can sign.
  ASSERT_FALSE(service->EnsureSigner());
  std::string token = service->signer()->SignCatalog(Claims()).value();
  auto claims = VerifyCatalogToken(*service, token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->agents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(claims->models, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_EQ(claims->key_generation, service->keyGeneration());

  modelconfig::CatalogClaims old_protocol = Claims();
  old_protocol.protocol_version = "3";
  modelconfig::CatalogClaims plain = Claims();
  plain.simplify = false;
  std::string tampered = token;
  // Swaps the last character between 'A' and 'B', so the result differs from the token whatever it
  // ended with.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // Another state directory has another key.
  TempDir other_dir;
  auto other = NewService(other_dir, true);
  ASSERT_FALSE(other->EnsureSigner());
  struct Case {
    const char* name;
    std::string token;
    const char* message;
  } cases[] = {
      {"tag changed", tampered, "model catalog token is invalid"},
      {"one character longer", token + "A", "model catalog token is invalid"},
      {"no dot", "abc", "model catalog token is invalid"},
      {"another key", other->signer()->SignCatalog(Claims()).value(), "model catalog token is invalid"},
      {"protocol version", service->signer()->SignCatalog(old_protocol).value(), "Agent model catalog is stale"},
      {"simplify setting", service->signer()->SignCatalog(plain).value(), "Agent model catalog is stale"},
  };
  // Every case fails with the same code; the expected message separates signature and form
  // failures from stale claims.
  for (const Case& c : cases) {
    auto got = VerifyCatalogToken(*service, c.token);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(CodeOf(got.error()), ErrorCode::kModelCatalogStale) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }

  // The simplify flag must match the service's, either way.
  TempDir plain_dir;
  // With simplify false, a false-flag token passes and a true-flag token fails, so the check is
  // equality with the service's setting.
  auto plain_service = NewService(plain_dir, false);
  ASSERT_FALSE(plain_service->EnsureSigner());
  EXPECT_TRUE(VerifyCatalogToken(*plain_service, plain_service->signer()->SignCatalog(plain).value()).ok());
  auto stale = VerifyCatalogToken(*plain_service, plain_service->signer()->SignCatalog(Claims()).value());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "Agent model catalog is stale");
}

}  // namespace
}  // namespace korvex::agent
