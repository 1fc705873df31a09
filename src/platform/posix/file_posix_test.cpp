// POSIX-only checks: links, open-file-description locks across processes,
// and permission failures seen by an unprivileged user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>
#include <fstream>

#include "base/fault_point.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_internal.h"
#include "platform/file_lock.h"

namespace korvex::platform {
namespace {

namespace fs = std::filesystem;

// Set in the child that a test re-runs under another user.
constexpr const char* kChildEnv = "KORVEX_FILE_TEST_CHILD_DIR";

// Path of the running test binary from /proc/self/exe, or an empty string when readlink fails;
// readlink adds no terminator, so the length it returns bounds the string.
std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class PosixFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX and makes the directory mode 0700, so each test gets its own fresh
  // root.
  void SetUp() override {
    char tmpl[] = "/tmp/korvex-posix-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(PosixFileTest, LstatSeesLinksStatFollowsThem) {
  const std::string target = root_ + "/target";
  std::ofstream(target) << "x";
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(Lstat(link)->IsLink());
  EXPECT_TRUE(IsFinalComponentLink(link, *Lstat(link)));
  EXPECT_TRUE(Stat(link)->IsRegular());
  EXPECT_TRUE(SameFile(*Stat(link), *Stat(target)));
  Result<std::vector<DirEntry>> entries = ListDirectory(root_);
  ASSERT_TRUE(entries.ok());
  // Only the target and the link exist, and "link" is expected first, so this relies on the
  // listing's order.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "link");
  EXPECT_EQ((*entries)[0].type, FileType::kSymlink);
}

// What a kill between MoveNoReplace's reservation and its rename can leave
// is an empty file of one name, the user's, with whatever mode the file
// system reports: one that keeps no permission bits shows 0600, 0700 or
// 0770 for the file made with none. Anything else is never one.
TEST_F(PosixFileTest, ReservationIsAnEmptyFileOfOneNameWhateverItsMode) {
  // The file is opened 0600 and written before fchmod sets the final bits, so even a mode-0 file
  // gets its content through the open descriptor.
  auto make = [&](const std::string& p, mode_t bits, std::string_view content) {
    const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd, bits), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool reservation;
  };
  std::vector<Case> cases = {
      {"the leftover", [&](const std::string& p) { make(p, 0, ""); }, true},
      {"shown as 0600", [&](const std::string& p) { make(p, 0600, ""); }, true},
      {"shown as 0770", [&](const std::string& p) { make(p, 0770, ""); }, true},
      {"not empty", [&](const std::string& p) { make(p, 0, "x"); }, false},
      {"one of two links",
       [&](const std::string& p) {
         make(p, 0, "");
         ASSERT_EQ(::link(p.c_str(), (p + "-second").c_str()), 0);
       },
       false},
      {"a link to the leftover form",
       [&](const std::string& p) {
         make(p + "-real", 0, "");
         ASSERT_EQ(::symlink((p + "-real").c_str(), p.c_str()), 0);
       },
       false},
      {"a folder with no bits", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0), 0); }, false},
  };
  // Only root may chown a file to uid and gid 65534, so this case exists only there.
  if (geteuid() == 0) {
    cases.push_back({"another user's",
                     [&](const std::string& p) {
                       make(p, 0, "");
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n++ gives each case its own name (target-0, target-1, ...); the link cases add "-second" or
    // "-real" beside it, so no two cases collide.
    const std::string p = root_ + "/target-" + std::to_string(n++);
    c.make(p);
    EXPECT_EQ(IsNoReplaceReservation(p), c.reservation);
  }
  // A path that does not exist is never a reservation.
  EXPECT_FALSE(IsNoReplaceReservation(root_ + "/missing"));
}

// Between taking the name and the rename: a failure there gives the name
// back, and a file another program wrote into the reservation meanwhile
// (root may) is kept as found.
TEST_F(PosixFileTest, MoveWithoutHardLinksKeepsWhatCameBetweenReservationAndRename) {
  if (!fault::kEnabled) GTEST_SKIP() << "built without fault points";
  // The destructor undoes the simulated file-system limits and disarms every fault point even when
  // an ASSERT leaves the test early, so later tests run normally.
  struct Restore {
    ~Restore() {
      internal::SimulateFileSystemLacksForTests(internal::FileSystemLacks::kNothing);
      fault::Arm({});
    }
  } restore;
  // Without no-replace rename and hard links, MoveNoReplace must go through the reserved-target
  // step this test interrupts.
  internal::SimulateFileSystemLacksForTests(internal::FileSystemLacks::kNoReplaceRenameAndHardLinks);
  const std::string source = root_ + "/.target-tmp";
  const std::string target = root_ + "/target";
  for (const bool plant : {false, true}) {
    if (plant && geteuid() != 0) continue;  // only root can write into a file with no bits
    SCOPED_TRACE(plant ? "written into" : "failed");
    std::ofstream(source) << "ours";
    // The failing pass arms fault point 1; the planting pass arms nothing and instead has Plant
    // write kPlantedText into the target at point 1.
    fault::Arm(plant ? std::vector<long>{} : std::vector<long>{1});
    if (plant) fault::Plant({1}, target);
    Error err = MoveNoReplace(source, target);
    // Exactly one fault point, the one labelled "reserved target", is reached in either pass.
    EXPECT_EQ(fault::Labels(), std::vector<std::string>{"reserved target"});
    ASSERT_TRUE(err);
    // Only a file written into the reservation counts as the target existing; a plain failure at
    // that point does not.
    EXPECT_EQ(IsTargetExists(err), plant) << err.Message();
    std::ifstream in(source);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ours");
    if (plant) {
      std::ifstream found(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(found), {}), fault::kPlantedText);
      // Both files are removed so the next pass starts with the source alone and no target.
      ASSERT_EQ(::unlink(target.c_str()), 0);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    ASSERT_EQ(::unlink(source.c_str()), 0);
  }
}

TEST_F(PosixFileTest, DescriptorsAreCloseOnExec) {
  Result<File> f = File::Open(root_ + "/f", Access::kReadWrite, Disposition::kCreateNew);
  ASSERT_TRUE(f.ok());
  // The lowest free descriptor is the one just opened, unless something else raced.
  bool found = false;
  // Descriptors 0 to 2 are skipped; every descriptor that names the opened file, matched by inode
  // and device, must carry FD_CLOEXEC, and at least one must match.
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat a {};
    if (fstat(fd, &a) != 0) continue;
    Result<FileInfo> info = f->Stat();
    if (a.st_ino == info->id.index && a.st_dev == info->id.device) {
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(PosixFileTest, LockIsSeenByAnotherProcessAndEndsWithIt) {
  const std::string lock_path = root_ + "/agent-operation.lock";
  // The pipe makes the parent wait until the child has tried the lock; the child sends '1' only if
  // it got it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<FileLock> lock = FileLock::Acquire(lock_path);
    char c = lock.ok() ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();  // holds the lock until killed
    // _exit leaves the forked child without running the test framework's exit handlers a second
    // time.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  Result<FileLock> mine = FileLock::Acquire(lock_path);
  ASSERT_FALSE(mine.ok());
  EXPECT_TRUE(IsLockHeld(mine.error())) << mine.error().Message();
  kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; waiting for the child makes sure its descriptors, and with them
  // the lock, are gone before the retry.
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  mine = FileLock::Acquire(lock_path);
  EXPECT_TRUE(mine.ok()) << mine.error().Message();
}

// Runs only inside the child started below, as the unprivileged user.
TEST(PosixFileChild, SeesPermissionDenied) {
  const char* dir = std::getenv(kChildEnv);
  // Without the directory in the environment this is an ordinary run of the suite, where there is
  // nothing to check.
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of PermissionDeniedForAnotherUser";
  const std::string d = dir;
  Result<std::string> r = ReadFile(d + "/private/secret", 100);
  ASSERT_FALSE(r.ok());
  // The file exists but its private directory is closed to this user, so the error must be a
  // permission error and not a missing file.
  EXPECT_TRUE(IsPermission(r.error())) << r.error().Message();
  EXPECT_FALSE(IsNotExist(r.error()));

  AtomicWriteOptions options;
  options.steps = StateFileSteps();
  Error err = WriteFileAtomic(d + "/private/setup-state.json", "{}", options);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPermission(err)) << err.Message();
  // rfind with position 0 checks that the message starts with this prefix, so the failure comes
  // from restricting the directory and not a later step.
  EXPECT_EQ(err.Message().rfind("restrict state directory: ", 0), 0u) << err.Message();

  // A writable directory owned by someone else: restricting it fails, so
  // no temporary file is ever made there.
  err = WriteFileAtomic(d + "/shared/setup-state.json", "{}", options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("restrict state directory: ", 0), 0u) << err.Message();

  Result<FileLock> lock = FileLock::Acquire(d + "/private/desktop-owner.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(IsPermission(lock.error()));
  EXPECT_FALSE(IsLockHeld(lock.error()));
  EXPECT_FALSE(PrivatePermissionsOK(d + "/private", true));  // owned by root
}

// Root prepares files as itself, then re-runs this binary as uid and gid 65534 to see the failures
// from outside.
TEST_F(PosixFileTest, PermissionDeniedForAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // mkdtemp made the root 0700; 0755 lets the other user reach the private and shared directories
  // inside it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_FALSE(MakePrivateDirectories(root_ + "/private"));
  ASSERT_FALSE(WriteFileAtomic(root_ + "/private/secret", "s", AtomicWriteOptions{}));
  ASSERT_EQ(mkdir((root_ + "/shared").c_str(), 0777), 0);
  // chmod sets 0777 exactly, whatever the umask removed from the mode given to mkdir.
  ASSERT_EQ(chmod((root_ + "/shared").c_str(), 0777), 0);

  // setpriv switches real and effective ids and drops supplementary groups before starting the
  // child test; all of its output goes to child.log for the assertions below.
  const std::string cmd = std::string(kChildEnv) + "=" + root_ +
                          " setpriv --reuid=65534 --regid=65534 --clear-groups " + SelfExe() +
                          " --gtest_filter=PosixFileChild.SeesPermissionDenied > " + root_ + "/child.log 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream log(root_ + "/child.log");
  std::string out((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(rc)) << out;
  EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
  // A child that skipped would still exit 0, so the log must show that one test actually passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // An empty shared directory shows that the child's atomic write left no temporary file behind.
  EXPECT_TRUE(fs::is_empty(root_ + "/shared"));
}

}  // namespace
}  // namespace korvex::platform
