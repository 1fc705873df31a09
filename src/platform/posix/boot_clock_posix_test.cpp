#include "platform/posix/boot_clock_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339.h"
#include "platform/boot_clock.h"
#include "platform/file.h"
#include "platform/process.h"

namespace korvex::platform::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kBoot = 1767225600;  // the boot's start as first read
const char* const kBootId = "0d6c5a2e-51f1-4b7e-9a55-2c8b3c4d9e10";

// A machine whose wall clock the test steps: the boot start it reports is
// the first one plus the steps so far.
struct SteppedMachine {
  std::atomic<std::int64_t> step{0};
  std::atomic<std::int64_t> uptime{1000};
  std::string boot_id = kBootId;

  BootSource Source() {
    return BootSource{[this]() -> Result<std::string> { return boot_id; },
                      [this]() -> Result<std::int64_t> { return kBoot + step.load(); },
                      [this]() -> Result<std::int64_t> { return uptime.load(); }};
  }
};

class BootClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvex-boot-clock-" + std::to_string(std::random_device{}()));
    file_ = (dir_ / "data" / "boot-clock.txt").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Content() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The user's own file in the user's own folder, whatever the umask.
  void Put(const std::string& text) const {
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(fs::path(file_).parent_path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  }
  static std::int64_t Start(BootClock& clock) {
    Result<std::int64_t> s = clock.StartSeconds();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : -1;
  }

  fs::path dir_;
  std::string file_;
};

TEST(BootStartLine, ParsesOnlyItsOwnLine) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t seconds = 0;
  };
  const Case cases[] = {
      {"0d6c5a2e-51f1 1767225600\n", true, 1767225600},
      {"ABC-1 1\n", true, 1},
      {"0d6c5a2e-51f1 1767225600", false},  // cut before its end
      {"0d6c5a2e-51f1 1767225600\n\n", false},
      {"0d6c5a2e-51f1 1767225600\nx 2\n", false},
      {"0d6c5a2e-51f1  1767225600\n", false},
      {" 1767225600\n", false},
      {"0d6c5a2e_51f1 1767225600\n", false},
      {"0d6c5a2e-51f1 0\n", false},
      {"0d6c5a2e-51f1 -5\n", false},
      {"0d6c5a2e-51f1 +5\n", false},
      {"0d6c5a2e-51f1 17672x\n", false},
      {"0d6c5a2e-51f1 99999999999999999999\n", false},
      {"0d6c5a2e-51f1\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<BootStart> parsed = ParseBootStart(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->seconds, c.seconds) << c.text;
    EXPECT_EQ(FormatBootStart(*parsed), c.text);
  }
}

// Steps either way, of a second and of days, between recording and
// comparing: one manager keeps its first reading.
TEST_F(BootClockTest, OneClockKeepsItsFirstReadingThroughSteps) {
  SteppedMachine machine;
  BootClock clock(machine.Source());
  ASSERT_EQ(Start(clock), kBoot);
  for (std::int64_t step : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{75}, 3 * kDay, -2 * kDay, -400 * kDay}) {
    machine.step = step;
    EXPECT_EQ(Start(clock), kBoot) << "after a step of " << step << " s";
  }
}

