/*
 * Tests the POSIX process layer against real processes and synthetic /proc stat lines. Helper
 * functions start a probe binary that sits beside the test executable, in its own process group
 * with stdout piped. The tests then read the probe's output to know when it is ready or finished
 * before they call ProcessQuery::Open, CreationInstant, ImagePath or SignalProcess. The processes
 * checked are live, zombie, reaped, killed, a thread ID, a deleted binary and an inaccessible
 * process. Stat parsing, signal refusal and the path helpers are checked without child processes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/posix/proc_stat.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"

namespace korvex::platform {
namespace {

// Swaps the last component of this executable's path, e.g. /build/tests/process_test becomes
// /build/tests/identity-probe. readlink does not add a terminator, so only the first n bytes are
// used; on failure it returns an empty path.
std::string ProbePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "identity-probe";
}

// argv[0] repeats the program path and argv[1] selects the probe's mode. A failed start records a
// non-fatal expectation and returns nullptr, so callers must ASSERT on the pointer.
std::unique_ptr<Subprocess> Spawn(const std::string& program, const std::string& mode) {
  SpawnOptions options;
  options.program = program;
  options.args = {program, mode};
  options.stdout_spec = StdioSpec::Pipe();
  options.new_process_group = true;
  Result<std::unique_ptr<Subprocess>> child = StartForTests(options);
  EXPECT_TRUE(child.ok()) << child.error().Message();
  return child.ok() ? std::move(child).value() : nullptr;
}

// Reads the probe's output up to `lines` lines, or to its end when lines is 0.
std::string ReadOutput(Subprocess& child, int lines) {
  std::string out;
  char buf[512];
  for (;;) {
    Result<std::size_t> n = child.stdout_pipe()->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
    // Newlines are counted over the whole buffer after each read, so a line split across two reads
    // counts once it is complete; a read error or end of stream returns whatever was gathered.
    int seen = 0;
    for (char c : out) seen += c == '\n';
    if (lines > 0 && seen >= lines) return out;
  }
}

// Returns the whole "State:" line, or an empty string when the process has no status file; rfind
// with position 0 is a prefix test.
std::string ProcStatusState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) return line;
  }
  return {};
}

TEST(PosixProcess, ZombieAndReapedProcessAreGone) {
  auto child = Spawn(ProbePath(), "exit");
  ASSERT_TRUE(child);
  const int pid = child->pid();
  ReadOutput(*child, 0);
  // The probe has closed its output; it becomes a zombie until reaped.
  for (int i = 0; i < 1000 && ProcStatusState(pid).find('Z') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ProcStatusState(pid).find('Z'), std::string::npos) << "not a zombie: " << ProcStatusState(pid);
  // A zombie still has /proc entries, yet Open must report it as not found, just as it does after
  // the process is reaped below.
  Result<ProcessQuery> zombie = ProcessQuery::Open(pid);
  ASSERT_FALSE(zombie.ok());
  EXPECT_TRUE(zombie.error().Is(ErrProcessNotFound)) << zombie.error().Message();

  auto ended = child->Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(ended.ok() && ended->has_value());
  Result<ProcessQuery> reaped = ProcessQuery::Open(pid);
  ASSERT_FALSE(reaped.ok());
  EXPECT_TRUE(reaped.error().Is(ErrProcessNotFound));
}

// The exiting state lasts only while the kernel tears a process down, so it
// is shown on stat lines rather than on a live process.
TEST(PosixProcess, StatLineParsing) {
  // Fields 4..21 between the state and the start time; field 9 is the flags.
  auto line = [](std::string comm, std::string state, std::string flags, std::string start = "4321",
                 std::string threads = "1") {
    // Field 20 is the thread count and field 22 the start time; the other fields are fixed filler.
    return "77 (" + comm + ") " + state + " 1 77 77 0 -1 " + flags + " 0 0 0 0 1 2 0 0 20 0 " + threads + " 0 " +
           start + " 1000 50 18446744073709551615\n";
  };
  struct Case {
    std::string text;
    bool ok;
    char state;
    std::uint64_t flags;
    bool gone;
    bool still_exiting = false;
  };
  // A cleared 0x4 bit gives no exit in progress. With it set, only the Z/X cases that have a
  // single thread, or that are X, count as finished rather than still exiting. The rejected lines
  // have a non-numeric thread count, negative or hex flags, a two-letter state, a negative start
  // time, no parentheses around comm, or end before the start time.
  const Case cases[] = {
      {line("router", "S", "4194560"), true, 'S', 4194560, false},
      {line("a) (b c", "R", "4194304"), true, 'R', 4194304, false},  // comm with ')' and spaces
      {line("router", "Z", "4227084"), true, 'Z', 4227084, true},
      {line("router", "X", "4194560"), true, 'X', 4194560, true},
      {line("router", "x", "4194560"), true, 'x', 4194560, true},
      {line("router", "D", "4194564"), true, 'D', 4194564, true, true},  // PF_EXITING (0x4)
      {line("router", "R", "4"), true, 'R', 4, true, true},
      {line("router", "Z", "4"), true, 'Z', 4, true, false},
      // A zombie leader whose other threads still exit keeps the files open.
      {line("router", "Z", "4227084", "4321", "3"), true, 'Z', 4227084, true, true},
      {line("router", "X", "4", "4321", "3"), true, 'X', 4, true, false},
      {line("router", "S", "0", "4321", "x"), false, 0, 0, false},
      {line("router", "S", "-4"), false, 0, 0, false},
      {line("router", "S", "0x4"), false, 0, 0, false},
      {line("router", "SS", "0"), false, 0, 0, false},
      {line("router", "S", "0", "-1"), false, 0, 0, false},
      {"77 router S 1 77 77 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 4321", false, 0, 0, false},
      {"77 (router) S 1 77 77 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    Result<detail::ProcStat> parsed = detail::ParseProcStat(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->state, c.state) << c.text;
    EXPECT_EQ(parsed->flags, c.flags) << c.text;
    // Every accepted line carries start time 4321, the lambda's default.
    EXPECT_EQ(parsed->start_ticks, 4321) << c.text;
    EXPECT_EQ(detail::IsGone(*parsed), c.gone) << c.text;
    EXPECT_EQ(detail::IsStillExiting(*parsed), c.still_exiting) << c.text;
  }
}

TEST(PosixProcess, ThreadIdIsNotAProcess) {
  std::atomic<int> tid{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    tid = static_cast<int>(::gettid());
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // /proc/<tid> exists, but it names a thread of this process.
  EXPECT_EQ(::access(("/proc/" + std::to_string(tid.load())).c_str(), F_OK), 0);
  // The query runs before the thread is stopped, so the TID still names a live thread when Open
  // checks it.
  Result<ProcessQuery> q = ProcessQuery::Open(tid);
  stop = true;
  t.join();
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Is(ErrProcessNotFound));
  EXPECT_TRUE(ProcessQuery::Open(CurrentProcessId()).ok());
}

// The query is opened while the probe lives; after the probe is killed and reaped, the same query
// must report ErrProcessNotFound instead of reading whatever might reuse the PID.
TEST(PosixProcess, QueryStaysBoundToItsProcess) {
  auto child = Spawn(ProbePath(), "sleep");
  ASSERT_TRUE(child);
  ReadOutput(*child, 3);
  Result<ProcessQuery> q = ProcessQuery::Open(child->pid());
  ASSERT_TRUE(q.ok()) << q.error().Message();
  Result<rfc3339::Instant> created = q->CreationInstant();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // A gross unit error (ticks taken as seconds, no boot time) is far off.
  const auto now = rfc3339::Instant::FromTimePoint(std::chrono::system_clock::now());
  // A 120 s tolerance allows for start-up delay but catches a mix-up in units.
  EXPECT_LT(std::abs(now.seconds - created->seconds), 120);
  Result<std::string> image = q->ImagePath();
  ASSERT_TRUE(image.ok());
  // Compared with the canonical path, since the image path comes back with symlinks resolved.
  EXPECT_EQ(*image, std::filesystem::canonical(ProbePath()).string());

  // SignalProcess returns an Error that is false on success.
  ASSERT_FALSE(SignalProcess(child->pid(), ProcessSignal::kKill));
  auto ended = child->Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_TRUE(q->CreationInstant().error().Is(ErrProcessNotFound));
  EXPECT_TRUE(q->ImagePath().error().Is(ErrProcessNotFound));
  EXPECT_TRUE(SignalProcess(child->pid(), ProcessSignal::kKill).Is(ErrProcessNotFound));
}

TEST(PosixProcess, RemovedBinaryIsMarkedDeleted) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::temp_directory_path() / ("korvex-probe-" + std::to_string(::getpid()));
  fs::copy_file(ProbePath(), copy, fs::copy_options::overwrite_existing);
  // owner_all makes the copy executable; the PID in its name keeps parallel runs apart.
  fs::permissions(copy, fs::perms::owner_all);
  auto child = Spawn(copy.string(), "sleep");
  ASSERT_TRUE(child);
  ReadOutput(*child, 3);
  fs::remove(copy);
  Result<ProcessQuery> q = ProcessQuery::Open(child->pid());
  ASSERT_TRUE(q.ok());
  Result<std::string> image = q->ImagePath();
  ASSERT_TRUE(image.ok()) << image.error().Message();
  // After unlinking, the kernel's executable link keeps the old path with " (deleted)" appended,
  // and ImagePath must pass that through.
  EXPECT_EQ(*image, copy.string() + " (deleted)");
  (void)child->Kill();
  (void)child->Wait(std::chrono::milliseconds(10000));
}

TEST(PosixProcess, InaccessibleProcessIsNotGone) {
  struct stat init {};
  ASSERT_EQ(::stat("/proc/1", &init), 0);
  constexpr uid_t kNobody = 65534;
  // Skips when an unprivileged user could read process 1 anyway, so a successful read would prove
  // nothing.
  if (init.st_uid == kNobody || (::geteuid() != 0 && ::geteuid() == init.st_uid)) {
    GTEST_SKIP() << "process 1 is accessible to the unprivileged user";
  }
  // Each outcome returns a distinct code so that the forked child can report it through its exit
  // status.
  auto check = [] {
    Result<ProcessQuery> q = ProcessQuery::Open(1);
    if (!q.ok()) return 10;
    Result<std::string> image = q->ImagePath();
    if (image.ok()) return 11;
    if (image.error().Is(ErrProcessNotFound)) return 12;
    return image.error().OsErrorNumber() == EACCES ? 0 : 13;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // As root every process is readable: look from an unprivileged child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user, because after setuid the process may no longer change
    // its group. _exit keeps the forked copy from running the test framework's exit handlers.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(20);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 open failed, 11 readable, 12 reported gone, 13 other error";
}

TEST(PosixProcess, UnknownSignalIsRefused) {
  // A value cast into ProcessSignal; SignalProcess must refuse it rather than send anything.
  Error e = SignalProcess(CurrentProcessId(), static_cast<ProcessSignal>(7));
  EXPECT_TRUE(e.Is(ErrSignalNotSupported));
}

TEST(PosixProcess, PathHelpers) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Resolution is lexical against the working directory: "a/./b/../c" becomes <cwd>/a/c, and
  // doubled or trailing slashes are dropped.
  Result<std::string> abs = AbsolutePath("a/./b/../c");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, std::string(cwd) + "/a/c");
  EXPECT_EQ(*AbsolutePath("/x//y/"), "/x/y");

  Result<std::string> missing = ResolveDirectory("/no-such-korvex-dir/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().OsErrorNumber(), ENOENT);
  // ResolveDirectory follows /proc/self and then "..", which gives /proc; a missing directory
  // surfaces ENOENT.
  Result<std::string> root = ResolveDirectory("/proc/self/../");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, "/proc");
}

}  // namespace
}  // namespace korvex::platform
