/*
 * Tests keyed and plain revisions, their JSON journal form, and the Service signer and operation
 * helpers. When run as root, it also checks that files owned by someone else, or open to group and
 * other, are not treated as private.
 */
#include "agent/core/revision.h"

#include <gtest/gtest.h>

#include "agent/core/child_process_for_tests.h"
#include "agent/core/operation_error.h"
#include "agent/core/service.h"
#include "agent/files/config_read.h"
#include "agent/files/write.h"
#include "json/encode.h"
#include "platform/target.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvex::agent {
namespace {

using testing::TempDir;

// Builds a signer from a 32-byte key of one repeated character, so different fill characters give
// different keys; New's result is unwrapped directly.
modelconfig::TokenSigner Signer(char fill, std::string generation = std::string(32, 'a')) {
  return std::move(modelconfig::TokenSigner::New(std::string(32, fill), std::move(generation))).value();
}

TEST(RevisionTest, KeyedDigestDependsOnKeyPurposePathAndContentNotOnTime) {
  TempDir tmp;
  const std::string p = tmp.P("settings.json");
  TempDir::Put(p, "{\"a\":1}\n");
  const modelconfig::TokenSigner s1 = Signer('k');
  Result<RevisionRead> r = ReadKeyedRevision(s1, p, kAgentFilePurpose);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->revision.exists);
  // Eight bytes: the seven characters of the object plus the newline.
  EXPECT_EQ(r->revision.size, 8);
  // Only the length of the keyed digest is fixed here: 43 characters.
  EXPECT_EQ(r->revision.digest.size(), 43u);
  EXPECT_EQ(r->content, "{\"a\":1}\n");
  EXPECT_EQ(r->mode, r->revision.mode);
  // Digesting the same bytes with the mode the read reported reproduces the read revision exactly.
  EXPECT_EQ(*KeyedRevisionForContent(s1, "{\"a\":1}\n", r->mode, kAgentFilePurpose, p), r->revision);
  // The path is cleaned before it is mixed in.
  ASSERT_FALSE(platform::CreateDirectories(tmp.P("x")));
  // Built by concatenation so that the ".." survives into the path handed to the read.
  const std::string unclean = path::native::Join({tmp.root(), "x"}) + std::string(1, path::native::Separator()) +
                              ".." + std::string(1, path::native::Separator()) + "settings.json";
  EXPECT_EQ(ReadKeyedRevision(s1, unclean, kAgentFilePurpose)->revision, r->revision);

  // Changing only the purpose, only the key or only the path each changes the digest.
  EXPECT_NE(ReadKeyedRevision(s1, p, kJournalEntryPurpose)->revision.digest, r->revision.digest);
  EXPECT_NE(ReadKeyedRevision(Signer('j'), p, kAgentFilePurpose)->revision.digest, r->revision.digest);
  const std::string q = tmp.P("other.json");
  TempDir::Put(q, "{\"a\":1}\n");
  EXPECT_NE(ReadKeyedRevision(s1, q, kAgentFilePurpose)->revision.digest, r->revision.digest);

  // Rewritten with the same bytes: the same revision.
  TempDir::Put(p, "{\"a\":1}\n");
  // The rewrite changes the modification time, but a revision holds no time, so verification
  // passes.
  EXPECT_FALSE(VerifyKeyedRevision(s1, p, r->revision, kAgentFilePurpose));
  TempDir::Put(p, "{\"a\":2}\n");
  EXPECT_EQ(VerifyKeyedRevision(s1, p, r->revision, kAgentFilePurpose).Message(), "revision mismatch");
}

TEST(RevisionTest, AbsentNonRegularAndPlainVariants) {
  TempDir tmp;
  const modelconfig::TokenSigner s = Signer('k');
  Result<RevisionRead> absent = ReadKeyedRevision(s, tmp.P("missing"), kAgentFilePurpose);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->revision, FileRevision{});
  EXPECT_EQ(absent->mode, 0600u);
  // A directory is neither missing nor regular, so the keyed read rejects it with its generic
  // message.
  EXPECT_EQ(ReadKeyedRevision(s, tmp.root(), kAgentFilePurpose).error().Message(), "invalid revision target");
  EXPECT_EQ(ReadRevision(tmp.root()).error().Message(), "not a regular file");
  TempDir::Put(tmp.P("f"), "x");
  // An existing file never matches the zero revision, since exists differs.
  EXPECT_EQ(VerifyKeyedRevision(s, tmp.P("f"), FileRevision{}, kAgentFilePurpose).Message(), "revision mismatch");

  const std::string p = tmp.P("plain");
  TempDir::Put(p, "abc");
  Result<RevisionRead> plain = ReadRevision(p);
  ASSERT_TRUE(plain.ok());
  // Plain digests are the 64 lowercase hex characters of the content's SHA-256.
  EXPECT_EQ(plain->revision.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*RevisionForContent("abc", plain->mode), plain->revision);
  EXPECT_FALSE(VerifyRevision(p, plain->revision));
  const std::string big = tmp.P("big");
  // One byte over the read limit makes ReadConfig fail, and ReadWith passes that error up
  // unchanged.
  TempDir::Put(big, std::string(files::kMaxConfigBytes + 1, ' '));
  EXPECT_TRUE(ReadRevision(big).error().Is(files::ErrConfigTooLarge()));
}

TEST(RevisionTest, JournalFormOmitsEmptyMembers) {
  EXPECT_EQ(*json::Marshal(FileRevision{}), R"({"exists":false})");
  // Zero size, zero mode and an empty digest are omitted, but exists is always written.
  EXPECT_EQ(*json::Marshal(FileRevision{true, 0, 0, ""}), R"({"exists":true})");
  // The mode is written as a decimal number: octal 0600 is 384.
  EXPECT_EQ(*json::Marshal(FileRevision{true, 3, 0600, "d"}), R"({"exists":true,"size":3,"mode":384,"digest":"d"})");
}

