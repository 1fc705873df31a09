// The kept boot start file through the manager binary on Linux: a file that
// holds an unusable start, one the manager may not write, one another user
// could write, the user's own folder that group or others may write, a hard
// link and a lock that another process keeps each leave the router methods
// working, and across wall-clock steps wherever a valid line can be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/clock_step_sandbox_for_tests.h"
#include "base/rfc3339.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

std::string BootId() {
  std::string id = ReadText("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

class BootClockFileE2ETest : public ClockStepSandboxTest {
 protected:
  void SetUp() override { OpenClockSandbox("korvex-boot-clock-e2e-"); }

  std::string File() const { return P("data/boot-clock.txt"); }
  void Put(const std::string& path, const std::string& text) const {
    std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc) << text;
  }
  // The line this test's own process keeps (written at set-up).
  std::string Valid() const { return ReadText(File()); }
};

// A kept start that would put this boot's processes past the year 9999 is a
// torn file: the first manager replaces it with its own reading, and from
// then on every manager keeps to that.
TEST_F(BootClockFileE2ETest, StartPastTheRecordsRangeIsReplaced) {
  for (const std::int64_t start : {rfc3339::kMaxSeconds + 1, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(start);
    Step(0);
    Put(File(), BootId() + " " + std::to_string(start) + "\n");
    ExpectOneRouterThroughSteps({std::begin(kShifts), std::end(kShifts)});
    const std::string kept = ReadText(File());
    ASSERT_EQ(kept.rfind(BootId() + " ", 0), 0u) << kept;
    const std::int64_t seconds = std::stoll(kept.substr(BootId().size() + 1));
    EXPECT_GT(seconds, 0);
    EXPECT_LT(seconds, rfc3339::kMaxSeconds - 100 * 365 * kDay) << kept;
  }
}

// Another user's valid line, in a file the manager may not write: it is
// read, so managers of either moment keep to it, and it stays as it was.
TEST_F(BootClockFileE2ETest, ValidLineInAFileTheManagerMayNotWriteIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the managers as another user";
  const std::string valid = Valid();
  for (auto it = fs::recursive_directory_iterator(fs::u8path(root_)); it != fs::end(it); ++it) {
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
  }
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  // Root's file, readable by all.
  ASSERT_EQ(::chown(File().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  as_uid_ = 65534;
  ExpectOneRouterThroughSteps({std::begin(kShifts), std::end(kShifts)});
  EXPECT_EQ(ReadText(File()), valid);
}

// A file, or a folder, that another user can write: that user puts this
// boot's id there with a start 1,000 s after the kept one. Were it used, the
// command-line router that a manager started before would look stale to
// every later manager, and none could stop it. It is not: a later manager
// stops that router, one manager keeps its own reading across the steps,
// and the file stays as that user left it.
TEST_F(BootClockFileE2ETest, LineThatAnotherUserCouldWriteIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to rewrite the file as another user";
  constexpr uid_t kOther = 65534;
  const std::string valid = Valid();
  const std::string data = P("data");
  const std::int64_t kept = std::stoll(valid.substr(BootId().size() + 1));
  const std::string planted = BootId() + " " + std::to_string(kept + 1000) + "\n";
  // Written in place, or put over the file where the folder lets that user.
  const char* const kInPlace = "printf %s \"$1\" > \"$2\"";
  const char* const kReplace = "printf %s \"$1\" > \"$2.new\" && mv -f \"$2.new\" \"$2\"";
  struct Case {
    const char* name;
    std::function<void()> open_up;
    const char* rewrite;
  };
  const Case cases[] = {
      {"group-writable file",
       [&] {
         ASSERT_EQ(::chown(File().c_str(), 0, kOther), 0);
         ASSERT_EQ(::chmod(File().c_str(), 0660), 0);
       },
       kInPlace},
      {"world-writable file", [&] { ASSERT_EQ(::chmod(File().c_str(), 0666), 0); }, kInPlace},
      {"another user's file", [&] { ASSERT_EQ(::chown(File().c_str(), kOther, kOther), 0); }, kInPlace},
      {"folder others can write", [&] { ASSERT_EQ(::chmod(data.c_str(), 0777), 0); }, kReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step(0);
    // This test's own file and folder, with the start every manager keeps.
    fs::remove(fs::u8path(File()));
    Put(File(), valid);
    ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0711), 0);
    auto a = StartManager();
    ASSERT_TRUE(a);
    ASSERT_THAT(a->Ask("router.start", R"({"owner":"cli"})"), ::testing::HasSubstr(R"("state":"external_compatible")"));

    c.open_up();
    auto other = Child::Start("/usr/bin/setpriv", {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                                   "--clear-groups", "/bin/sh", "-c", c.rewrite, "sh", planted, File()});
    ASSERT_TRUE(other);
    Finished rewritten = other->Finish();
    ASSERT_EQ(rewritten.code, 0) << rewritten.err;
    ASSERT_EQ(ReadText(File()), planted);
    struct stat before {};
    ASSERT_EQ(::stat(File().c_str(), &before), 0);

    auto b = StartManager();
    ASSERT_TRUE(b);
    EXPECT_THAT(b->Ask("router.status"), ::testing::HasSubstr(R"("state":"external_compatible","owner":"cli")"));
    EXPECT_EQ(b->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
    ExpectQuietEnd(*b);
    EXPECT_THAT(a->Ask("router.status"), ::testing::HasSubstr(R"("state":"absent")"));
    ExpectQuietEnd(*a);

    // One manager, whose own reading holds whatever the steps.
    auto m = StartManager();
    ASSERT_TRUE(m);
    ASSERT_THAT(m->Ask("router.start", R"({"owner":"cli"})"), ::testing::HasSubstr(R"("state":"external_compatible")"));
    for (std::int64_t shift : kShifts) {
      SCOPED_TRACE("clock shifted by " + std::to_string(shift) + " s");
      Step(shift);
      EXPECT_THAT(m->Ask("router.status"), ::testing::HasSubstr(R"("state":"external_compatible","owner":"cli")"));
      EXPECT_THAT(m->Ask("router.start", R"({"owner":"cli"})"), ::testing::HasSubstr("ROUTER_ALREADY_RUNNING"));
    }
    Step(-kDay);
    EXPECT_EQ(m->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
    ExpectQuietEnd(*m);

    EXPECT_EQ(ReadText(File()), planted);
    struct stat after {};
    ASSERT_EQ(::stat(File().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
}

// The desktop data folder of the managers' own user, made by another
// program of theirs under umask 002 before any manager, so that group or
// others may write it: the first manager makes it private and keeps its
// start there. After a step a later manager knows the command-line router
// and stops it, and a later manager of a desktop session names the
// session's router its own. A folder of another user, or a sticky one
// shared like /tmp (root's own too, to a manager run as root), is left as
// it is and no file is made there.
TEST_F(BootClockFileE2ETest, OwnFolderThatOthersCouldWriteIsMadePrivate) {
  using ::testing::HasSubstr;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the managers as another user";
  constexpr uid_t kUser = 65534;
  const std::string data = P("data");
  for (auto it = fs::recursive_directory_iterator(fs::u8path(root_)); it != fs::end(it); ++it) {
    ASSERT_EQ(::lchown(it->path().c_str(), kUser, kUser), 0) << it->path();
  }
  ASSERT_EQ(::chown(root_.c_str(), kUser, kUser), 0);
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto expect_private = [&] {
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(File()), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
  };
  struct Case {
    const char* name;
    mode_t mode;
    uid_t folder_owner;
    int manager_uid;
    bool made_private;
  };
  const Case cases[] = {
      {"umask 002", 0775, kUser, kUser, true},
      {"group may write", 0770, kUser, kUser, true},
      {"all may write", 0777, kUser, kUser, true},
      {"another user's", 0777, kUser - 1, kUser, false},
      {"sticky", 01777, kUser, kUser, false},
      {"root's sticky, manager as root", 01777, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step(0);
    fs::remove_all(fs::u8path(data));
    ASSERT_TRUE(fs::create_directory(fs::u8path(data)));
    ASSERT_EQ(::chown(data.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    as_uid_ = c.manager_uid;
    as_umask_ = c.manager_uid < 0 ? "" : "002";
    if (!c.made_private) {
      // A manager still starts and stops its router, with its own reading.
      auto m = StartManager();
      ASSERT_TRUE(m);
      ASSERT_THAT(m->Ask("router.start", R"({"owner":"cli"})"), HasSubstr(R"("state":"external_compatible")"));
      EXPECT_EQ(m->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
      ExpectQuietEnd(*m);
      EXPECT_EQ(mode_of(data), c.mode);
      EXPECT_FALSE(fs::exists(fs::u8path(File())));
      continue;
    }

    auto a = StartManager();
    ASSERT_TRUE(a);
    ASSERT_THAT(a->Ask("router.start", R"({"owner":"cli"})"), HasSubstr(R"("state":"external_compatible")"));
    expect_private();
    Step(75);
    auto b = StartManager();
    ASSERT_TRUE(b);
    EXPECT_THAT(b->Ask("router.status"), HasSubstr(R"("state":"external_compatible","owner":"cli")"));
    EXPECT_EQ(b->Ask("router.stop"), R"({"id":"1","result":{"state":"absent"}})");
    ExpectQuietEnd(*b);
    EXPECT_THAT(a->Ask("router.status"), HasSubstr(R"("state":"absent")"));
    // One that the later manager could not stop goes with its own manager.
    (void)a->Ask("router.stop");
    ExpectQuietEnd(*a);

    // A desktop session the same way, with a parent of the managers' user.
    Step(0);
    fs::remove(fs::u8path(File()));
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    platform::SpawnOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {o.program,        "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
              "--clear-groups", router_,                            "-test-router-sleeper",
              P("parent.pid")};
    fs::remove(fs::u8path(P("parent.pid")));
    auto parent = platform::StartForTests(o);
    ASSERT_TRUE(parent.ok()) << parent.error().Message();
    for (int i = 0; i < 1000 && !fs::exists(fs::u8path(P("parent.pid"))); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Result<process::Identity> parent_id = process::Inspect((*parent)->pid());
    ASSERT_TRUE(parent_id.ok()) << parent_id.error().Message();
    Result<platform::ProcessQuery> query = platform::ProcessQuery::Open((*parent)->pid());
    ASSERT_TRUE(query.ok());
    Result<rfc3339::Instant> wall = query->CreationInstantOnWallClock();
    ASSERT_TRUE(wall.ok());
    // The parent's start as it reads on the wall clock of the moment.
    auto session = [&](std::int64_t shift) {
      process::Identity at = *parent_id;
      at.StartedAt = rfc3339::FormatNano(rfc3339::Instant{wall->seconds + shift, wall->nanos});
      return DesktopSession(at);
    };
    auto d = StartManager(session(0));
    ASSERT_TRUE(d);
    ASSERT_THAT(d->Ask("router.start", R"({"owner":"desktop"})"), HasSubstr(R"("state":"desktop_owned")"));
    Step(75);
    auto later = StartManager(session(75));
    ASSERT_TRUE(later);
    EXPECT_THAT(later->Ask("router.status"), HasSubstr(R"("state":"desktop_owned","owner":"desktop")"));
    // The session's router stays with the manager that started it, which
    // stops it when its input ends.
    ExpectQuietEnd(*d);
    EXPECT_FALSE(fs::exists(fs::u8path(P("data/desktop-state.json"))));
    ExpectQuietEnd(*later);
    (void)(*parent)->Kill();
    (void)(*parent)->Wait(std::chrono::seconds(10));
    expect_private();
  }
  as_uid_ = -1;
  as_umask_.clear();
}

// A boot-clock file that is a hard link to another file of the user is never
// written: its valid line is still used, and other content stays as it was
// (the manager keeps its own reading then).
TEST_F(BootClockFileE2ETest, HardLinkedFileIsNeverWritten) {
  const std::string other = P("notes.txt");
  struct Case {
    std::string content;
    bool valid;
  };
  for (const Case& c : {Case{Valid(), true}, Case{"my notes, not a boot start\n", false}}) {
    SCOPED_TRACE(c.content);
    Step(0);
    fs::remove(fs::u8path(File()));
    fs::remove(fs::u8path(other));
    Put(other, c.content);
    fs::create_hard_link(fs::u8path(other), fs::u8path(File()));
    ExpectOneRouterThroughSteps(c.valid ? std::vector<std::int64_t>{std::begin(kShifts), std::end(kShifts)}
                                        : std::vector<std::int64_t>{});
    EXPECT_EQ(ReadText(other), c.content);
    EXPECT_EQ(fs::hard_link_count(fs::u8path(other)), 2u);
  }
}

// A lock on the file that another process keeps holds a manager up for its
// bounded wait only: it answers, and the router methods work.
TEST_F(BootClockFileE2ETest, LockHeldElsewhereDoesNotHangTheManager) {
  const std::string valid = Valid();
  const int holder = ::open(File().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &whole), 0);
  // The first answer, bounded: a manager that waits for the lock without
  // end is ended, and the test fails instead of hanging.
  auto m = StartManager();
  ASSERT_TRUE(m);
  std::future<std::string> answer = std::async(std::launch::async, [&] { return m->Ask("router.status"); });
  if (answer.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    (void)m->proc->Kill();
    ADD_FAILURE() << "serve did not answer while the lock was held";
  }
  EXPECT_THAT(answer.get(), ::testing::HasSubstr(R"("state":"absent")"));
  ExpectQuietEnd(*m);
  ExpectOneRouterThroughSteps({});
  ::close(holder);
  EXPECT_EQ(ReadText(File()), valid);
}

}  // namespace
}  // namespace korvex::app
