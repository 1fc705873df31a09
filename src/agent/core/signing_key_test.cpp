/*
 * Tests the signing key file's load rules, its creation in the exact written form with owner-only
 * bits, and its refusal where a journal or last-applied record already exists. They also test how
 * an empty reservation left by a killed creator is handled under simulated file systems that lack
 * the no-replace rename or hard links. A final test runs two child processes of this same binary
 * that race to create the key, and checks that both end with one shared key.
 */
#include "agent/core/signing_key.h"

#include <gtest/gtest.h>

#include "agent/core/checkpoint.h"
#include "agent/core/child_process_for_tests.h"
#include "agent/core/operation_error.h"
#include "agent/core/service.h"
#include "platform/file_internal.h"
#include "platform/target.h"

namespace korvex::agent {
namespace {

using testing::TempDir;

// The key text is 43 characters. 43 base64 characters carry 258 bits, which is 256 bits for 32
// bytes plus 2 unused bits. 'A' is zero, so those 2 bits are clear; the "unused bits set" case
// ends in 'B' to set them.
const std::string kKey43 = std::string(42, 'A') + "A";  // 32 zero bytes
// Exactly 32 characters, the only generation length the loader accepts.
const std::string kGen = std::string(32, 'a');

void PutPrivate(const std::string& p, std::string_view content) {
  TempDir::Put(p, content);
  // Restricting to owner-only is needed because LoadSigningKey checks private permissions; without
  // it every case would fail as an unsafe file.
  ASSERT_FALSE(platform::RestrictPrivate(p, false));
}

TEST(SigningKeyTest, LoadRules) {
  struct Case {
    std::string name;
    std::string content;
    // An error of "?" means any failure passes without its message being checked.
    std::string error;  // empty: accepted
  };
  // The exact form LoadOrCreateSigningKey writes, trailing line feed included.
  const std::string ok = R"({"version":1,"generation":")" + kGen + R"(","key":")" + kKey43 + "\"}\n";
  // The second case shows that member names match regardless of case and that a repeated name
  // keeps its last value: "Version":1 overrides "VERSION":2. The 4097-byte case pads valid content
  // with spaces, so its size alone exceeds the 4096-byte limit.
  const std::vector<Case> cases = {
      {"written form", ok, ""},
      {"names fold, last repeated wins",
       R"({"VERSION":2,"Version":1,"generation":")" + kGen + R"(","Key":")" + kKey43 + "\"}", ""},
      {"extra member", R"({"version":1,"generation":")" + kGen + R"(","key":")" + kKey43 + R"(","x":1})",
       "unknown field"},
      {"second object", ok + "{}", "trailing signing key data"},
      {"stray data", ok + "x", "trailing signing key data"},
      {"31-byte key", R"({"version":1,"generation":")" + kGen + R"(","key":")" + std::string(41, 'A') + "\"}",
       "invalid signing key"},
      {"33-byte key", R"({"version":1,"generation":")" + kGen + R"(","key":")" + std::string(44, 'A') + "\"}",
       "invalid signing key"},
      {"padded key", R"({"version":1,"generation":")" + kGen + R"(","key":")" + kKey43 + "=\"}",
       "invalid signing key"},
      {"unused bits set", R"({"version":1,"generation":")" + kGen + R"(","key":")" + std::string(42, 'A') + "B\"}",
       "invalid signing key"},
      {"31-character generation",
       R"({"version":1,"generation":")" + std::string(31, 'a') + R"(","key":")" + kKey43 + "\"}",
       "invalid signing key"},
      {"version 2", R"({"version":2,"generation":")" + kGen + R"(","key":")" + kKey43 + "\"}",
       "invalid signing key"},
      {"version 1.0", R"({"version":1.0,"generation":")" + kGen + R"(","key":")" + kKey43 + "\"}", "?"},
      {"empty", "", "unsafe signing key file"},
      {"4097 bytes", ok + std::string(4097 - ok.size(), ' '), "unsafe signing key file"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    // The same path is reused for every case, and each Put overwrites the previous content.
    const std::string p = tmp.P("token-signing-key.json");
    PutPrivate(p, c.content);
    Result<SigningKeyFile> got = LoadSigningKey(p);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->version, 1) << c.name;
      EXPECT_EQ(got->generation, kGen) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // For the "1.0" version only the failure is checked, since the message comes from the JSON
      // decoder.
      if (c.error != "?") {
        EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
      }
    }
  }
  // A stat failure is returned unchanged, so a missing file still reads as "does not exist".
  EXPECT_TRUE(platform::IsNotExist(LoadSigningKey(tmp.P("missing")).error()));
  // The temporary root is a directory, not a regular file, so it is refused before anything is
  // read.
  EXPECT_EQ(LoadSigningKey(tmp.root()).error().Message(), "unsafe signing key file");
}

