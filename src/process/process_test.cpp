/*
 * Tests the process identity module end to end. Probe children are spawned from the test binary's
 * directory; each prints lines keyed pid, started_at and executable, and those reports are
 * compared with what Inspect reads from the live process. Validate, AnchorLaunchIdentity,
 * SameIdentity and the signalling calls are driven with copies of one reported Identity that
 * differ in a single field, so each case isolates one rule. NormalizeExecutable is checked on its
 * own against blank text, relative paths, platform path forms and symbolic links. Probe's
 * destructor kills and reaps any child it still holds, so a failing test leaves no process behind.
 */
#include "process/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "base/rfc3339.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"

namespace korvex::process {
namespace {

using platform::kWindows;

// A PID that names no process on either platform (a multiple of four, as
// Windows PIDs are, and far above Linux's largest pid_max).
constexpr std::int64_t kUnusedPid = 2147483644;

// Empty when inspecting this process fails.
std::string SelfExecutable() {
  Result<Identity> self = Inspect(platform::CurrentProcessId());
  return self.ok() ? self->Executable : std::string();
}

std::string ProbePath() {
  return path::native::Join(
      {path::native::Dir(SelfExecutable()), kWindows ? "identity-probe.exe" : "identity-probe"});
}

// Only ASCII letters change. The unsigned char cast keeps std::toupper defined for bytes above
// 127, which the C locale leaves as they are.
std::string AsciiUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The same instant spelled with a numeric zone and extra fraction zeros.
std::string RespellStart(const std::string& started_at) {
  // The input must end in Z, as Inspect's StartedAt does. For example, T10:15:30Z becomes
  // T10:15:30.000+00:00, and T10:15:30.5Z becomes T10:15:30.5000+00:00.
  std::string s = started_at.substr(0, started_at.size() - 1);  // drop "Z"
  s += s.find('.') == std::string::npos ? ".000" : "000";
  return s + "+00:00";
}

// A running identity-probe in its own process group, with the identity it
// reported for itself.
struct Probe {
  // Owns the spawned subprocess. A test that resets it takes over the cleanup, and the destructor
  // then does nothing.
  std::unique_ptr<platform::Subprocess> child;
  // Parsed from the probe's own output, not read through Inspect.
  Identity reported;

  // Kill first and then wait up to ten seconds, ignoring both results, so an early ASSERT return
  // still reaps the child.
  ~Probe() {
    if (child) {
      (void)child->Kill();
      (void)child->Wait(std::chrono::milliseconds(10000));
    }
  }

  // Gives an empty optional while the child is still running after d, and an ExitStatus once it
  // has ended; a d of zero only polls.
  Result<std::optional<platform::ExitStatus>> WaitFor(std::chrono::milliseconds d) { return child->Wait(d); }
};

// Spawns the probe with argv[0] set to its path and mode as its one argument, with stdout piped
// and stderr shared with the test. It then parses the three report lines before returning.
Result<std::unique_ptr<Probe>> StartProbe(const std::string& mode) {
  platform::SpawnOptions options;
  options.program = ProbePath();
  options.args = {options.program, mode};
  options.stdout_spec = platform::StdioSpec::Pipe();
  options.stderr_spec = platform::StdioSpec::Inherit();
  // A group of its own lets the group interrupt in InterruptGenuineProcessGroup reach the probe
  // without reaching this test process.
  options.new_process_group = true;
  auto probe = std::make_unique<Probe>();
  KORVEX_ASSIGN_OR_RETURN(probe->child, platform::StartForTests(options));
  std::string out;
  int lines = 0;
  // A read may end anywhere inside a line or span several lines, so newlines are counted across
  // chunks. Bytes after the third line stay in out unused.
  while (lines < 3) {
    char buf[512];
    KORVEX_ASSIGN_OR_RETURN(std::size_t n, probe->child->stdout_pipe()->Read(buf, sizeof buf));
    // Zero bytes means end of output: the probe exited or closed stdout before reporting all three
    // fields.
    if (n == 0) return Error::New("probe ended its output early: " + out);
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    out.append(buf, n);
  }
  std::size_t pos = 0;
  // Takes the line starting at pos, advances pos past it, and drops a trailing CR. It returns the
  // text after "key " or an empty string when the line carries another key; for example, "pid
  // 4242" with key pid gives "4242".
  auto field = [&](std::string_view key) {
    std::size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.substr(0, key.size() + 1) == std::string(key) + " " ? line.substr(key.size() + 1) : std::string();
  };
  const std::string pid_text = field("pid");
  // from_chars writes nothing when the text is not a number, so PID keeps its prior value and is
  // still checked below.
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), probe->reported.PID);
  probe->reported.StartedAt = field("started_at");
  probe->reported.Executable = field("executable");
  // The probe must name the PID the spawner got, which catches output that did not come from this
  // child.
  if (probe->reported.PID != probe->child->pid()) return Error::New("probe reported another PID: " + out);
  return probe;
}

