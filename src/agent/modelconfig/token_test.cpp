/*
 * Tests the token signer by building one valid baseline per kind of claims (Catalog, Revision,
 * Migration, CleanupFile) and breaking a single rule per case, expecting the one error
 * ErrInvalidToken, or ErrTokenExceedsLimits only for an oversized catalog. Golden vectors pin the
 * derivation labels and canonical form. ForgeCatalog rebuilds the catalog key from the prefix and
 * label with platform::HmacSha256, so it can produce correctly tagged payloads that only the claim
 * checks can refuse. The signer is immutable, so each test builds its own and the cases share no
 * state.
 */
#include "agent/modelconfig/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "agent/modelconfig/canonical.h"
#include "base/base64.h"
#include "platform/crypto.h"

namespace korvex::modelconfig {
namespace {

// Bytes first, first+1, …, first+31; first 0 gives 0..31 and first 7 gives 7..38, so any two
// values of first give different keys of the required 32 bytes.
std::string TestKey(char first = 0) {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(first + i);
  return key;
}

// value() aborts the test if New fails, so every caller relies on a 32-byte key and a valid
// generation. The default generation also appears verbatim in catalog payloads, where the tamper
// test swaps it out.
TokenSigner Signer(std::string generation = "0123456789abcdef0123456789abcdef", char first = 0) {
  return TokenSigner::New(TestKey(first), std::move(generation)).value();
}

// Models are out of order with a duplicate and agents are in reverse order, so a signed token
// proves normalisation; version and canonicalization stay at their defaults for SignCatalog to
// fill.
CatalogClaims Catalog() {
  CatalogClaims c;
  c.models = {"m-b", "m-a", "m-a"};
  c.agents = {"codex", "claude"};
  c.owner = "cli";
  c.router_base_url = "http://127.0.0.1:4000";
  c.deployment_id = "velmorant-production";
  c.protocol_version = "4";
  c.simplify = true;
  return c;
}

// Re-signs a payload with the catalog key, as an attacker holding the key
// could; verification must still refuse claims that are not canonical or
// break the rules.
std::string ForgeCatalog(const std::string& payload, const std::string& key = TestKey()) {
  // The explicit length 30 keeps the trailing zero byte of the prefix, which a plain literal
  // constructor would stop before; this mirrors the derivation described in token_labels.h.
  std::string derived_input = std::string("korvex-router-manager-tokens-\0", 30) + "catalog-token-v1";
  auto derived = platform::HmacSha256(key, derived_input).value();
  // The tag covers the raw JSON bytes, not their base64 text, and both parts are encoded as
  // unpadded base64url.
  auto tag = platform::HmacSha256(platform::AsBytes(derived), payload).value();
  return base64::Encode(payload, base64::kRawUrl) + "." + base64::Encode(platform::AsBytes(tag), base64::kRawUrl);
}

// Compares error identity with Is rather than the message, so a case passes only when the module's
// own error object is returned.
bool IsInvalid(const Error& err) { return err.Is(ErrInvalidToken()); }

TEST(TokenSignerTest, NewChecksKeyAndGeneration) {
  EXPECT_TRUE(TokenSigner::New(TestKey(), "g").ok());
  // 4,096 bytes is the inclusive upper bound of a token field.
  EXPECT_TRUE(TokenSigner::New(TestKey(), std::string(4096, 'g')).ok());
  // Each pair breaks one rule: key of 31 or 33 bytes, empty generation, 4,097 bytes, trailing
  // space, or leading non-ASCII white space.
  for (auto [key, generation] : std::vector<std::pair<std::string, std::string>>{
           {std::string(31, 'k'), "g"},
           {std::string(33, 'k'), "g"},
           {TestKey(), ""},
           {TestKey(), std::string(4097, 'g')},
           {TestKey(), "g "},
           {TestKey(), "\xC2\xA0g"}}) {
    Result<TokenSigner> s = TokenSigner::New(key, generation);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(IsInvalid(s.error()));
    EXPECT_EQ(s.error().Message(), "invalid authenticated token");
  }
}

// The labels are permanent: stored revisions and tokens depend on them.
TEST(TokenSignerTest, GoldenVectorsPinTheDerivationLabels) {
  // Golden values depend on the key bytes 0..31, the generation "gen-1", the labels and the
  // canonical form; any change to these makes stored records unreadable and fails here.
  TokenSigner s = Signer("gen-1");
  EXPECT_EQ(s.RevisionMAC("agent-file", "/home/u/.codex/config.toml", "model = \"m\"\n").value(),
            "47xrNfTk3-pAm278ku-UInafTYVvhQEHO8629hGTNGI");
  CatalogClaims c = Catalog();
  EXPECT_EQ(s.SignCatalog(c).value(),
            "eyJhZ2VudHMiOlsiY2xhdWRlIiwiY29kZXgiXSwiY2Fub25pY2FsaXphdGlvbiI6Impjcy1yZmM4Nzg1LXYxIiwiZGVwbG95bWVudF9p"
            "ZCI6InZlbG1vcmFudC1wcm9kdWN0aW9uIiwia2V5X2dlbmVyYXRpb24iOiJnZW4tMSIsIm1vZGVscyI6WyJtLWEiLCJtLWIiXSwib3du"
            "ZXIiOiJjbGkiLCJwcm90b2NvbF92ZXJzaW9uIjoiNCIsInJvdXRlcl9iYXNlX3VybCI6Imh0dHA6Ly8xMjcuMC4wLjE6NDAwMCIsInNp"
            "bXBsaWZ5Ijp0cnVlLCJ2ZXJzaW9uIjoxfQ.7UGH5RwTDqagPwh-zCgJs9T8417JTDZqm_ZEubMDyG0");
}

TEST(CatalogTokenTest, SignNormalisesAndVerifies) {
  TokenSigner s = Signer();
  CatalogClaims given = Catalog();
  Result<std::string> token = s.SignCatalog(given);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // SignCatalog takes its claims by value, so the caller's unsorted, repeated models survive.
  EXPECT_EQ(given.models, (std::vector<std::string>{"m-b", "m-a", "m-a"}));  // caller's record unchanged
  // Tokens carry no nonce, so the same claims and key must give byte-identical output.
  EXPECT_EQ(s.SignCatalog(given).value(), *token);                          // deterministic
  const std::string payload = base64::Decode(token->substr(0, token->find('.')), base64::kRawUrl).value();
  // Member names appear in sorted order, models are sorted with the duplicate dropped, agents come
  // out claude before codex, and version 1, canonicalization and key_generation have been filled
  // in.
  EXPECT_EQ(payload,
            R"({"agents":["claude","codex"],"canonicalization":"jcs-rfc8785-v1","deployment_id":"velmorant-production",)"
            R"("key_generation":"0123456789abcdef0123456789abcdef","models":["m-a","m-b"],"owner":"cli",)"
            R"("protocol_version":"4","router_base_url":"http://127.0.0.1:4000","simplify":true,"version":1})");
  // A 32-byte tag is 256 bits; at 6 bits per character that needs 43 characters (42 × 6 = 252 is
  // too few), with no padding.
  EXPECT_EQ(token->size() - token->find('.') - 1, 43u);

  CatalogClaims out;
  // VerifyCatalog returns an Error that tests false on success.
  ASSERT_FALSE(s.VerifyCatalog(*token, out));
  EXPECT_EQ(out.models, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_EQ(out.agents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(out.version, 1);
  EXPECT_TRUE(out.simplify);

  // Same key bytes, other generation: refused.
  CatalogClaims cleared = Catalog();
  // The derived key uses only the key bytes, so the tag still matches here; the refusal comes from
  // the key_generation claim not equalling this signer's generation.
  EXPECT_TRUE(IsInvalid(Signer("other").VerifyCatalog(*token, cleared)));
  // A failed verification clears the output, even though it started out filled.
  EXPECT_EQ(cleared, CatalogClaims{});
  // Other key: refused.
  EXPECT_TRUE(IsInvalid(Signer("0123456789abcdef0123456789abcdef", 1).VerifyCatalog(*token, cleared)));
}

// Each break violates one signing rule: unknown agent, no agents, no models, a model with trailing
// space, an owner other than cli or desktop, an empty URL, a preset version other than 1, a
// foreign canonicalization, or 1,001 models against kMaxCatalogModels.
TEST(CatalogTokenTest, SignRefusals) {
  TokenSigner s = Signer();
  std::vector<std::function<void(CatalogClaims&)>> breaks = {
      [](CatalogClaims& c) { c.agents = {"gemini"}; },
      [](CatalogClaims& c) { c.agents = {}; },
      [](CatalogClaims& c) { c.models = {}; },
      [](CatalogClaims& c) { c.models = {"m "}; },
      [](CatalogClaims& c) { c.owner = "root"; },
      [](CatalogClaims& c) { c.router_base_url = ""; },
      [](CatalogClaims& c) { c.version = 2; },
      [](CatalogClaims& c) { c.canonicalization = "other"; },
      [](CatalogClaims& c) {
        c.models.clear();
        for (int i = 0; i < 1001; ++i) c.models.push_back("m" + std::to_string(i));
      },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    CatalogClaims c = Catalog();
    breaks[i](c);
    Result<std::string> r = s.SignCatalog(c);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_TRUE(IsInvalid(r.error())) << i;
  }
  // Exactly kMaxCatalogModels (1,000) models are still accepted.
  CatalogClaims thousand = Catalog();
  thousand.models.clear();
  for (int i = 0; i < 1000; ++i) thousand.models.push_back("m" + std::to_string(i));
  EXPECT_TRUE(s.SignCatalog(thousand).ok());

  CatalogClaims huge = Catalog();
  huge.models.clear();
  // Each name is four digits plus 400 characters, 404 bytes, and distinct; with quotes and a comma
  // that is about 407 bytes a model, roughly 407,000 bytes against kMaxTokenPayloadBytes of
  // 393,216. This is the only case that reports the limits error instead of the invalid one.
  for (int i = 0; i < 1000; ++i) huge.models.push_back(std::to_string(1000 + i) + std::string(400, 'm'));
  Result<std::string> r = s.SignCatalog(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTokenExceedsLimits()));
  EXPECT_EQ(r.error().Message(), "authenticated token exceeds limits");
}

TEST(CatalogTokenTest, EveryTamperedTokenIsRefusedAlike) {
  TokenSigner s = Signer();
  const std::string token = s.SignCatalog(Catalog()).value();
  const std::string payload = base64::Decode(token.substr(0, token.find('.')), base64::kRawUrl).value();
  const std::string tag = token.substr(token.find('.') + 1);
  std::string last_changed = token;
  // A 32-byte tag fills 43 characters with two unused low bits; when the last character is one of
  // A to D the swap changes only those bits, so refusal then relies on strict decoding rather than
  // on the tag compare.
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  std::string first_changed = token;
  // Every payload begins with the same JSON opening, so its base64 starts with 'e'; changing it
  // corrupts the payload, not the tag.
  first_changed[0] = first_changed[0] == 'e' ? 'f' : 'e';
  // Edits the decoded payload and re-signs it under the right key, so each result has a valid tag
  // and must be refused by the claim checks alone.
  auto replace = [&](std::string from, std::string to) {
    std::string p = payload;
    p.replace(p.find(from), from.size(), to);
    return ForgeCatalog(p);
  };
  // A well-formed payload with a tag of n bytes, used to show that tags of 31 and 33 bytes fail
  // before any comparison could match.
  auto tag_bytes = [&](std::size_t n) {
    return base64::Encode(payload, base64::kRawUrl) + "." + base64::Encode(std::string(n, 'x'), base64::kRawUrl);
  };
  // Cases cover an empty string, tampering at either end, padding, a trailing dot, a missing
  // character, missing tag or payload, wrong tag lengths, two tokens over kMaxCatalogTokenChars
  // (524,289 characters), white space or trailing data around the JSON, and forged payloads that
  // are legal JSON but not the exact canonical, normalised claims signing writes: simplify false,
  // unsorted or repeated lists, 1.0 for 1, a renamed, duplicate or extra member, a bad owner, a
  // foreign generation, and a wrong key.
  const std::vector<std::string> bad = {
      "",
      last_changed,
      first_changed,
      token + "=",
      token + ".",
      token.substr(0, token.size() - 1),
      token.substr(0, token.find('.')),
      "." + tag,
      tag_bytes(31),
      tag_bytes(33),
      std::string(kMaxCatalogTokenChars + 1, 'A'),
      token + std::string(kMaxCatalogTokenChars + 1 - token.size(), 'A'),
      ForgeCatalog(payload + " "),
      ForgeCatalog(" " + payload),
      ForgeCatalog(payload + "{}"),
      replace("\"simplify\":true", "\"simplify\":false"),
      replace("\"m-a\",\"m-b\"", "\"m-b\",\"m-a\""),
      replace("\"m-a\",\"m-b\"", "\"m-a\",\"m-a\",\"m-b\""),
      replace("[\"claude\",\"codex\"]", "[\"claude\",\"claude\",\"codex\"]"),
      replace("[\"claude\",\"codex\"]", "[\"codex\",\"claude\"]"),
      replace("\"version\":1", "\"version\":1.0"),
      replace("\"version\":1", "\"Version\":1"),
      replace("\"version\":1", "\"version\":1,\"version\":1"),
      replace("\"version\":1", "\"version\":1,\"extra\":1"),
      replace("\"owner\":\"cli\"", "\"owner\":\"root\""),
      replace("0123456789abcdef0123456789abcdef", "ffffffffffffffffffffffffffffffff"),
      ForgeCatalog(payload, TestKey(7)),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // Starts filled so each case also proves the output is cleared on failure.
    CatalogClaims out = Catalog();
    Error err = s.VerifyCatalog(bad[i], out);
    ASSERT_TRUE(err) << i;
    // The message is the same for every failure, so a caller cannot tell which check refused the
    // token.
    EXPECT_EQ(err.Message(), "invalid authenticated token") << i;
    EXPECT_EQ(out, CatalogClaims{}) << i;
  }
  // The forging helper is right: an unchanged payload verifies.
  CatalogClaims out;
  EXPECT_FALSE(s.VerifyCatalog(ForgeCatalog(payload), out));
  // Line breaks inside a part are skipped by the decoding.
  std::string wrapped = token;
  wrapped.insert(10, "\r\n");
  // Offset 10 lies inside the payload part, and the token still verifies, so the tag is checked
  // against the decoded bytes and not the token text.
  EXPECT_FALSE(s.VerifyCatalog(wrapped, out));
}

// An existing file with mode 0600 (octal) and a default size of 10.
RevisionState Exists(std::string digest, std::int64_t size = 10) { return RevisionState{true, size, 0600, digest}; }

// The members besides the plans, the document and the files.
RevisionClaims RevisionHeader(std::vector<RevisionAgent> plans, std::string canonical_config) {
  // Sets only the fields every revision case shares; plans, config document and files come from
  // the caller.
  RevisionClaims c;
  c.agent_plans = std::move(plans);
  c.canonical_config = std::move(canonical_config);
  c.catalog_identity = "id";
  c.router_base_url = "http://127.0.0.1:4000";
  c.deployment_id = "velmorant-production";
  c.protocol_version = "4";
  return c;
}

RevisionClaims Revision() {
  // Plans are given codex before claude, and the canonical config is already canonical as
  // SignRevision requires.
  RevisionClaims c = RevisionHeader({{"codex", "merge"}, {"claude", "rebuild"}},
                                    R"({"claude":{},"codex":{"model":"m-a"},"version":1})");
  // Out of order and with a duplicate, so signing must sort and deduplicate.
  c.drifted_agents = {"codex", "claude", "codex"};
  // A replace in place: source and target paths match, the backup comes from that same path, and
  // both revisions are equal.
  RevisionFile config{"codex", "config", "toml", "/h/.codex/config.toml", "/h/.codex/config.toml", "replace",
                      true, "/h/.codex/config.toml", Exists("d1"), Exists("d1"), false};
  // Codex auth being created over an absent file; it carries companion_exists true, while the
  // Codex config file above carries false.
  RevisionFile auth{"codex", "auth", "json", "/h/.codex/auth.json", "/h/.codex/auth.json", "create",
                    false, "", {}, {}, true};
  RevisionFile claude{"claude", "config", "json", "/h/.claude/settings.json", "/h/.claude/settings.json", "create",
                      false, "", {}, {}, false};
  // Files are given in an order signing must rearrange.
  c.files = {config, claude, auth};
  return c;
}

TEST(RevisionTokenTest, SignNormalisesAndIsDeterministic) {
  TokenSigner s = Signer();
  Result<std::string> token = s.SignRevision(Revision());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // Signing is deterministic, so a second signature of equal claims gives the same token.
  EXPECT_EQ(s.SignRevision(Revision()).value(), *token);
  const std::string payload = base64::Decode(token->substr(0, token->find('.')), base64::kRawUrl).value();
  // The payload is a fixed point of CanonicalJsonText, so it is already canonical.
  EXPECT_EQ(CanonicalJsonText(payload).value(), payload);
  // Plans come out sorted by agent name.
  EXPECT_NE(payload.find(R"("agent_plans":[{"agent":"claude","mode":"rebuild"},{"agent":"codex","mode":"merge"}])"),
            std::string::npos);
  EXPECT_NE(payload.find(R"("drifted_agents":["claude","codex"])"), std::string::npos);
  // The config document is embedded as a JSON object, not as a quoted string.
  EXPECT_NE(payload.find(R"("canonical_config":{"claude":{},"codex":{"model":"m-a"},"version":1})"), std::string::npos);
  // Files: claude, then codex "auth" before "config".
  std::size_t claude = payload.find("settings.json"), auth = payload.find("auth.json"),
              config = payload.find("config.toml");
  EXPECT_LT(claude, auth);
  EXPECT_LT(auth, config);
  // An absent state is written with only its exists member.
  EXPECT_NE(payload.find(R"("source_revision":{"exists":false})"), std::string::npos);
  EXPECT_NE(payload.find(R"("companion_exists":true)"), std::string::npos);
  // A false companion_exists is left out of the payload, not written as false.
  EXPECT_EQ(payload.find("\"companion_exists\":false"), std::string::npos);

  RevisionClaims none = Revision();
  none.drifted_agents.clear();
  // Signs twice, relying on determinism to locate the dot of the same token.
  const std::string p2 = base64::Decode(s.SignRevision(none).value().substr(0, s.SignRevision(none)->find('.')),
                                        base64::kRawUrl)
                             .value();
  // An empty drifted list is written as an empty array here, unlike cleanup tokens, which write
  // empty lists as null.
  EXPECT_NE(p2.find(R"("drifted_agents":[])"), std::string::npos);
}

TEST(RevisionTokenTest, RuleTable) {
  TokenSigner s = Signer();
  using Break = std::function<void(RevisionClaims&)>;
  // Falls back to files[0] when no file matches, so the returned reference is always valid for the
  // edit.
  auto file = [](RevisionClaims& c, std::string_view agent, std::string_view role) -> RevisionFile& {
    for (RevisionFile& f : c.files) {
      if (f.agent == agent && f.role == role) return f;
    }
    return c.files[0];
  };
  // Each break violates one signing rule, such as a plan for an unknown agent, duplicate plans, an
  // empty or non-canonical config, a file with no plan, a repeated agent and role, Claude in JSONC
  // or with a companion, Codex without its auth file, a create over an existing target or a
  // replace of an absent one, a backup that does not match its source, revisions that differ on an
  // unmoved path, a malformed state, or a size over kMaxRevisionSize.
  const std::vector<std::pair<const char*, Break>> breaks = {
      {"unknown agent plan", [](RevisionClaims& c) { c.agent_plans.push_back({"gemini", "merge"}); }},
      {"unknown drifted agent", [](RevisionClaims& c) { c.drifted_agents.push_back("gemini"); }},
      {"two plans for an agent", [](RevisionClaims& c) { c.agent_plans.push_back({"claude", "merge"}); }},
      {"bad mode", [](RevisionClaims& c) { c.agent_plans[0].mode = "replace"; }},
      {"no plans", [](RevisionClaims& c) { c.agent_plans.clear(); }},
      {"empty config", [](RevisionClaims& c) { c.canonical_config.clear(); }},
      {"config with white space", [](RevisionClaims& c) { c.canonical_config = R"({"version": 1})"; }},
      {"config out of order", [](RevisionClaims& c) { c.canonical_config = R"({"version":1,"codex":{}})"; }},
      {"config not JSON", [](RevisionClaims& c) { c.canonical_config = "{"; }},
      {"file without plan", [](RevisionClaims& c) { c.agent_plans = {{"codex", "merge"}}; }},
      {"same agent and role twice",
       [&](RevisionClaims& c) {
         RevisionFile f = file(c, "claude", "config");
         f.target_path = "/h/other.json";
         f.source_path = f.target_path;
         c.files.push_back(f);
       }},
      {"claude in jsonc", [&](RevisionClaims& c) { file(c, "claude", "config").format = "jsonc"; }},
      {"claude with companion", [&](RevisionClaims& c) { file(c, "claude", "config").companion_exists = true; }},
      {"codex without auth",
       [&](RevisionClaims& c) {
         c.files.erase(std::remove_if(c.files.begin(), c.files.end(),
                                      [](const RevisionFile& f) { return f.role == "auth"; }),
                       c.files.end());
       }},
      {"codex companion crossed wrongly", [&](RevisionClaims& c) { file(c, "codex", "auth").companion_exists = false; }},
      {"create over an existing target",
       [&](RevisionClaims& c) {
         RevisionFile& f = file(c, "codex", "config");
         f.operation = "create";
       }},
      {"replace of an absent target", [&](RevisionClaims& c) { file(c, "claude", "config").operation = "replace"; }},
      {"backup flag differs from source",
       [&](RevisionClaims& c) {
         file(c, "codex", "config").backup_required = false;
         file(c, "codex", "config").backup_source.clear();
       }},
      {"backup source elsewhere", [&](RevisionClaims& c) { file(c, "codex", "config").backup_source = "/elsewhere"; }},
      {"moved file onto an existing target",
       [&](RevisionClaims& c) {
         RevisionFile& f = file(c, "codex", "config");
         f.source_path = "/h/old.toml";
         f.backup_source = f.source_path;
       }},
      {"same path, revisions differ", [&](RevisionClaims& c) { file(c, "codex", "config").target_revision.size = 11; }},
      {"invalid state", [&](RevisionClaims& c) { c.sidecar_revision.size = 5; }},
      {"digest with space", [&](RevisionClaims& c) {
         file(c, "codex", "config").source_revision.digest = " d";
         file(c, "codex", "config").target_revision.digest = " d";
       }},
      {"bad role", [&](RevisionClaims& c) { file(c, "claude", "config").role = "settings"; }},
      {"bad format", [&](RevisionClaims& c) { file(c, "claude", "config").format = "yaml"; }},
      {"oversized state", [&](RevisionClaims& c) {
         file(c, "codex", "config").source_revision.size = kMaxRevisionSize + 1;
         file(c, "codex", "config").target_revision.size = kMaxRevisionSize + 1;
       }},
  };
  // The baseline must sign, so each later failure comes from its own break.
  ASSERT_TRUE(s.SignRevision(Revision()).ok());
  for (const auto& [name, fn] : breaks) {
    RevisionClaims c = Revision();
    fn(c);
    Result<std::string> r = s.SignRevision(c);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(IsInvalid(r.error())) << name;
  }
  // A moved file whose source is absent is fine alone.
  RevisionClaims moved = Revision();
  // The claude source is absent, so a path change with no existing source needs no backup and is
  // accepted.
  file(moved, "claude", "config").source_path = "/h/.claude.json";
  EXPECT_TRUE(s.SignRevision(moved).ok());
}

// An OpenCode JSONC migration: the new file, and the delete of its source,
// which carries the backup.
RevisionClaims Migration() {
  // A migration of the OpenCode JSONC file to JSON alongside a plain Claude file.
  RevisionClaims c = RevisionHeader({{"opencode", "merge"}, {"claude", "merge"}}, R"({"version":1})");
  const std::string jsonc = "/h/oc/opencode.jsonc";
  // The new file starts from the JSONC source, whose revision it records, and targets an absent
  // JSON path without a backup.
  RevisionFile moved{"opencode", "config", "json", jsonc, "/h/oc/opencode.json", "create",
                     false, "", Exists("src"), {}, false};
  // The delete of the same JSONC path carries the backup and matching revisions.
  RevisionFile gone{"opencode", "config", "jsonc", jsonc, jsonc, "delete",
                    true, jsonc, Exists("src"), Exists("src"), false};
  RevisionFile claude{"claude", "config", "json", "/h/.claude/settings.json", "/h/.claude/settings.json", "create",
                      false, "", {}, {}, false};
  // Files are given unsorted, as in Revision.
  c.files = {gone, claude, moved};
  return c;
}

TEST(RevisionTokenTest, MigrationRuleTable) {
  TokenSigner s = Signer();
  ASSERT_TRUE(s.SignRevision(Migration()).ok());
  auto by_op = [](RevisionClaims& c, std::string_view operation) -> RevisionFile& {
    for (RevisionFile& f : c.files) {
      if (f.agent == "opencode" && f.operation == operation) return f;
    }
    return c.files[0];
  };
  auto drop = [](RevisionClaims& c, std::string_view operation) {
    // Removes every OpenCode file with the given operation, leaving an unpaired half of the
    // migration.
    std::erase_if(c.files, [&](const RevisionFile& f) { return f.agent == "opencode" && f.operation == operation; });
  };
  using Break = std::function<void(RevisionClaims&)>;
  // Each break violates one migration rule: the create or the delete is missing, the delete names
  // another path or revision, lacks a backup, targets an absent file or a JSON file, the create
  // keeps the backup, a second delete is added, a delete is given to claude, or an unknown
  // operation is used.
  const std::vector<std::pair<const char*, Break>> breaks = {
      {"migration that leaves its source", [&](RevisionClaims& c) { drop(c, "delete"); }},
      {"delete alone", [&](RevisionClaims& c) { drop(c, "create"); }},
      {"delete of another file",
       [&](RevisionClaims& c) {
         RevisionFile& g = by_op(c, "delete");
         g.source_path = g.target_path = g.backup_source = "/h/oc/other.jsonc";
       }},
      {"delete of another revision",
       [&](RevisionClaims& c) {
         RevisionFile& g = by_op(c, "delete");
         g.source_revision = g.target_revision = Exists("other");
       }},
      {"delete without backup",
       [&](RevisionClaims& c) {
         RevisionFile& g = by_op(c, "delete");
         g.backup_required = false;
         g.backup_source.clear();
       }},
      {"delete of an absent file",
       [&](RevisionClaims& c) {
         RevisionFile& g = by_op(c, "delete");
         g.source_revision = g.target_revision = {};
         g.backup_required = false;
         g.backup_source.clear();
       }},
      {"delete of a JSON file", [&](RevisionClaims& c) { by_op(c, "delete").format = "json"; }},
      {"moved file that keeps the backup",
       [&](RevisionClaims& c) {
         RevisionFile& m = by_op(c, "create");
         m.backup_required = true;
         m.backup_source = m.source_path;
       }},
      {"delete twice",
       [&](RevisionClaims& c) {
         RevisionFile g = by_op(c, "delete");
         g.target_path = g.source_path = g.backup_source = "/h/oc/b.jsonc";
         c.files.push_back(g);
       }},
      {"delete of a Claude Code file",
       [&](RevisionClaims& c) {
         RevisionFile g = by_op(c, "delete");
         g.agent = "claude";
         c.files.push_back(g);
       }},
      {"unknown operation", [&](RevisionClaims& c) { by_op(c, "delete").operation = "remove"; }},
  };
  for (const auto& [name, fn] : breaks) {
    RevisionClaims c = Migration();
    fn(c);
    Result<std::string> r = s.SignRevision(c);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(IsInvalid(r.error())) << name;
  }
}

// A Claude settings replace in place with a backup from the same path, equal revisions, and two
// removed paths already sorted and distinct.
CleanupRevisionFile CleanupFile(std::vector<std::string> removed = {"env.A", "env.B"}) {
  CleanupRevisionFile f;
  f.role = "config";
  f.source_path = "/h/.claude/settings.json";
  f.target_path = f.source_path;
  f.operation = "replace";
  f.backup_required = true;
  f.backup_source = f.source_path;
  f.source_revision = Exists("d");
  f.target_revision = f.source_revision;
  f.removed_paths = std::move(removed);
  return f;
}

TEST(CleanupTokenTest, RoundTripAndForm) {
  TokenSigner s = Signer();
  const RevisionState state = Exists("state");
  Result<std::string> token = s.SignCleanupRevision("claude", {CleanupFile()}, "replace", state, false);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  CleanupRevisionClaims out;
  ASSERT_FALSE(s.VerifyCleanupRevision(*token, out));
  EXPECT_EQ(out.agent, "claude");
  ASSERT_EQ(out.files.size(), 1u);
  // The file survives the round trip field for field, removed paths included.
  EXPECT_EQ(out.files[0], CleanupFile());
  EXPECT_EQ(out.state_revision, state);

  // Empty lists are written null and read back.
  CleanupRevisionFile vanished;
  vanished.role = "auth";
  vanished.source_path = "C:\\Users\\u\\.codex\\auth.json";
  vanished.target_path = vanished.source_path;
  vanished.operation = "delete";
  // Signed with managed_config_drift true, which the rule table requires for a vanished file.
  Result<std::string> drift = s.SignCleanupRevision("codex", {vanished}, "delete", state, true);
  ASSERT_TRUE(drift.ok());
  const std::string payload = base64::Decode(drift->substr(0, drift->find('.')), base64::kRawUrl).value();
  EXPECT_NE(payload.find(R"("removed_paths":null)"), std::string::npos);
  // Cleanup payloads begin with canonicalization and then a claims member, a different layout from
  // catalog payloads.
  EXPECT_EQ(payload.rfind(R"({"canonicalization":"jcs-rfc8785-v1","claims":{)", 0), 0u);
  ASSERT_FALSE(s.VerifyCleanupRevision(*drift, out));
  EXPECT_EQ(out.files[0], vanished);

  // A cleanup with no files at all is accepted and reads back as an empty list.
  Result<std::string> empty = s.SignCleanupRevision("opencode", {}, "delete", state, false);
  ASSERT_TRUE(empty.ok());
  const std::string p = base64::Decode(empty->substr(0, empty->find('.')), base64::kRawUrl).value();
  EXPECT_NE(p.find(R"("files":null)"), std::string::npos);
  ASSERT_FALSE(s.VerifyCleanupRevision(*empty, out));
  EXPECT_TRUE(out.files.empty());

  // Tokens of one kind are no tokens of another.
  CatalogClaims catalog;
  // Cleanup tokens are tagged under the cleanup key, so the catalog verifier refuses them.
  EXPECT_TRUE(IsInvalid(s.VerifyCatalog(*token, catalog)));
  std::string flipped = *token;
  // Index 5 lies in the payload part, so the tag no longer matches.
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(IsInvalid(s.VerifyCleanupRevision(flipped, out)));
  EXPECT_EQ(out, CleanupRevisionClaims{});
  EXPECT_TRUE(IsInvalid(Signer("other").VerifyCleanupRevision(*token, out)));
  // Cleanup tokens are bounded by kMaxRevisionTokenChars (131,072 characters).
  EXPECT_TRUE(IsInvalid(s.VerifyCleanupRevision(std::string(kMaxRevisionTokenChars + 1, 'A'), out)));
}

// Each case signs for claude with state operation replace, so only the file list and the drift
// flag vary.
TEST(CleanupTokenTest, RuleTable) {
  TokenSigner s = Signer();
  struct Case {
    const char* name;
    std::vector<CleanupRevisionFile> files;
    bool drift;
    bool ok;
  };
  CleanupRevisionFile vanished;
  vanished.role = "config";
  vanished.source_path = "/h/gone.json";
  vanished.target_path = vanished.source_path;
  vanished.operation = "delete";
  CleanupRevisionFile no_paths_replace = CleanupFile({});
  CleanupRevisionFile no_paths_delete = CleanupFile({});
  no_paths_delete.operation = "delete";
  CleanupRevisionFile relative = CleanupFile();
  relative.source_path = relative.target_path = relative.backup_source = "h/settings.json";
  CleanupRevisionFile unc = CleanupFile();
  unc.source_path = unc.target_path = unc.backup_source = "\\\\server\\share\\s.json";
  CleanupRevisionFile moved = CleanupFile();
  moved.target_path = "/h/other.json";
  CleanupRevisionFile changed = CleanupFile();
  changed.target_revision.size = 99;
  CleanupRevisionFile no_backup = CleanupFile();
  no_backup.backup_required = false;
  no_backup.backup_source.clear();
  CleanupRevisionFile bad_role = CleanupFile();
  bad_role.role = "state";
  CleanupRevisionFile create = CleanupFile();
  create.operation = "create";
  CleanupRevisionFile auth = CleanupFile();
  auth.role = "auth";
  // Removed paths must be non-empty for a replace, sorted, distinct and valid fields; a vanished
  // file needs drift; paths must be absolute, with UNC accepted; source and target paths and
  // revisions must match; a replace needs its backup; roles must be config or auth; operations
  // must be replace or delete; each role and target appears once; at most kMaxRevisionFiles (16)
  // files.
  const Case cases[] = {
      {"empty list", {}, false, true},
      {"one replace", {CleanupFile()}, false, true},
      {"vanished without drift", {vanished}, false, false},
      {"vanished with drift", {vanished}, true, true},
      {"replace without removed paths", {no_paths_replace}, false, false},
      {"delete without removed paths", {no_paths_delete}, false, true},
      {"removed paths unsorted", {CleanupFile({"b", "a"})}, false, false},
      {"removed paths repeated", {CleanupFile({"a", "a"})}, false, false},
      {"removed paths sorted", {CleanupFile({"a", "b"})}, false, true},
      {"removed path with space", {CleanupFile({"a "})}, false, false},
      {"relative path", {relative}, false, false},
      {"unc path", {unc}, false, true},
      {"target differs", {moved}, false, false},
      {"revisions differ", {changed}, false, false},
      {"no backup", {no_backup}, false, false},
      {"bad role", {bad_role}, false, false},
      {"bad operation", {create}, false, false},
      {"same role and target twice", {CleanupFile(), CleanupFile()}, false, false},
      {"two roles", {CleanupFile(), auth}, false, true},
      {"too many files", std::vector<CleanupRevisionFile>(17, CleanupFile()), false, false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = s.SignCleanupRevision("claude", c.files, "replace", Exists("s"), c.drift);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(IsInvalid(r.error())) << c.name;
    }
  }
  // Unknown agent, an unknown state operation, and a replace of an absent state are each refused.
  EXPECT_FALSE(s.SignCleanupRevision("gemini", {}, "replace", Exists("s"), false).ok());
  EXPECT_FALSE(s.SignCleanupRevision("claude", {}, "keep", Exists("s"), false).ok());
  EXPECT_FALSE(s.SignCleanupRevision("claude", {}, "replace", RevisionState{}, false).ok());
  std::vector<std::string> many;
  // 257 paths exceed kMaxRemovedPaths (256); the four-digit numbers 1000 to 1256 keep string order
  // equal to numeric order, so the list stays sorted.
  for (int i = 0; i < 257; ++i) many.push_back("p" + std::to_string(1000 + i));
  EXPECT_FALSE(s.SignCleanupRevision("claude", {CleanupFile(many)}, "replace", Exists("s"), false).ok());
  // 256 paths, the inclusive limit, are accepted.
  many.pop_back();
  EXPECT_TRUE(s.SignCleanupRevision("claude", {CleanupFile(many)}, "replace", Exists("s"), false).ok());
}

TEST(RevisionMacTest, StableAndBoundToEveryInput) {
  TokenSigner s = Signer();
  const std::string base = s.RevisionMAC("agent-file", "/p", "content").value();
  // 43 characters, the unpadded base64url of a 32-byte MAC.
  EXPECT_EQ(base.size(), 43u);
  EXPECT_EQ(s.RevisionMAC("agent-file", "/p", "content").value(), base);
  // The purpose only has to be a token field; it need not be one of the label constants.
  EXPECT_NE(s.RevisionMAC("last-applied", "/p", "content").value(), base);
  EXPECT_NE(s.RevisionMAC("agent-file", "/q", "content").value(), base);
  EXPECT_NE(s.RevisionMAC("agent-file", "/p", "content2").value(), base);
  // Both key and generation change here.
  EXPECT_NE(Signer("g", 1).RevisionMAC("agent-file", "/p", "content").value(), base);
  // The zero byte keeps path and content apart.
  EXPECT_NE(s.RevisionMAC("agent-file", "/pc", "ontent").value(), base);
  // A purpose with leading space and an empty path are refused, but empty content is allowed.
  EXPECT_TRUE(IsInvalid(s.RevisionMAC(" agent-file", "/p", "c").error()));
  EXPECT_TRUE(IsInvalid(s.RevisionMAC("agent-file", "", "c").error()));
  EXPECT_TRUE(s.RevisionMAC("agent-file", "/p", "").ok());
}

TEST(TokenFieldTest, Rules) {
  // Inner spaces are allowed; only the ends are checked.
  EXPECT_TRUE(ValidTokenField("a b"));
  EXPECT_TRUE(ValidTokenField(std::string(4096, 'a')));
  EXPECT_FALSE(ValidTokenField(std::string(4097, 'a')));
  EXPECT_FALSE(ValidTokenField(""));
  // A trailing line break is white space and refused.
  EXPECT_FALSE(ValidTokenField("a\n"));
  // Leading non-ASCII white space is refused too.
  EXPECT_FALSE(ValidTokenField("\xE3\x80\x80" "a"));
  // A drive letter with either separator, an extended-length prefix starting with two separators,
  // a UNC root, and a POSIX path are accepted.
  for (const char* p : {"C:\\x", "c:/x", "\\\\?\\C:\\x", "//server/share", "/home/u"}) EXPECT_TRUE(ValidAbsolutePath(p)) << p;
  // Refused: drive-relative, relative, single leading backslash, no drive letter, a digit for a
  // letter, and empty.
  for (const char* p : {"C:x", "x/y", "\\x", ":\\x", "1:\\x", ""}) EXPECT_FALSE(ValidAbsolutePath(p)) << p;
}

}  // namespace
}  // namespace korvex::modelconfig