TEST(SigningKeyTest, CreatedOnceInWrittenFormAndNeverOverExistingState) {
  TempDir tmp;
  // The state directory does not exist yet; LoadOrCreateSigningKey creates it.
  const std::string dir = tmp.P("agent-transactions");
  Result<SigningKeyFile> made = LoadOrCreateSigningKey(dir);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const std::string bytes = TempDir::Get(path::native::Join({dir, kSigningKeyName}));
  EXPECT_EQ(bytes, R"({"version":1,"generation":")" + made->generation + R"(","key":")" + made->key + "\"}\n");
  // The generation must be lowercase hex only.
  EXPECT_EQ(made->generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 43 characters is the unpadded base64 length of 32 bytes.
  EXPECT_EQ(made->key.size(), 43u);
  if (!platform::kWindows) {
    EXPECT_EQ(platform::Stat(path::native::Join({dir, kSigningKeyName}))->PermissionBits(), 0600u);
  }
  // The second call loads the key already there instead of making another.
  Result<SigningKeyFile> again = LoadOrCreateSigningKey(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->generation, made->generation);
  // Temporary key files begin with a dot, so an empty list of dot-prefixed names shows that none
  // was left behind.
  EXPECT_EQ(TempDir::Names(dir, "."), std::vector<std::string>{});

  // Each of the two records refuses creation on its own.
  for (const char* state : {kJournalName, kLastAppliedName}) {
    TempDir other;
    const std::string d = other.P("s");
    ASSERT_FALSE(platform::MakePrivateDirectories(d));
    TempDir::Put(path::native::Join({d, state}), "any");
    Result<SigningKeyFile> refused = LoadOrCreateSigningKey(d);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "signing key missing for existing state");
    // A refusal must leave no key file behind.
    EXPECT_FALSE(TempDir::Exists(path::native::Join({d, kSigningKeyName})));

    // Through the service, the loader's own message is replaced by MODEL_STATE_INVALID and its
    // fixed message.
    Service service({d, {}, std::nullopt, true});
    Error err = service.EnsureSigner();
    EXPECT_EQ(CodeOf(err), ErrorCode::kModelStateInvalid);
    EXPECT_EQ(err.Message(), "Agent model trust state is invalid");
  }
}