// Records a non-fatal failure and returns null, so the caller's ASSERT_TRUE(probe) ends the test.
// ASSERT cannot be used here because it only works in void functions.
std::unique_ptr<Probe> MustStartProbe(const std::string& mode) {
  Result<std::unique_ptr<Probe>> p = StartProbe(mode);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? std::move(p).value() : nullptr;
}

// These texts appear at the end of mismatch messages, such as "process identity mismatch: stale"
// below.
TEST(ProcessIdentity, StatusTexts) {
  EXPECT_EQ(StatusText(Status::kGenuine), "genuine");
  EXPECT_EQ(StatusText(Status::kStale), "stale");
  EXPECT_EQ(StatusText(Status::kAbsent), "absent");
}

// Covers zero, negative numbers, the smallest int64, an unused in-range PID and one beyond 32
// bits. Each must give ErrProcessNotFound with the same fixed message.
TEST(ProcessIdentity, InspectRefusesPidsThatNameNothing) {
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN, kUnusedPid, std::int64_t{1} << 40}) {
    Result<Identity> got = Inspect(pid);
    ASSERT_FALSE(got.ok()) << pid;
    EXPECT_TRUE(got.error().Is(ErrProcessNotFound)) << pid << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), "process not found");
  }
}

// Inspect must return normalised data: a UTC start ending in Z, and an absolute executable that
// NormalizeExecutable leaves unchanged. Two reads must also compare equal.
TEST(ProcessIdentity, InspectSelfIsStableAndNormalised) {
  Result<Identity> a = Inspect(platform::CurrentProcessId());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(a->Complete());
  EXPECT_EQ(a->PID, platform::CurrentProcessId());
  EXPECT_TRUE(rfc3339::Parse(a->StartedAt).ok()) << a->StartedAt;
  EXPECT_EQ(a->StartedAt.back(), 'Z');
  EXPECT_TRUE(path::native::IsAbs(a->Executable)) << a->Executable;
  Result<std::string> again = NormalizeExecutable(a->Executable);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, a->Executable);

  Result<Identity> b = Inspect(platform::CurrentProcessId());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(Validate(*a, a->Executable).status, Status::kGenuine);
}