TEST(ServiceTest, SignerComesFromTheKeyFileAndWritesStayDisabled) {
  TempDir tmp;
  // The state directory is given with a trailing separator, which stateDir drops.
  Service service({tmp.P("s") + std::string(1, path::native::Separator()), {}, std::nullopt, true});
  EXPECT_EQ(service.stateDir(), tmp.P("s"));
  EXPECT_EQ(service.signer(), nullptr);
  // Without a signer, keyed reads through the service fail with MODEL_STATE_INVALID.
  EXPECT_EQ(CodeOf(service.ReadKeyedRevision(tmp.P("x"), kAgentFilePurpose).error()), ErrorCode::kModelStateInvalid);
  EXPECT_EQ(CodeOf(service.EnsureExistingSigner()), ErrorCode::kModelStateInvalid);
  // EnsureExistingSigner did not create a key file; only EnsureSigner, called next, does.
  EXPECT_FALSE(TempDir::Exists(service.StatePath(kSigningKeyName)));
  ASSERT_FALSE(service.EnsureSigner());
  ASSERT_NE(service.signer(), nullptr);
  const std::string generation = service.keyGeneration();
  EXPECT_EQ(generation.size(), 32u);
  // Loading the key that EnsureSigner wrote keeps the same generation.
  ASSERT_FALSE(service.EnsureExistingSigner());
  EXPECT_EQ(service.keyGeneration(), generation);
  // A key file that turns invalid fails later loads and keeps the signer.
  TempDir::Put(service.StatePath(kSigningKeyName), "{}");
  EXPECT_EQ(CodeOf(service.EnsureExistingSigner()), ErrorCode::kModelStateInvalid);
  EXPECT_EQ(service.keyGeneration(), generation);

  {
    Result<Service::Operation> op = service.Begin(Background());
    ASSERT_TRUE(op.ok()) << op.error().Message();
  }
  EXPECT_TRUE(service.Begin(Background()).ok());  // the first was released
  EXPECT_FALSE(service.writesDisabled());
  service.DisableWrites(Error::New("x"));
  EXPECT_TRUE(service.writesDisabled());
  EXPECT_EQ(service.recoveryErr().Message(), "x");
  EXPECT_EQ(WritesDisabledError().Message(), "Agent writes are disabled because transaction recovery failed");
}

#ifndef _WIN32
// Runs as an unprivileged user in a directory that root prepared.
TEST(PrivacyChild, AsAnotherUser) {
  if (testing::ChildAction() != "privacy") GTEST_SKIP() << "runs only as a child";
  const std::string d = testing::ChildDir();
  // Root's private files are not ours: never trusted.
  EXPECT_FALSE(files::PrivatePermissionsOK(d + "/root-dir", true));
  EXPECT_FALSE(files::PrivatePermissionsOK(d + "/root-key", false));
  // Our own: private only without group and other bits.
  const std::string mine = d + "/mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  EXPECT_TRUE(files::PrivatePermissionsOK(mine, true));
  ASSERT_EQ(chmod(mine.c_str(), 0750), 0);
  EXPECT_FALSE(files::PrivatePermissionsOK(mine, true));
  ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
  TempDir::Put(mine + "/k", "x");
  ASSERT_EQ(chmod((mine + "/k").c_str(), 0644), 0);
  EXPECT_FALSE(files::PrivatePermissionsOK(mine + "/k", false));
  ASSERT_EQ(chmod((mine + "/k").c_str(), 0600), 0);
  EXPECT_TRUE(files::PrivatePermissionsOK(mine + "/k", false));
  // The shared key is 0644, so loading refuses it as unsafe.
  EXPECT_EQ(LoadSigningKey(d + "/shared-key").error().Message(), "unsafe signing key file");
  // Writability as the user sees it.
  EXPECT_FALSE(files::PathWritable(d + "/ro-dir/settings.json"));
  EXPECT_FALSE(files::PathWritable(d + "/ro-file"));
  EXPECT_TRUE(files::PathWritable(mine + "/settings.json"));
  // root-dir is root's 0700 directory, so the child cannot enter it.
  EXPECT_FALSE(files::PathWritable(d + "/root-dir/settings.json"));
}

TEST(PrivacyTest, PlantedOrForeignStateIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir tmp;
  const std::string d = tmp.root();
  // Opened to everyone so that the unprivileged child can create mine inside it.
  ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((d + "/root-dir").c_str(), 0700), 0);
  TempDir::Put(d + "/root-key", "x");
  ASSERT_EQ(chmod((d + "/root-key").c_str(), 0600), 0);
  TempDir::Put(d + "/shared-key", R"({"version":1,"generation":")" + std::string(32, 'a') + R"(","key":")" +
                                      std::string(43, 'A') + "\"}\n");
  ASSERT_EQ(chmod((d + "/shared-key").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d + "/ro-dir").c_str(), 0555), 0);
  TempDir::Put(d + "/ro-file", "{}");
  ASSERT_EQ(chmod((d + "/ro-file").c_str(), 0444), 0);
  // The file is handed to a different owner and group, so it belongs neither to root nor to the
  // child.
  ASSERT_EQ(chown((d + "/ro-file").c_str(), 65534, 65534), 0);

  const testing::ChildRun child = testing::RunChildTestAsAnotherUser("PrivacyChild.AsAnotherUser", "privacy", d);
  EXPECT_EQ(child.status, 0) << child.output;
  // A child that skipped would also exit 0, so the output must report one passed test.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}
#endif

}  // namespace
}  // namespace korvex::agent
