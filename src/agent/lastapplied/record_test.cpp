/*
 * Exercises the last-applied record against a real service in a temporary directory: reading an
 * absent, canonical or refused record, the sections and owned paths each kind produces, a write
 * that adds one agent's entry, and the cleanup and recovery states detection reports. The fixture
 * gives each test a fresh state directory, a loaded signer and its key generation. Record builds a
 * canonical one-entry text that tests store through PutRecord before they read it.
 */
#include "agent/lastapplied/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/operation_error.h"
#include "agent/core/signing_key.h"
#include "agent/files/temp_dir_for_tests.h"
#include "agent/fragments/sections_for_tests.h"
#include "agent/lastapplied/service_detect.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

class LastAppliedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Service::Options options;
    options.state_dir = dir_.P("state");
    options.detector = DetectorSettings{dir_.P("home"), nullptr};
    service_ = std::make_unique<Service>(std::move(options));
    // The signer must exist before keyGeneration is read, since every record the fixture writes
    // carries that generation.
    ASSERT_FALSE(service_->EnsureSigner());
    gen_ = service_->keyGeneration();
    settings_ = path::native::Join({dir_.root(), "home", ".claude", "settings.json"});
  }
  void PutRecord(std::string_view bytes) {
    const std::string p = service_->StatePath(kLastAppliedName);
    TempDir::Put(p, bytes);
    // The record is written and its mode set to 0600 before any read; a failed chmod stops the
    // test.
    ASSERT_FALSE(platform::Chmod(p, 0600));
  }
  // A valid record of one Claude Code entry, canonical.
  std::string Record(std::string_view owned = R"(["env.A"])", std::string_view generation = "") const {
    // Members are written in sorted key order at every level (agents, key_generation, version;
    // files, model_config, owned_paths; path, revision_mac, role), so the text is already
    // canonical; an empty generation means the fixture's own.
    std::string file = R"({"path":)" + Quoted(settings_) + R"(,"revision_mac":"x","role":"config"})";
    return R"({"agents":{"claude":{"files":[)" + file + R"(],"model_config":{"x":1},"owned_paths":)" +
           std::string(owned) + R"(}},"key_generation":")" + std::string(generation.empty() ? gen_ : generation) +
           R"(","version":1})";
  }
  // Only backslashes are doubled, which keeps a Windows path a valid JSON string; no other
  // character is escaped.
  static std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\') out += "\\\\";
      else out.push_back(c);
    }
    return out + "\"";
  }
  TempDir dir_;
  std::unique_ptr<Service> service_;
  std::string gen_;
  std::string settings_;
};

TEST_F(LastAppliedTest, AbsentRecordIsEmpty) {
  auto read = ReadSidecar(*service_);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_FALSE(read->exists);
  EXPECT_EQ(read->record.key_generation, gen_);
  EXPECT_TRUE(read->record.agents && read->record.agents->empty());
  EXPECT_FALSE(read->revision.exists);
  EXPECT_EQ(read->mode, 0600u);
}