// Each variant changes one field of the reported identity. The same instant spelled differently
// still validates as genuine, and so does a letter-case change on either side, on every platform.
TEST(ProcessIdentity, ChildIdentityAndValidation) {
  auto probe = MustStartProbe("sleep");
  ASSERT_TRUE(probe);
  const Identity& rec = probe->reported;

  Result<Identity> live = Inspect(rec.PID);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_EQ(*live, rec);
  EXPECT_TRUE(sameExecutable(live->Executable, ProbePath())) << live->Executable << " vs " << ProbePath();

  Identity respelled = rec;
  respelled.StartedAt = RespellStart(rec.StartedAt);
  Identity other_case = rec;
  other_case.Executable = AsciiUpper(rec.Executable);
  Result<rfc3339::Instant> started = rfc3339::Parse(rec.StartedAt);
  ASSERT_TRUE(started.ok()) << rec.StartedAt;
  Identity earlier = rec;
  // One second before the real start, with the nanoseconds kept, so only the instant differs.
  earlier.StartedAt = rfc3339::FormatNano(rfc3339::Instant{started->seconds - 1, started->nanos});
  Identity unparsable = rec;
  unparsable.StartedAt = "yesterday";
  Identity self_pid = rec;
  // This test's own PID is live but runs another program, which stands in for a reused PID.
  self_pid.PID = platform::CurrentProcessId();
  Identity no_pid = rec;
  no_pid.PID = 0;

  const struct {
    const char* name;
    const Identity& recorded;
    std::string expected;
    Status want;
  } cases[] = {
      {"as reported", rec, rec.Executable, Status::kGenuine},
      {"zone +00:00 and trailing zeros", respelled, rec.Executable, Status::kGenuine},
      {"executable in other letter case", other_case, AsciiUpper(rec.Executable), Status::kGenuine},
      {"expected in other letter case", rec, AsciiUpper(rec.Executable), Status::kGenuine},
      {"wrong start", earlier, rec.Executable, Status::kStale},
      {"start not RFC 3339", unparsable, rec.Executable, Status::kStale},
      {"another expected executable", rec, SelfExecutable(), Status::kStale},
      {"PID held by another program", self_pid, rec.Executable, Status::kStale},
      {"empty expected", rec, "", Status::kStale},
      {"PID 0", no_pid, rec.Executable, Status::kStale},
  };
  // Statuses are compared as text for readable failures. No case here may set an error; each one
  // differs only in status.
  for (const auto& c : cases) {
    Validation v = Validate(c.recorded, c.expected);
    EXPECT_EQ(StatusText(v.status), StatusText(c.want)) << c.name;
    EXPECT_FALSE(v.error) << c.name << ": " << v.error.Message();
  }

  // Blank text is not the same as empty text. Empty expected text above gives stale with no error,
  // while blank text gives stale together with the normalisation error.
  Validation blank = Validate(rec, "   ");
  EXPECT_EQ(blank.status, Status::kStale);
  EXPECT_EQ(blank.error.Message(), "empty executable path");
}

// The desktop parent's identity as another program read it: kept in this
// process's form when it names the live process, left as given otherwise.
TEST(ProcessIdentity, LaunchIdentityIsAnchoredOnlyWhenItNamesTheLiveProcess) {
  // AnchorLaunchIdentity may replace only StartedAt, and only with Inspect's reading, when the
  // given identity names the live probe. PID and Executable always come back as given.
  auto probe = MustStartProbe("sleep");
  ASSERT_TRUE(probe);
  const Identity& rec = probe->reported;
  Result<Identity> live = Inspect(rec.PID);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  Result<platform::ProcessQuery> query = platform::ProcessQuery::Open(rec.PID);
  ASSERT_TRUE(query.ok());
  // The creation time read from the wall clock is a second spelling of the start, and it must
  // anchor just like Inspect's own reading.
  Result<rfc3339::Instant> wall = query->CreationInstantOnWallClock();
  ASSERT_TRUE(wall.ok());

  Identity respelled = rec;
  respelled.StartedAt = RespellStart(live->StartedAt);
  Identity on_wall_clock = rec;
  on_wall_clock.StartedAt = rfc3339::FormatNano(*wall);
  Result<rfc3339::Instant> kept = rfc3339::Parse(live->StartedAt);
  ASSERT_TRUE(kept.ok());
  Identity later = *live;
  // One second past the later of the two readings, so it matches neither. For example, kept at 100
  // s and wall at 101 s gives 102 s.
  later.StartedAt = rfc3339::FormatNano(rfc3339::Instant{std::max(kept->seconds, wall->seconds) + 1, wall->nanos});
  Identity unparsable = rec;
  unparsable.StartedAt = "at launch";
  Identity gone = *live;
  gone.PID = kUnusedPid;
  Identity incomplete = *live;
  incomplete.Executable.clear();

  const struct {
    const char* name;
    const Identity& given;
    bool anchored;
  } cases[] = {
      {"as this process reads it", *live, true},
      {"another spelling", respelled, true},
      {"as the wall clock puts it now", on_wall_clock, true},
      {"a second later", later, false},
      {"start not RFC 3339", unparsable, false},
      {"no such process", gone, false},
      {"incomplete", incomplete, false},
  };
  for (const auto& c : cases) {
    Identity got = AnchorLaunchIdentity(c.given);
    EXPECT_EQ(got.PID, c.given.PID) << c.name;
    EXPECT_EQ(got.Executable, c.given.Executable) << c.name;
    EXPECT_EQ(got.StartedAt, c.anchored ? live->StartedAt : c.given.StartedAt) << c.name;
  }
  // An identity anchored from the wall-clock reading must then validate as genuine against the
  // probe's executable.
  EXPECT_EQ(Validate(AnchorLaunchIdentity(on_wall_clock), rec.Executable).status, Status::kGenuine);
}