// The key is published without ever going over a name found there, also
// where the file system lacks the no-replace rename and hard links; the
// empty reservation a kill leaves there is never taken for a key.
TEST(SigningKeyTest, MadeWithoutHardLinksAndNeverFromAReservation) {
  using platform::internal::FileSystemLacks;
  struct Restore {
    // Restore resets the simulation even when an assertion returns early from the test.
    ~Restore() { platform::internal::SimulateFileSystemLacksForTests(FileSystemLacks::kNothing); }
  } restore;
  std::vector<FileSystemLacks> systems = {FileSystemLacks::kNothing};
  // On Windows only the unrestricted file system is exercised.
  if (!platform::kWindows) {
    systems.push_back(FileSystemLacks::kNoReplaceRename);
    systems.push_back(FileSystemLacks::kNoReplaceRenameAndHardLinks);
  }
  for (const FileSystemLacks lacks : systems) {
    SCOPED_TRACE("file system " + std::to_string(static_cast<int>(lacks)));
    platform::internal::SimulateFileSystemLacksForTests(lacks);
    TempDir tmp;
    const std::string dir = tmp.P("agent-transactions");
    const std::string key = path::native::Join({dir, kSigningKeyName});
    Result<SigningKeyFile> made = LoadOrCreateSigningKey(dir);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    EXPECT_EQ(TempDir::Get(key), R"({"version":1,"generation":")" + made->generation + R"(","key":")" + made->key +
                                     "\"}\n");
    EXPECT_EQ(TempDir::Names(dir, "."), std::vector<std::string>{});
    if (platform::kWindows) continue;
    EXPECT_EQ(platform::Stat(key)->PermissionBits(), 0600u);

    // The reservation a kill left, with no bits or shown with the bits a
    // file system that keeps none reports: with a record signed by an
    // earlier key it stays an unsafe key file; with nothing signed, a new
    // key replaces it and the killed manager's temporary file goes.
    for (const auto& [signed_state, bits] : {std::pair{true, 0u}, {false, 0u}, {true, 0600u}, {false, 0600u}}) {
      SCOPED_TRACE(signed_state ? "with a last-applied record" : "with nothing signed");
      SCOPED_TRACE("bits " + std::to_string(bits));
      // The key made above is removed so that the name can hold a reservation instead.
      ASSERT_FALSE(platform::Remove(key));
      const std::string record = path::native::Join({dir, kLastAppliedName});
      if (signed_state) TempDir::Put(record, "any");
      // An empty file is created with mode 0, in the shape of the reservation a killed creator
      // leaves.
      ASSERT_FALSE(platform::File::Open(key, platform::Access::kWrite, platform::Disposition::kCreateNew, 0).error());
      ASSERT_FALSE(platform::Chmod(key, bits));
      ASSERT_TRUE(platform::IsNoReplaceReservation(key));
      // The killed manager's key, not yet published.
      PutPrivate(path::native::Join({dir, ".token-signing-key-123"}), "{}");
      // An empty file is always an unsafe key file for the plain loader.
      EXPECT_EQ(LoadSigningKey(key).error().Message(), "unsafe signing key file");
      Result<SigningKeyFile> got = LoadOrCreateSigningKey(dir);
      // With a signed record present, the load error is returned and the reservation stays. The
      // record and the stray temporary file are then removed so that the next pair starts clean.
      if (signed_state) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), "unsafe signing key file");
        EXPECT_TRUE(platform::IsNoReplaceReservation(key));
        ASSERT_FALSE(platform::Remove(record));
        ASSERT_FALSE(platform::Remove(path::native::Join({dir, ".token-signing-key-123"})));
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // A fresh key replaced the reservation, so its generation differs from the first key's.
      EXPECT_NE(got->generation, made->generation);
      EXPECT_FALSE(platform::IsNoReplaceReservation(key));
      Result<SigningKeyFile> loaded = LoadSigningKey(key);
      ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
      EXPECT_EQ(loaded->generation, got->generation);
      EXPECT_EQ(TempDir::Names(dir, "."), std::vector<std::string>{});
    }
  }
}

// Runs only when started as a child. It waits for the parent's "go" file so that both children
// start together, then writes the generation it got to a uniquely named "gen-" file in the parent
// directory.
TEST(SigningKeyChild, CreateKey) {
  if (testing::ChildAction() != "key") GTEST_SKIP() << "runs only as a child";
  const std::string dir = testing::ChildDir();
  ASSERT_TRUE(testing::WaitForFile(path::native::Join({dir, "..", "go"})));
  Result<SigningKeyFile> key = LoadOrCreateSigningKey(dir);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  Result<std::string> id = RandomID();
  TempDir::Put(path::native::Join({dir, "..", "gen-" + *id}), key->generation);
}

// After both children finish, there must be two generation reports. Both must be the same 32
// characters and match the key file on disk, and no temporary file may remain.
TEST(SigningKeyTest, TwoProcessesRacingEndWithOneKeyBothUse) {
  TempDir tmp;
  const std::string dir = tmp.P("s");
  auto a = testing::StartChildTest("SigningKeyChild.CreateKey", "key", dir);
  auto b = testing::StartChildTest("SigningKeyChild.CreateKey", "key", dir);
  ASSERT_TRUE(a.ok() && b.ok());
  TempDir::Put(tmp.P("go"), "1");
  ASSERT_TRUE((*a)->Wait().ok());
  ASSERT_TRUE((*b)->Wait().ok());
  std::vector<std::string> gens = TempDir::Names(tmp.root(), "gen-");
  ASSERT_EQ(gens.size(), 2u);
  const std::string first = TempDir::Get(tmp.P(gens[0]));
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first, TempDir::Get(tmp.P(gens[1])));
  Result<SigningKeyFile> mine = LoadSigningKey(path::native::Join({dir, kSigningKeyName}));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->generation, first);
  EXPECT_EQ(TempDir::Names(dir, "."), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvex::agent