TEST_F(LastAppliedTest, ReadsOnlyItsCanonicalForm) {
  PutRecord(Record());
  auto read = ReadSidecar(*service_);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_EQ(read->record.agents->count("claude"), 1u);
  EXPECT_EQ(read->record.agents->at("claude").owned_paths, std::vector<std::string>{"env.A"});
  EXPECT_EQ(read->record.agents->at("claude").model_config.text, R"({"x":1})");
  EXPECT_EQ(read->bytes, Record());

  struct Case {
    std::string bytes;
    const char* message;
  };
  std::string record = Record();
  const std::string codex_one_file =
      R"({"agents":{"codex":{"files":[{"path":)" + Quoted(settings_) +
      R"(,"revision_mac":"x","role":"config"}],"model_config":{},"owned_paths":[]}},"key_generation":")" + gen_ +
      R"(","version":1})";
  // Whitespace or reordered members give "not canonical". Unsorted, repeated or space-led owned
  // paths, a foreign generation, a repeated or unknown member, a claude entry without files, a
  // one-file codex entry, null agents, bad UTF-8 and oversized input all give "invalid".
  const std::vector<Case> cases = {
      {"", "Agent model state is invalid"},
      {record + "\n", "Agent model state is not canonical"},
      {"{ " + record.substr(1), "Agent model state is not canonical"},
      {R"({"version":1,)" + record.substr(1, record.size() - 14) + "}", "Agent model state is not canonical"},
      {Record(R"(["env.B","env.A"])"), "Agent model state is invalid"},
      {Record(R"(["env.A","env.A"])"), "Agent model state is invalid"},
      {Record(R"([" env.A"])"), "Agent model state is invalid"},
      {Record(R"(["env.A"])", "ffffffffffffffffffffffffffffffff"), "Agent model state is invalid"},
      {record.substr(0, record.size() - 1) + R"(,"version":1})", "Agent model state is invalid"},  // repeated
      {record.substr(0, record.size() - 1) + R"(,"zz":1})", "Agent model state is invalid"},       // extra member
      {R"({"agents":{"claude":{"files":[],"model_config":{},"owned_paths":[]}},"key_generation":")" + gen_ +
           R"(","version":1})",
       "Agent model state is invalid"},
      {codex_one_file, "Agent model state is invalid"},
      {R"({"agents":null,"key_generation":")" + gen_ + R"(","version":1})", "Agent model state is invalid"},
      {"{\"agents\":{},\"key_generation\":\"\xff\",\"version\":1}", "Agent model state is invalid"},
      {std::string(kMaxLastAppliedBytes + 1, ' '), "Agent model state is invalid"},
  };
  for (const Case& c : cases) {
    PutRecord(c.bytes);
    auto bad = ReadSidecar(*service_);
    // Only the first 200 bytes are printed, since the oversized case is over 2 MiB.
    ASSERT_FALSE(bad.ok()) << c.bytes.substr(0, 200);
    EXPECT_EQ(CodeOf(bad.error()), ErrorCode::kModelStateInvalid);
    EXPECT_EQ(bad.error().Message(), c.message) << c.bytes.substr(0, 200);
  }
}

TEST_F(LastAppliedTest, SectionsAndOwnedPaths) {
  auto config = testing::DocumentFor(
      "claude", R"({"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},)"
                R"("opus":{"inherit_primary":true},"context_window":5,)"
                R"("extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"d"}})");
  // Claude yields 15 sorted paths: context_window maps to env.CLAUDE_CODE_MAX_CONTEXT_TOKENS, and
  // an extra key becomes an env path of the same name.
  auto claude = SidecarSectionOf(config, Kind::kClaude);
  ASSERT_TRUE(claude.ok()) << claude.error().Message();
  EXPECT_EQ(claude->owned_paths.size(), 15u);
  EXPECT_TRUE(std::is_sorted(claude->owned_paths.begin(), claude->owned_paths.end()));
  EXPECT_EQ(claude->owned_paths.front(), "env.ANTHROPIC_AUTH_TOKEN");
  EXPECT_NE(std::find(claude->owned_paths.begin(), claude->owned_paths.end(), "env.CLAUDE_CODE_MAX_CONTEXT_TOKENS"),
            claude->owned_paths.end());
  EXPECT_NE(std::find(claude->owned_paths.begin(), claude->owned_paths.end(),
                      "env.ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"),
            claude->owned_paths.end());
  // Keys are sorted, and context_window sorts before extra, haiku, opus, primary and sonnet, so
  // the section opens with it.
  EXPECT_EQ(claude->section.substr(0, 20), R"({"context_window":5,)");

  auto codex = SidecarSectionOf(testing::DocumentFor("codex", R"({"model":"m","verbosity":"low"})"), Kind::kCodex);
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->owned_paths,
            (std::vector<std::string>{"auth.OPENAI_API_KEY", "auth.auth_mode", "cli_auth_credentials_store", "model",
                                      "model_provider", "model_providers.korvex-router", "model_verbosity"}));
  auto opencode = SidecarSectionOf(
      testing::DocumentFor("opencode", R"({"default_model":"m","models":{"m":{}}})"), Kind::kOpenCode);
  ASSERT_TRUE(opencode.ok());
  EXPECT_EQ(opencode->owned_paths, (std::vector<std::string>{"model", "provider.korvex-router"}));
}