// The exit mode ends with code 0. Absent is checked both while this test still holds the child and
// after that child is released.
TEST(ProcessIdentity, ExitedProcessIsAbsent) {
  auto probe = MustStartProbe("exit");
  ASSERT_TRUE(probe);
  const Identity rec = probe->reported;
  auto ended = probe->WaitFor(std::chrono::milliseconds(10000));
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->code, 0);
  // Exited, while this test still holds the Windows process handle.
  Validation v = Validate(rec, rec.Executable);
  EXPECT_EQ(StatusText(v.status), "absent");
  EXPECT_FALSE(v.error) << v.error.Message();
  probe->child.reset();  // the last handle: the PID names nothing now
  v = Validate(rec, rec.Executable);
  EXPECT_EQ(StatusText(v.status), "absent");
  EXPECT_FALSE(v.error) << v.error.Message();
  EXPECT_TRUE(Inspect(rec.PID).error().Is(ErrProcessNotFound));

  // SignalIdentity validates first and refuses with ErrIdentityMismatch. The message ends with the
  // status text, here absent.
  Error refused = SignalIdentity(rec, ProcessSignal::kKill);
  EXPECT_TRUE(refused.Is(ErrIdentityMismatch));
  EXPECT_EQ(refused.Message(), "process identity mismatch: absent");

  Identity unused = rec;
  unused.PID = kUnusedPid;
  // A PID that was never used is absent too, not stale.
  EXPECT_EQ(Validate(unused, rec.Executable).status, Status::kAbsent);
}

// Both signals are refused for stale identities. A zero-length wait at the end then proves the
// probe is still running.
TEST(ProcessIdentity, SignalRefusesStaleIdentityAndSendsNothing) {
  auto probe = MustStartProbe("sleep");
  ASSERT_TRUE(probe);
  Identity earlier = probe->reported;
  // A start far before the probe's own makes the identity stale, while its PID and executable
  // still match.
  earlier.StartedAt = "2000-01-01T00:00:00Z";
  Identity self_pid = probe->reported;
  self_pid.PID = platform::CurrentProcessId();

  for (ProcessSignal sig : {ProcessSignal::kKill, ProcessSignal::kInterrupt}) {
    Error e = SignalIdentity(earlier, sig);
    EXPECT_TRUE(e.Is(ErrIdentityMismatch));
    EXPECT_EQ(e.Message(), "process identity mismatch: stale");
    // Is must still see the mismatch through added context, so callers can test for it after
    // wrapping.
    Error wrapped = Error::Wrap("stop router", e);
    EXPECT_TRUE(wrapped.Is(ErrIdentityMismatch));
    // Genuine process, but not the expected executable.
    Error other = Signal(probe->reported, SelfExecutable(), sig);
    EXPECT_EQ(other.Message(), "process identity mismatch: stale");
    // A reused PID: this test process must survive the refusal.
    EXPECT_EQ(SignalIdentity(self_pid, sig).Message(), "process identity mismatch: stale");
  }
  // Zero only polls: an empty optional means the probe has not ended.
  auto still = probe->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value()) << "the probe was signalled";
}

TEST(ProcessIdentity, KillGenuineProcess) {
  auto probe = MustStartProbe("sleep");
  ASSERT_TRUE(probe);
  Identity rec = probe->reported;
  // Only the recorded copy is upper-cased, to show that letter case alone does not block a genuine
  // kill.
  rec.Executable = AsciiUpper(rec.Executable);
  Error e = Signal(rec, probe->reported.Executable, ProcessSignal::kKill);
  ASSERT_FALSE(e) << e.Message();
  auto ended = probe->WaitFor(std::chrono::milliseconds(10000));
  ASSERT_TRUE(ended.ok() && ended->has_value()) << "the probe was not killed";
  // The outcome differs by platform: a fixed exit code on Windows, a signal number on POSIX.
  if (kWindows) {
    EXPECT_EQ((*ended)->code, 1);
  } else {
    EXPECT_TRUE((*ended)->signaled);
    EXPECT_EQ((*ended)->signal, 9);
  }
}

