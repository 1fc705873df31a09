/*
 * Tests the file layer in a fresh folder under the system's temporary folder, made in SetUp and
 * removed in TearDown. The tests cover atomic writes with their error wrapping and permissions,
 * permission-bit checks on an open descriptor, the byte-0 lock, bounded reads, not-exist and exist
 * errors, file identity, path anchors, listing, moves with and without replacement, temporary
 * files and private directories. Mode checks run only where kPosix holds, and the link cases are
 * POSIX only. The MoveNoReplace test changes a process-wide simulation of missing file-system
 * features and sets it back to kNothing at its end.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/path.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/file_internal.h"
#include "platform/file_lock.h"
#include "platform/target.h"

namespace korvex::platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight random bytes in hex give each test its own root, so runs at the same time do not share
    // files.
    root_ = (fs::temp_directory_path() / ("korvex-file-test-" + HexLower(std::span<const uint8_t>(
                                              reinterpret_cast<const uint8_t*>(RandomBytes(8).value().data()), 8))))
                .string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner access is added before removal so remove_all can search and delete inside the root
    // whatever mode a test left on it; the error_code overloads keep TearDown from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // A name may hold several components, as "a/b" does; Join builds the path with the native
  // separator.
  std::string P(std::string_view name) const { return path::native::Join({root_, name}); }
  void Put(const std::string& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string Get(const std::string& p) {
    // The 1 << 20 byte bound is far above any content these tests write. On failure Get records
    // the failed expectation and returns empty, so the caller's comparison fails too and the test
    // does not crash.
    Result<std::string> r = ReadFile(p, 1 << 20);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::string();
  }
  // Names in the directory that start with prefix.
  std::vector<std::string> NamesStartingWith(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> entries = ListDirectory(dir);
    EXPECT_TRUE(entries.ok()) << entries.error().Message();
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      // rfind at position 0 matches only at the start, so this is a starts-with test.
      if (e.name.rfind(prefix, 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  std::string root_;
};

// Only the steps change; every other field keeps its default. The tests below show these steps add
// the "create state directory: " and "replace state file: " prefixes to errors.
AtomicWriteOptions StateOptions() {
  AtomicWriteOptions o;
  o.steps = StateFileSteps();
  return o;
}

TEST_F(FileTest, AtomicWriteCreatesAndReplacesPrivately) {
  const std::string dir = P("a/b");
  const std::string target = path::native::Join({dir, "desktop-state.json"});
  // An Error tests true only when it holds a failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(WriteFileAtomic(target, "{\"pid\": 1}\n", StateOptions())) << "first write";
  EXPECT_EQ(Get(target), "{\"pid\": 1}\n");
  ASSERT_FALSE(WriteFileAtomic(target, "{\"pid\": 2}\n", StateOptions())) << "replacement";
  EXPECT_EQ(Get(target), "{\"pid\": 2}\n");
  // Temporary files are named after the target with a leading dot and a dash, so an empty list
  // means none was left behind.
  EXPECT_EQ(NamesStartingWith(dir, ".desktop-state.json-"), std::vector<std::string>{});
  if (kPosix) {  // Wine keeps neither modes nor access lists
    EXPECT_EQ(Stat(dir)->PermissionBits(), 0700u);
    EXPECT_EQ(Stat(target)->PermissionBits(), 0600u);
    EXPECT_TRUE(PrivatePermissionsOK(dir, true));
    EXPECT_TRUE(PrivatePermissionsOK(target, false));
  }
}

TEST_F(FileTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
  // The target is a directory: everything succeeds up to the move.
  const std::string target = P("state.json");
  fs::create_directories(target);
  Error err = WriteFileAtomic(target, "content", StateOptions());
  ASSERT_TRUE(err);
  // The step's prefix wraps the cause, and the OS error number survives the wrapping.
  EXPECT_EQ(err.Message().rfind("replace state file: ", 0), 0u) << err.Message();
  EXPECT_TRUE(err.OsErrorNumber().has_value());
  EXPECT_EQ(NamesStartingWith(root_, ".state.json-"), std::vector<std::string>{});
  // After the failed move the temporary file is gone and the directory at the target is untouched.
  EXPECT_TRUE(Stat(target)->IsDirectory());

  // The directory cannot be made because a file stands in its place.
  Put(P("file"), "x");
  err = WriteFileAtomic(P("file/sub/state.json"), "content", StateOptions());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("create state directory: ", 0), 0u) << err.Message();

  // Unwrapped steps pass the cause on as it is.
  AtomicWriteOptions plain;
  err = WriteFileAtomic(target, "content", plain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();
  // The temporary file is removed on this path as well.
  EXPECT_EQ(NamesStartingWith(root_, ".state.json-"), std::vector<std::string>{});
}

TEST_F(FileTest, AtomicWriteCanKeepTheTargetsAccess) {
  AtomicWriteOptions keep;
  keep.restrict_directory = false;
  // With kKeepTarget an existing target passes its bits on: 0644 stays 0644. The 0640 mode applies
  // only to the new file.
  keep.access = TargetAccess::kKeepTarget;
  keep.mode = 0640;
  const std::string existing = P("settings.json");
  Put(existing, "old");
  if (kPosix) {
    ASSERT_FALSE(Chmod(existing, 0644));
  }
  ASSERT_FALSE(WriteFileAtomic(existing, "new", keep));
  EXPECT_EQ(Get(existing), "new");
  const std::string fresh = P("fresh.json");
  ASSERT_FALSE(WriteFileAtomic(fresh, "fresh", keep));
  EXPECT_EQ(Get(fresh), "fresh");
  if (kPosix) {
    EXPECT_EQ(Stat(existing)->PermissionBits(), 0644u);
    EXPECT_EQ(Stat(fresh)->PermissionBits(), 0640u);
    // With restrict_directory false the root keeps the mode the temporary folder gave it, so only
    // the owner bits are checked.
    EXPECT_EQ(Stat(root_)->PermissionBits() & 0700, 0700u);
  }
}

// The bits a file shows on its descriptor against the ones set: more for
// the group or others is not owner-only, any other difference is not kept.
// (A file system that keeps no permission bits shows its own; here chmod
// stands for it.)
TEST_F(FileTest, BitsShownOnTheDescriptorAreChecked) {
  struct Case {
    uint32_t shown;
    uint32_t set;
    const Error* bits_kept;  // nullptr: kept
    bool owner_only;
  };
  // For {0770, 0700} the shown group bits exceed the set ones, so both checks report
  // NotOwnerOnlyError. For {0700, 0600} the difference is only the owner's execute bit: the bits
  // are not kept, yet the file is still owner-only. For {0604, 0600} the extra bit is for others,
  // so the not-owner-only error wins.
  const Case cases[] = {
      {0600, 0600, nullptr, true},
      {0644, 0644, nullptr, false},
      {0770, 0700, &NotOwnerOnlyError(), false},
      {0604, 0600, &NotOwnerOnlyError(), false},
      {0700, 0600, &BitsNotKeptError(), true},
      {0600, 0644, &BitsNotKeptError(), true},
  };
  const std::string p = P("f");
  Put(p, "");
  // The file is opened once. Chmod changes the file itself, so the same descriptor shows each
  // case's bits.
  Result<File> f = File::OpenRead(p);
  ASSERT_TRUE(f.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shown) + " " + std::to_string(c.set));
    ASSERT_FALSE(Chmod(p, c.shown));
    const Error kept = CheckBitsKept(*f, c.set);
    const Error owner = CheckOwnerOnly(*f);
    // On Windows both checks report nothing for every case.
    if (kWindows) {
      EXPECT_FALSE(kept);
      EXPECT_FALSE(owner);
      continue;
    }
    // No error is expected exactly when the case lists none.
    EXPECT_EQ(!kept, c.bits_kept == nullptr) << kept.Message();
    if (c.bits_kept != nullptr) {
      EXPECT_TRUE(kept.Is(*c.bits_kept)) << kept.Message();
    }
    EXPECT_EQ(!owner, c.owner_only) << owner.Message();
    if (!c.owner_only) {
      EXPECT_TRUE(owner.Is(NotOwnerOnlyError()));
    }
  }
}

TEST_F(FileTest, AnOpenReaderDoesNotBlockReplacement) {
  // Windows allows this because readers share delete access; Wine 8 still
  // refuses the move with error 5, so the check runs on POSIX only.
  if (kWindows) GTEST_SKIP() << "Wine refuses to replace a file held open by another handle";
  const std::string target = P("setup-state.json");
  ASSERT_FALSE(WriteFileAtomic(target, "old", StateOptions()));
  Result<File> reader = File::OpenRead(target);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  Error replaced = WriteFileAtomic(target, "new", StateOptions());
  ASSERT_FALSE(replaced) << replaced.Message();
  // The reader still sees the file it opened; the path names the new one.
  EXPECT_EQ(reader->ReadAll(100).value(), "old");
  EXPECT_EQ(Get(target), "new");
}

TEST_F(FileTest, LockConflictsBetweenHandles) {
  const std::string lock_path = P("desktop-owner.lock");
  Result<FileLock> first = FileLock::Acquire(lock_path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->held());

  // The lock belongs to the handle, so a second Acquire in the same process conflicts with the
  // first.
  Result<FileLock> second = FileLock::Acquire(lock_path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsLockHeld(second.error())) << second.error().Message();
  if (kWindows) {
    EXPECT_EQ(second.error().OsErrorNumber(), 33);
  }

  // A waiter keeps its handle across failed tries.
  Result<File> waiter = File::Open(lock_path, Access::kReadWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(waiter.ok());
  Result<FileLock> try_one = FileLock::TryLock(*waiter);
  ASSERT_FALSE(try_one.ok());
  EXPECT_TRUE(IsLockHeld(try_one.error()));
  // A failed TryLock leaves the waiter's handle open, so it can try again.
  EXPECT_TRUE(waiter->is_open());

  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->Close());  // a second close does nothing
  EXPECT_FALSE(first->held());
  // Once the first lock is closed, the waiter's next try wins and the lock takes its handle.
  Result<FileLock> after = FileLock::TryLock(*waiter);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_FALSE(waiter->is_open());  // the lock owns the handle now
  EXPECT_FALSE(after->Close());

  // Not a held lock: an open failure.
  Result<FileLock> bad = FileLock::Acquire(P("missing-dir/x.lock"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(IsLockHeld(bad.error()));
  EXPECT_TRUE(IsNotExist(bad.error()));
  // The lock file stays empty.
  EXPECT_EQ(Stat(lock_path)->size, 0u);
}

TEST_F(FileTest, ReadFileIsBounded) {
  const std::string p = P("data");
  Put(p, std::string(100000, 'x'));
  // A bound equal to the size succeeds, so the bound is inclusive.
  Result<std::string> whole = ReadFile(p, 100000);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->size(), 100000u);
  // One byte under the size fails with FileTooLargeError rather than returning a shortened read.
  Result<std::string> over = ReadFile(p, 99999);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(FileTooLargeError()));
  Put(P("empty"), "");
  // A zero bound is enough for an empty file.
  EXPECT_EQ(ReadFile(P("empty"), 0).value(), "");
}

TEST_F(FileTest, NotExistIsReportedWithItsNumber) {
  // Both a missing file and a file under a missing folder must count as not existing.
  for (const std::string& p : {P("missing"), P("missing-dir/file")}) {
    Result<std::string> r = ReadFile(p, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().Message();
    EXPECT_FALSE(IsExist(r.error()));
    EXPECT_TRUE(r.error().OsErrorNumber().has_value());
    // The error message names the path.
    EXPECT_NE(r.error().Message().find(p), std::string::npos) << r.error().Message();
    EXPECT_TRUE(IsNotExist(Stat(p).error()));
    EXPECT_TRUE(IsNotExist(Lstat(p).error()));
    EXPECT_TRUE(IsNotExist(Remove(p)));
  }
  // IsNotExist still sees the cause through Error::Wrap.
  EXPECT_TRUE(IsNotExist(Error::Wrap("read state", ReadFile(P("missing"), 1).error())));
  EXPECT_FALSE(IsNotExist(Error::New("plain")));
  // A plain error and an empty Error are not not-exist errors.
  EXPECT_FALSE(IsNotExist(Error()));
}

TEST_F(FileTest, StatLinksAndIdentity) {
  const std::string a = P("a.txt");
  Put(a, "hello");
  Result<FileInfo> info = Stat(a);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 5u);
  EXPECT_GT(info->mtime_ns, 0);
  EXPECT_TRUE(Stat(root_)->IsDirectory());

  const std::string b = P("b.txt");
  ASSERT_FALSE(MakeHardLink(a, b));
  // A hard link is the same file by identity.
  EXPECT_TRUE(SameFile(*Stat(a), *Stat(b)));
  Error again = MakeHardLink(a, b);
  // Linking onto a name that is taken is reported as IsExist.
  EXPECT_TRUE(IsExist(again)) << again.Message();
  Put(P("c.txt"), "hello");
  // Equal content does not make two files the same file.
  EXPECT_FALSE(SameFile(*Stat(a), *Stat(P("c.txt"))));

  Result<File> f = File::OpenRead(b);
  ASSERT_TRUE(f.ok());
  // The descriptor's Stat, opened through one name, matches Lstat of the other name.
  EXPECT_TRUE(SameFile(*f->Stat(), *Lstat(a)));
  EXPECT_FALSE(IsFinalComponentLink(a, *Lstat(a)));

  // kCreateNew refuses a name that exists.
  Result<File> exclusive = File::Open(a, Access::kWrite, Disposition::kCreateNew);
  ASSERT_FALSE(exclusive.ok());
  EXPECT_TRUE(IsExist(exclusive.error()));
}

TEST_F(FileTest, AnchorIsWhereAPathLeadsExistingOrNot) {
  fs::create_directories(fs::u8path(P("real/sub")));
  Put(P("real/a.txt"), "x");
  auto anchor = [](const std::string& p) {
    Result<PathAnchor> a = AnchorOf(p);
    EXPECT_TRUE(a.ok()) << p << ": " << a.error().Message();
    // A failed AnchorOf is recorded, and the test goes on with an empty PathAnchor.
    return a.value_or(PathAnchor{});
  };
  const FileId real = Stat(P("real"))->id;
  EXPECT_EQ(anchor(P("real/a.txt")).anchor, Stat(P("real/a.txt"))->id);
  EXPECT_EQ(anchor(P("real/a.txt")).rest, "");
  // "new" does not exist, so the anchor is the deepest existing folder, real, and rest holds the
  // components from there on.
  const PathAnchor missing = anchor(P("real/new/b.json"));
  EXPECT_EQ(missing.anchor, real);
  EXPECT_EQ(missing.rest, path::native::FromSlash("new/b.json"));
  // The ".." and "." components lead to the same place, so they give the same rest.
  EXPECT_EQ(anchor(P("real/sub/../new/./b.json")).rest, missing.rest);
  if (kWindows) {
    // The same drive path with its device prefixes.
    for (const char* prefix : {R"(\\?\)", R"(\\.\)"}) {
      const PathAnchor prefixed = anchor(prefix + P("real/new/b.json"));
      EXPECT_EQ(prefixed.anchor, real) << prefix;
      EXPECT_EQ(prefixed.rest, missing.rest) << prefix;
    }
    // The link cases below run on POSIX only.
    return;
  }
  // Links: a linked folder, a relative link with "..", a dangling chain,
  // a dangling link to a folder that is missing too, and a loop.
  fs::create_symlink("real", fs::u8path(P("dir-link")));
  // Relative to real/sub, "../new" leads to real/new, which does not exist.
  fs::create_symlink("../new", fs::u8path(P("real/sub/up-link")));
  fs::create_symlink("l2", fs::u8path(P("l1")));
  // l1 leads through l2 to an absolute path through dir-link, so the chain dangles at
  // real/new/b.json.
  fs::create_symlink(P("dir-link/new/b.json"), fs::u8path(P("l2")));
  fs::create_symlink("gone/deeper", fs::u8path(P("real/to-gone")));
  struct Case {
    const char* name;
    std::string path;
    std::string rest;
  };
  // As an example, "a dangling link to a missing folder": to-gone leads to real/gone/deeper, real
  // exists and gone does not, so the anchor is real and the rest is gone/deeper/c.json.
  const std::vector<Case> cases = {
      {"through a linked folder", P("dir-link/new/b.json"), "new/b.json"},
      {"a relative link with ..", P("real/sub/up-link/b.json"), "new/b.json"},
      {"a dangling chain", P("l1"), "new/b.json"},
      {"a dangling link to a missing folder", P("real/to-gone/c.json"), "gone/deeper/c.json"},
      {"an existing file through a link", P("dir-link/a.txt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathAnchor a = anchor(c.path);
    // An empty rest means the path reached the existing a.txt, which is then the anchor; otherwise
    // the anchor is the real folder.
    EXPECT_EQ(a.anchor, c.rest.empty() ? Stat(P("real/a.txt"))->id : real);
    EXPECT_EQ(a.rest, c.rest);
  }
  fs::create_symlink("loop-b", fs::u8path(P("loop-a")));
  fs::create_symlink("loop-a", fs::u8path(P("loop-b")));
  // Two links that point at each other cannot be resolved, so AnchorOf must fail instead of
  // looping.
  Result<PathAnchor> loop = AnchorOf(P("loop-a/x"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().Message().find("too many levels of links"), std::string::npos) << loop.error().Message();
}

TEST_F(FileTest, ListRemoveAndMove) {
  fs::create_directories(P("dir"));
  Put(P("b"), "1");
  Put(P("a"), "2");
  Result<std::vector<DirEntry>> entries = ListDirectory(root_);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 3u);
  // The test expects entries in name order: "a" comes first although "b" was made first, and "dir"
  // comes last.
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, FileType::kRegular);
  EXPECT_EQ((*entries)[2].name, "dir");
  EXPECT_EQ((*entries)[2].type, FileType::kDirectory);
  EXPECT_TRUE(ListDirectory(P("dir"))->empty());
  EXPECT_TRUE(IsNotExist(ListDirectory(P("nothing")).error()));

  // MoveReplace takes the place of the existing "b".
  ASSERT_FALSE(MoveReplace(P("a"), P("b")));
  EXPECT_EQ(Get(P("b")), "2");
  EXPECT_TRUE(IsNotExist(Stat(P("a")).error()));

  EXPECT_FALSE(Remove(P("b")));
  // Remove also deletes an empty directory.
  EXPECT_FALSE(Remove(P("dir")));
  EXPECT_TRUE(ListDirectory(root_)->empty());
}

// A move that makes a file never takes the place of a name found there,
// of whatever kind; on POSIX also through the fallbacks of a file system
// without a no-replace rename, and without hard links too. Nothing but the
// two files is left: no second name, no reservation.
TEST_F(FileTest, MoveNoReplaceNeverTakesTheTargetsPlace) {
  struct Case {
    const char* name;
    const char* there;  // the name made first in the target's folder; null: none
    std::function<void(const std::string&)> make;
    // Whether the move must fail with a target-exists error.
    bool found;
  };
  auto file = [&](const std::string& p) { Put(p, "theirs"); };
  std::vector<Case> cases = {
      {"no target", nullptr, nullptr, false},
      {"a file", "target", file, true},
      // One name where names are compared without regard to case.
      {"a file whose name differs in case only", "TARGET", file, kWindows},
      {"an empty folder", "target", [](const std::string& p) { fs::create_directory(fs::u8path(p)); }, true},
  };
  if (kPosix) {
    // A dangling link must block the move too, although nothing stands behind it.
    cases.push_back(
        {"a dangling link", "target", [](const std::string& p) { fs::create_symlink("nowhere", fs::u8path(p)); }, true});
  }
  using internal::FileSystemLacks;
  const struct {
    const char* name;
    FileSystemLacks lacks;
  } systems[] = {
      {"", FileSystemLacks::kNothing},
      {", without the no-replace rename", FileSystemLacks::kNoReplaceRename},
      {", without hard links", FileSystemLacks::kNoReplaceRenameAndHardLinks},
  };
  for (const auto& system : systems) {
    // The simulated file systems exist only on POSIX.
    if (system.lacks != FileSystemLacks::kNothing && !kPosix) continue;
    // The setting is process-wide and stays in force until it is set back after the loop.
    internal::SimulateFileSystemLacksForTests(system.lacks);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + system.name);
      std::error_code ec;
      // Each case starts in an empty folder.
      fs::remove_all(fs::u8path(P("d")), ec);
      fs::create_directory(fs::u8path(P("d")));
      const std::string source = P("d/.target-tmp");
      const std::string target = P("d/target");
      Put(source, "ours");
      const std::string there = c.there ? P(std::string("d/") + c.there) : "";
      if (c.make) c.make(there);
      Error err = MoveNoReplace(source, target);
      std::vector<std::string> left;
      for (const DirEntry& e : ListDirectory(P("d")).value_or(std::vector<DirEntry>{})) left.push_back(e.name);
      if (!c.found) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(Get(target), "ours");
        EXPECT_TRUE(IsNotExist(Lstat(source).error()));
        // After a successful move the target must not be left marked as a no-replace reservation.
        EXPECT_FALSE(IsNoReplaceReservation(target));
        std::vector<std::string> expected = {"target"};
        // The list comes in name order. On POSIX, "TARGET" sorts before "target" because 'T'
        // (0x54) is below 't' (0x74).
        if (c.there) expected.insert(expected.begin(), c.there);
        EXPECT_EQ(left, expected);
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(IsTargetExists(err)) << err.Message();
      EXPECT_TRUE(IsExist(err)) << err.Message();
      EXPECT_EQ(Get(source), "ours");
      // Exactly two names remain: ".target-tmp" sorts first because '.' is below any letter.
      EXPECT_EQ(left, (std::vector<std::string>{".target-tmp", c.there}));
      Result<FileInfo> kept = Lstat(there);
      ASSERT_TRUE(kept.ok());
      // Whatever stood at the name, file, link or folder, must come through unchanged.
      if (kept->IsRegular()) {
        EXPECT_EQ(Get(there), "theirs");
      } else if (kept->IsLink()) {
        EXPECT_EQ(fs::read_symlink(fs::u8path(there)).string(), "nowhere");
      } else {
        EXPECT_TRUE(kept->IsDirectory());
        EXPECT_TRUE(ListDirectory(there)->empty());
      }
    }
    // Any other failure is no target found, and takes no name.
    Error missing = MoveNoReplace(P("absent"), P("absent-too"));
    // A missing source fails without counting as a target-exists error.
    EXPECT_TRUE(missing && !IsTargetExists(missing)) << missing.Message() << system.name;
    // The failed move must not create the target name.
    EXPECT_TRUE(IsNotExist(Lstat(P("absent-too")).error())) << system.name;
  }
  internal::SimulateFileSystemLacksForTests(FileSystemLacks::kNothing);
}

// An atomic write that makes its file keeps one found at the move, and
// leaves no temporary file behind.
TEST_F(FileTest, AtomicCreateKeepsAFileFoundAtTheMove) {
  AtomicWriteOptions create;
  // no_replace makes the final move refuse a target that exists.
  create.no_replace = true;
  const std::string target = P("settings.json");
  ASSERT_FALSE(WriteFileAtomic(target, "first", create));
  EXPECT_EQ(Get(target), "first");
  // The second write fails, keeps the first content and removes its temporary file.
  Error err = WriteFileAtomic(target, "second", create);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTargetExists(err)) << err.Message();
  EXPECT_EQ(Get(target), "first");
  EXPECT_EQ(NamesStartingWith(root_, ".settings.json-"), std::vector<std::string>{});
}

TEST_F(FileTest, TempFilesAndDirectories) {
  Result<TempFile> t = CreateTemp(root_, ".token-signing-key-");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(path::native::Dir(t->path), path::native::Clean(root_));
  const std::string base = path::native::Base(t->path);
  ASSERT_GT(base.size(), std::string(".token-signing-key-").size());
  // 19 is the length of ".token-signing-key-"; everything after the prefix must be digits.
  EXPECT_EQ(base.find_first_not_of("0123456789", 19), std::string::npos) << base;
  ASSERT_FALSE(t->file.WriteAll("key"));
  ASSERT_FALSE(t->file.Sync());
  ASSERT_FALSE(t->file.Close());
  // A second Close does nothing and reports no error.
  EXPECT_FALSE(t->file.Close());
  EXPECT_EQ(Get(t->path), "key");

  const std::string deep = P("x/y/z");
  ASSERT_FALSE(MakePrivateDirectories(deep));
  ASSERT_FALSE(MakePrivateDirectories(deep));  // existing is fine
  EXPECT_TRUE(Stat(deep)->IsDirectory());
  Put(P("plain"), "");
  // CreateDirectories fails where a regular file stands at the path.
  EXPECT_TRUE(CreateDirectories(P("plain")));
  ASSERT_FALSE(ProtectPrivateFile(P("plain")));
  if (kPosix) {
    // ProtectPrivateFile gives an existing file mode 0600.
    EXPECT_EQ(Stat(P("plain"))->PermissionBits(), 0600u);
  }
}

TEST_F(FileTest, PathsWithZeroBytesAreRefused) {
  std::string bad = P("a");
  // The embedded NUL byte must make each call below fail, since a C string passed to the system
  // cannot carry the path whole.
  bad.push_back('\0');
  bad += "b";
  EXPECT_TRUE(Stat(bad).error());
  EXPECT_TRUE(File::OpenRead(bad).error());
  EXPECT_TRUE(WriteFileAtomic(bad, "x", StateOptions()));
}

}  // namespace
}  // namespace korvex::platform