// Managers of one boot started after steps, each reading the machine anew,
// keep to the start the first one wrote.
TEST_F(BootClockTest, ManagersOfOneBootAgreeWhateverTheStepsBetweenThem) {
  SteppedMachine machine;
  BootClock first(machine.Source());
  ASSERT_FALSE(first.UseFile(file_));
  EXPECT_EQ(Content(), std::string(kBootId) + " " + std::to_string(kBoot) + "\n");
  for (std::int64_t step : {std::int64_t{1}, std::int64_t{-1}, 3 * kDay, -2 * kDay}) {
    machine.step = step;
    BootClock later(machine.Source());
    ASSERT_FALSE(later.UseFile(file_));
    EXPECT_EQ(Start(later), kBoot) << "after a step of " << step << " s";
    EXPECT_EQ(Start(first), kBoot);
  }
  EXPECT_EQ(Content(), std::string(kBootId) + " " + std::to_string(kBoot) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(file_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A file that keeps no start of this boot is given this clock's first
// reading, never a later one.
TEST_F(BootClockTest, FileWithoutThisBootGetsTheFirstReading) {
  const std::string ours = std::string(kBootId) + " " + std::to_string(kBoot) + "\n";
  const std::string this_boot = std::string(kBootId) + " ";
  for (const std::string& before :
       {std::string("other-boot-id 1700000000\n"), std::string("torn 17"), std::string(""), std::string(400, 'x'),
        // Starts that put this boot's processes past the year 9999.
        this_boot + "253402300800\n", this_boot + "9223372036854775807\n",
        this_boot + std::to_string(rfc3339::kMaxSeconds - 1000 + 1) + "\n"}) {
    SteppedMachine machine;
    BootClock clock(machine.Source());
    ASSERT_EQ(Start(clock), kBoot);
    machine.step = 5;
    Put(before);
    ASSERT_FALSE(clock.UseFile(file_)) << before;
    EXPECT_EQ(Content(), ours) << before;
    EXPECT_EQ(Start(clock), kBoot);
  }
  // A start kept for this boot is taken over, whatever this clock read.
  SteppedMachine machine;
  BootClock clock(machine.Source());
  ASSERT_EQ(Start(clock), kBoot);
  Put(std::string(kBootId) + " " + std::to_string(kBoot - 75) + "\n");
  ASSERT_FALSE(clock.UseFile(file_));
  EXPECT_EQ(Start(clock), kBoot - 75);
}

// Managers that start at once, each having read another start: all end
// with the one start that was written first.
TEST_F(BootClockTest, ManagersStartingAtOnceAgreeOnOneStart) {
  constexpr int kManagers = 16;
  std::vector<std::unique_ptr<SteppedMachine>> machines;
  std::vector<std::unique_ptr<BootClock>> clocks;
  for (int i = 0; i < kManagers; ++i) {
    machines.push_back(std::make_unique<SteppedMachine>());
    machines.back()->step = i;
    clocks.push_back(std::make_unique<BootClock>(machines.back()->Source()));
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kManagers; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      EXPECT_FALSE(clocks[i]->UseFile(file_));
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  std::optional<BootStart> kept = ParseBootStart(Content());
  ASSERT_TRUE(kept.has_value()) << Content();
  for (auto& clock : clocks) EXPECT_EQ(Start(*clock), kept->seconds);
}

TEST_F(BootClockTest, UnusableFileLeavesTheClockItsOwnReading) {
  SteppedMachine machine;
  BootClock clock(machine.Source());
  ASSERT_EQ(Start(clock), kBoot);
  machine.step = kDay;
  // The directory's place is taken by a file.
  Put("");
  const std::string below = file_ + "/boot-clock.txt";
  EXPECT_TRUE(clock.UseFile(below));
  EXPECT_EQ(Start(clock), kBoot);
  // Without a boot id nothing is read or written.
  BootSource failing{[]() -> Result<std::string> { return Error::New("no boot id"); },
                     machine.Source().boot_time_now, machine.Source().uptime};
  BootClock other(failing);
  EXPECT_TRUE(other.UseFile((dir_ / "elsewhere" / "boot-clock.txt").string()));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(Start(other), kBoot + kDay);
}

// An instant after a boot start never overflows, and only the instants
// that records hold are given.
TEST(BootStartRange, OnlyStartsWhoseInstantsRecordsHold) {
  constexpr std::int64_t kMax = rfc3339::kMaxSeconds;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t start, uptime;
    bool usable;
  };
  const Case cases[] = {
      {kBoot, 0, true},          {kBoot, 100 * 365 * kDay, true}, {1, 0, true},
      {kMax - 5, 5, true},       {kMax - 5, 6, false},            {kMax + 1, 0, false},
      {kLargest, 0, false},      {kLargest, 1, false},            {kLargest - 1, kLargest, false},
      {0, 0, false},             {-5, 10, false},                 {kBoot, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsableBootStart(c.start, c.uptime), c.usable) << c.start << " + " << c.uptime;
    Result<std::int64_t> after = SecondsAfterBoot(c.start, c.uptime);
    if (c.usable) {
      ASSERT_TRUE(after.ok()) << after.error().Message();
      EXPECT_EQ(*after, c.start + c.uptime);
    }
  }
  EXPECT_FALSE(SecondsAfterBoot(kLargest, kLargest).ok());
  EXPECT_FALSE(SecondsAfterBoot(rfc3339::kMinSeconds, -1).ok());
}

// A valid line is used from a file with a second name, which is never
// written. Another user's file is neither used nor written, and neither is
// a symbolic link or something that is no regular file.
TEST_F(BootClockTest, FilesThatAreNotOursToWriteAreOnlyRead) {
  const std::string valid = std::string(kBootId) + " " + std::to_string(kBoot - 75) + "\n";
  const std::string other = (dir_ / "other.txt").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string content;  // what the file holds: a valid line is taken over
    bool taken;
    bool foreign = false;
  };
  auto hard_link = [&] { fs::create_hard_link(other, file_); };
  auto foreign = [&] { ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0); };
  const Case cases[] = {
      {"hard link, valid", hard_link, valid, true},
      {"hard link, another boot", hard_link, "other-boot 1700000000\n", false},
      {"hard link, past the year 9999", hard_link, std::string(kBootId) + " 253402300800\n", false},
      {"another user's, valid", foreign, valid, false, true},
      {"another user's, torn", foreign, "torn 17", false, true},
      {"symbolic link, valid", [&] { fs::create_symlink(other, file_); }, valid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file to another user.
    if (c.foreign && ::geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(other, std::ios::binary) << c.content;
    const bool linked = std::string(c.name).find("link") != std::string::npos;
    if (!linked) Put(c.content);
    c.make();
    SteppedMachine machine;
    BootClock clock(machine.Source());
    ASSERT_EQ(Start(clock), kBoot);
    EXPECT_EQ(!clock.UseFile(file_), c.taken);
    EXPECT_EQ(Start(clock), c.taken ? kBoot - 75 : kBoot);
    EXPECT_EQ(Content(), c.content);
    if (linked) {
      std::ifstream in(other, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.content);
    }
  }
  // A FIFO in its place is neither waited on nor written.
  fs::remove_all(dir_);
  fs::create_directories(fs::path(file_).parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  SteppedMachine machine;
  BootClock clock(machine.Source());
  EXPECT_TRUE(clock.UseFile(file_));
  EXPECT_EQ(Start(clock), kBoot);
}

// What a file, or its folder, that another user could write says may be
// that user's: a valid line there is not used, whatever the steps, and
// nothing is written there, not even in place of a torn line. The user's
// own folder that group or others may write (made under umask 002) is
// made private first and then used; a sticky or another user's one is left
// as it is.
TEST_F(BootClockTest, FilesOthersCouldWriteAreNeitherUsedNorWritten) {
  const std::string valid = std::string(kBootId) + " " + std::to_string(kBoot - 75) + "\n";
  const std::string ours = std::string(kBootId) + " " + std::to_string(kBoot) + "\n";
  const std::string folder = fs::path(file_).parent_path().string();
  struct Case {
    const char* name;
    mode_t file_mode, folder_mode;
    bool made_private = false;
    uid_t folder_owner = ::geteuid();
  };
  const Case cases[] = {
      {"group-writable file", 0620, 0700},
      {"world-writable file", 0602, 0700},
      {"own group-writable folder", 0600, 0770, true},
      {"own umask 002 folder", 0600, 0775, true},
      {"own world-writable folder", 0600, 0703, true},
      {"own folder all may write", 0600, 0777, true},
      {"sticky shared folder", 0600, 01777},
      {"another user's folder all may write", 0600, 0777, false, 65534},
      {"another user's umask 002 folder", 0600, 0775, false, 65534},
  };
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const Case& c : cases) {
    // Only root can give a folder to another user.
    if (c.folder_owner != ::geteuid() && ::geteuid() != 0) continue;
    for (const std::string& content : {valid, std::string("torn 17"), std::string()}) {
      const bool missing = content.empty();
      // A missing file has no mode of its own: only the folder decides.
      if (missing && c.file_mode != 0600) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + (missing ? "no file" : content));
      fs::remove_all(dir_);
      Put(content);
      if (missing) {
        fs::remove(file_);
      } else {
        ASSERT_EQ(::chmod(file_.c_str(), c.file_mode), 0);
      }
      ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
      SteppedMachine machine;
      BootClock clock(machine.Source());
      ASSERT_EQ(Start(clock), kBoot);
      machine.step = 1000;
      const Error used = clock.UseFile(file_);
      if (c.made_private) {
        EXPECT_FALSE(used) << used.Message();
        EXPECT_EQ(Start(clock), content == valid ? kBoot - 75 : kBoot);
        EXPECT_EQ(Content(), content == valid ? valid : ours);
        EXPECT_EQ(mode_of(file_), 0600u);
        EXPECT_EQ(mode_of(folder), 0700u);
        continue;
      }
      EXPECT_TRUE(used);
      EXPECT_EQ(Start(clock), kBoot);
      EXPECT_EQ(fs::exists(file_), !missing);
      if (!missing) {
        EXPECT_EQ(Content(), content);
        EXPECT_EQ(mode_of(file_), c.file_mode);
      }
      EXPECT_EQ(mode_of(folder), c.folder_mode);
    }
  }
  // The same file and folder, once no other user can write them, are used.
  fs::remove_all(dir_);
  Put(valid);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  SteppedMachine machine;
  BootClock later(machine.Source());
  EXPECT_FALSE(later.UseFile(file_));
  EXPECT_EQ(Start(later), kBoot - 75);
  EXPECT_EQ(mode_of(folder), 0755u);
}

// A lock that another holder keeps is waited for within the bound only;
// then the clock keeps its own reading and the file is left as it was.
TEST_F(BootClockTest, LockHeldElsewhereIsWaitedForWithinTheBound) {
  const std::string valid = std::string(kBootId) + " " + std::to_string(kBoot - 75) + "\n";
  for (const std::string& content : {valid, std::string("torn 17")}) {
    SCOPED_TRACE(content);
    Put(content);
    const int holder = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &whole), 0);
    SteppedMachine machine;
    BootClock clock(machine.Source());
    EXPECT_TRUE(clock.UseFile(file_, 200));
    EXPECT_EQ(Start(clock), kBoot);
    EXPECT_EQ(Content(), content);
    // Once the holder lets go, the file is used again.
    ::close(holder);
    BootClock later(machine.Source());
    EXPECT_FALSE(later.UseFile(file_, 200));
    EXPECT_EQ(Start(later), content == valid ? kBoot - 75 : kBoot);
  }
}

// Kept and wall-clock creation instants differ by exactly what the boot
// start moved since it was kept: a record made the old way, from the btime
// of its moment, matches whenever the clock has not been stepped since.
TEST(ProcessCreation, KeptAndWallClockInstantsDifferByTheBootStartsMove) {
  Result<ProcessQuery> self = ProcessQuery::Open(CurrentProcessId());
  ASSERT_TRUE(self.ok());
  Result<rfc3339::Instant> kept = self->CreationInstant();
  Result<rfc3339::Instant> wall = self->CreationInstantOnWallClock();
  Result<std::int64_t> now = BootTimeNow();
  Result<std::int64_t> start = ProcessBootClock().StartSeconds();
  ASSERT_TRUE(kept.ok() && wall.ok() && now.ok() && start.ok());
  EXPECT_EQ(wall->nanos, kept->nanos);
  EXPECT_EQ(wall->seconds - kept->seconds, *now - *start);
}

}  // namespace
}  // namespace korvex::platform::detail