// A failed interrupt is accepted only on Windows, and only as an OS error rather than an identity
// refusal. Otherwise the probe must end within ten seconds, on POSIX by signal 2.
TEST(ProcessIdentity, InterruptGenuineProcessGroup) {
  auto probe = MustStartProbe("sleep");
  ASSERT_TRUE(probe);
  Error e = SignalIdentity(probe->reported, ProcessSignal::kInterrupt);
  if (e) {
    // Wine cannot deliver a console break to a process group; the failure
    // must come back as the console call's OS error, not as a hang.
    EXPECT_TRUE(kWindows) << e.Message();
    EXPECT_TRUE(e.OsErrorNumber().has_value()) << e.Message();
    EXPECT_FALSE(e.Is(ErrIdentityMismatch));
    return;
  }
  auto ended = probe->WaitFor(std::chrono::milliseconds(10000));
  ASSERT_TRUE(ended.ok() && ended->has_value()) << "the probe ignored the interrupt";
  if (!kWindows) {
    EXPECT_TRUE((*ended)->signaled);
    EXPECT_EQ((*ended)->signal, 2);
  }
}

// Uses made-up identities, not live processes. Starts are compared as instants, so zone spellings
// of one moment match. A start 100 ns later (.1234567 against .1234568), another PID, an
// unparsable start or an empty start answers false without error.
TEST(ProcessIdentity, SameIdentity) {
  const std::string exe = SelfExecutable();
  const Identity a{42, "2026-03-01T10:15:30.1234567Z", exe};
  Identity zone = a;
  zone.StartedAt = "2026-03-01T10:15:30.123456700+00:00";
  Identity shifted = a;
  shifted.StartedAt = "2026-03-01T11:15:30.1234567+01:00";
  Identity upper = a;
  upper.Executable = AsciiUpper(exe);
  Identity other_pid = a;
  other_pid.PID = 43;
  Identity later = a;
  later.StartedAt = "2026-03-01T10:15:30.1234568Z";
  Identity bad_start = a;
  bad_start.StartedAt = "2026-03-01 10:15:30Z";
  Identity incomplete = a;
  incomplete.StartedAt.clear();

  const struct {
    const char* name;
    const Identity& b;
    bool want;
  } cases[] = {
      {"same", a, true},          {"zone +00:00", zone, true},       {"zone +01:00", shifted, true},
      {"other case", upper, true}, {"other PID", other_pid, false}, {"later start", later, false},
      {"bad start", bad_start, false}, {"incomplete", incomplete, false},
  };
  for (const auto& c : cases) {
    Result<bool> got = SameIdentity(a, c.b);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // A blank executable is the one input here that makes SameIdentity fail instead of answering
  // false.
  Identity blank_exe = a;
  blank_exe.Executable = " \t ";
  Result<bool> failed = SameIdentity(a, blank_exe);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "empty executable path");
}

// Every input is blank or only a bare long-path prefix, with or without surrounding spaces. Each
// is refused with the same message.
TEST(NormalizeExecutable, RefusesEmptyText) {
  for (const char* text : {"", "   ", "\t\r\n", "\xC2\xA0\xE3\x80\x80", R"(\\?\)", " \\\\?\\ "}) {
    Result<std::string> got = NormalizeExecutable(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "empty executable path");
  }
}