TEST_F(LastAppliedTest, AWriteKeepsOtherAgentsByteForByte) {
  PutRecord(Record());
  auto read = ReadSidecar(*service_);
  ASSERT_TRUE(read.ok());
  const std::string dir = path::native::Join({dir_.root(), "home", ".codex"});
  auto entry = NewSidecarEntry(*service_, testing::DocumentFor("codex", R"({"model":"m"})"), Kind::kCodex,
                               {{"config", path::native::Join({dir, "config.toml"}), "a = 1\n"},
                                {"auth", path::native::Join({dir, "auth.json"}), "{}\n"}});
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  ASSERT_EQ(entry->files.size(), 2u);
  // Each MAC is 43 characters long.
  EXPECT_EQ(entry->files[0].revision_mac.size(), 43u);
  auto next = NextSidecarBytes(*service_, read->record, {{Kind::kCodex, *entry}});
  ASSERT_TRUE(next.ok()) << next.error().Message();
  // Index 10 skips {"agents": and the length reaches the first brace of }},"key_generation". The
  // slice is the agents object's opening through the end of the claude entry, without the agents
  // object's closing brace.
  const std::string claude_entry = Record().substr(10, Record().find(R"(}},"key_generation")") - 10 + 1);
  // Claude sorts before codex, so the new bytes must begin with the untouched claude entry exactly
  // as it was read.
  EXPECT_EQ(next->substr(0, 10 + claude_entry.size()), R"({"agents":)" + claude_entry);
  PutRecord(*next);
  auto again = ReadSidecar(*service_);
  // Reading the written bytes back shows that NextSidecarBytes output passes the same strict,
  // canonical reader.
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->record.agents->size(), 2u);
}

TEST_F(LastAppliedTest, CleanupAvailability) {
  // Each record is encoded as the managed digit, the available digit and the reason; the first
  // position is the claude record the fixture writes.
  auto states = [&] {
    auto s = DetectLocked(*service_);
    EXPECT_TRUE(s.ok());
    std::vector<std::string> out;
    for (const AgentState& a : s.value_or(std::vector<AgentState>{})) {
      out.push_back(std::to_string(a.cleanup.managed) + std::to_string(a.cleanup.available) + a.cleanup.reason);
    }
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"00not_managed", "00not_managed", "00not_managed"}));
  PutRecord(Record());
  EXPECT_EQ(states(), (std::vector<std::string>{"11", "00not_managed", "00not_managed"}));
  PutRecord(Record(R"(["env.B","env.A"])"));
  // An unsorted owned-path list makes the whole record unusable, so all three records report
  // model_state_invalid, not just claude.
  EXPECT_EQ(states(), (std::vector<std::string>(3, "00model_state_invalid")));
  PutRecord(Record());
  // Any journal file makes recovery pending: claude stays managed but unavailable, and every
  // record loses recovery eligibility.
  TempDir::Put(service_->StatePath(kJournalName), "{}");
  EXPECT_EQ(states(), (std::vector<std::string>{"10writes_disabled", "00not_managed", "00not_managed"}));
  auto detected = DetectLocked(*service_);
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(detected->at(0).recovery.reasons.back(), "transaction_recovery_pending");
  EXPECT_FALSE(detected->at(0).recovery.eligible);
  ASSERT_FALSE(platform::Remove(service_->StatePath(kJournalName)));
  // After the journal is removed, disabled writes take its place; the detector's own
  // parent_unavailable reason comes first.
  service_->DisableWrites(Error::New("x"));
  detected = DetectLocked(*service_);
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(detected->at(1).recovery.reasons,
            (std::vector<std::string>{"parent_unavailable", "writes_disabled"}));
  EXPECT_EQ(detected->at(0).cleanup.reason, "writes_disabled");
  // A missing key file with a record present: the state is not trusted.
  ASSERT_FALSE(platform::Remove(service_->StatePath(kSigningKeyName)));
  EXPECT_EQ(states(), (std::vector<std::string>(3, "00model_state_invalid")));
}

}  // namespace
}  // namespace korvex::agent