// Surrounding blanks in the given bytes are trimmed. Normalising a path through a missing
// directory, .. and . a second time changes nothing, so the result does not depend on what exists
// on disk.
TEST(NormalizeExecutable, TrimsUnicodeSpaceAndIsIdempotent) {
  const std::string exe = SelfExecutable();
  Result<std::string> trimmed = NormalizeExecutable("\xC2\xA0 " + exe + "\t\xE3\x80\x80");
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(*trimmed, exe);

  const std::string missing = path::native::Join({path::native::Dir(exe), "no-such-dir", "..", "gone", ".", "x"});
  Result<std::string> once = NormalizeExecutable(missing);
  ASSERT_TRUE(once.ok()) << once.error().Message();
  Result<std::string> twice = NormalizeExecutable(*once);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*once, *twice);
}

// The path is made absolute against the current directory. The suffix check confirms that ./sub/..
// collapsed, leaving no-such-dir and then app joined by the native separator.
TEST(NormalizeExecutable, RelativePathBecomesAbsolute) {
  Result<std::string> got = NormalizeExecutable("no-such-dir/./sub/../app");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(path::native::IsAbs(*got)) << *got;
  const std::string tail = path::native::Join({"no-such-dir", "app"});
  ASSERT_GE(got->size(), tail.size() + 1);
  EXPECT_EQ(got->substr(got->size() - tail.size() - 1), path::native::Separator() + tail) << *got;
}

// Input text and its expected normalised form, used by the table tests below.
struct Case {
  const char* in;
  const char* want;
};

// Long-path and UNC prefixes are stripped, forward and doubled slashes become single backslashes,
// dots collapse, and a trailing dot and spaces are dropped. A plain UNC path stays unchanged.
TEST(NormalizeExecutable, WindowsForms) {
  if (!kWindows) GTEST_SKIP() << "Windows path forms";
  const Case cases[] = {
      {R"(\\?\UNC\server\share\dir\app.exe)", R"(\\server\share\dir\app.exe)"},
      {R"(\\?\C:\no-such-korvex\..\other\app.exe)", R"(C:\other\app.exe)"},
      {R"(C:/no-such-korvex//a/./b/../app.exe)", R"(C:\no-such-korvex\a\app.exe)"},
      {R"(  C:\no-such-korvex\app.exe.  )", R"(C:\no-such-korvex\app.exe)"},
      {R"(\\server\share\app.exe)", R"(\\server\share\app.exe)"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = NormalizeExecutable(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// On POSIX the long-path prefix is stripped as well, doubled slashes and dots collapse,
// surrounding blanks including a newline are trimmed, and the root stays the root.
TEST(NormalizeExecutable, PosixForms) {
  if (kWindows) GTEST_SKIP() << "POSIX path forms";
  const Case cases[] = {
      {"/no-such-korvex//a/./b/../app", "/no-such-korvex/a/app"},
      {R"(\\?\/no-such-korvex/app)", "/no-such-korvex/app"},
      {" /no-such-korvex/app\n", "/no-such-korvex/app"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = NormalizeExecutable(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Builds base/real, a directory link base/link pointing to it, and real/app as a link to a missing
// target. The test is skipped when links cannot be created.
TEST(NormalizeExecutable, ResolvesLinksInDirectoryOnly) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The PID in the name keeps concurrent runs apart, and leftovers from an earlier run are removed
  // first.
  const fs::path base = fs::temp_directory_path(ec) / ("korvex-normalize-" + std::to_string(platform::CurrentProcessId()));
  fs::remove_all(base, ec);
  fs::create_directories(base / "real", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(base / "real", base / "link", ec);
  if (!ec) fs::create_symlink(base / "real" / "target", base / "real" / "app", ec);
  if (ec) {
    fs::remove_all(base, ec);
    GTEST_SKIP() << "symbolic links are unavailable here";
  }
  // Gives real's directory as NormalizeExecutable spells it, which may differ from base when the
  // temp directory is itself reached through a link.
  Result<std::string> resolved_base = NormalizeExecutable((base / "real" / "x").string());
  ASSERT_TRUE(resolved_base.ok());
  const std::string real_dir = path::native::Dir(*resolved_base);

  Result<std::string> got = NormalizeExecutable((base / "link" / "app").string());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The directory link is followed; the final name, itself a link, is kept.
  EXPECT_EQ(*got, path::native::Join({real_dir, "app"}));
  // Errors are ignored here. A failed assertion above leaves the directory behind, and the next
  // run's remove_all clears it.
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace korvex::process
