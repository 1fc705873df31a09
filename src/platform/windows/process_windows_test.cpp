/*
 * Exercises the Windows process and path helpers against live processes: the test binary queries
 * itself, PIDs that name nothing map to not found, an unhandled signal value is refused, and the
 * path helpers normalise both a real directory and made-up paths. One test runs only under Wine.
 * It starts identity-probe.exe from the test binary's directory in its own process group, expects
 * the group console break to fail with an OS error, and expects a kill still to end the child with
 * code 1.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/unicode.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"

namespace korvex::platform {
namespace {

// A PID the tests expect to name no running process.
constexpr std::int64_t kUnusedPid = 2147483644;

std::string Narrow(const wchar_t* s, std::size_t n) {
  return unicode::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string SelfModulePath() {
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return Narrow(buf, n);
}

std::string SelfDirectory() {
  const std::string self = SelfModulePath();
  // Everything before the last backslash of the module path, with no trailing separator.
  return self.substr(0, self.find_last_of('\\'));
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine is recognised by ntdll exporting wine_get_version.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsProcess, GoneProcessMapsToNotFound) {
  Result<ProcessQuery> q = ProcessQuery::Open(kUnusedPid);
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Is(ErrProcessNotFound)) << q.error().Message();
  // 1 << 33 is beyond the DWORD range, so Open turns it away before OpenProcess is called.
  EXPECT_TRUE(ProcessQuery::Open(std::int64_t{1} << 33).error().Is(ErrProcessNotFound));
  // OpenProcess for termination reports 87 for a PID that names nothing.
  EXPECT_TRUE(SignalProcess(kUnusedPid, ProcessSignal::kKill).Is(ErrProcessNotFound));
}

TEST(WindowsProcess, SelfQuery) {
  Result<ProcessQuery> q = ProcessQuery::Open(CurrentProcessId());
  ASSERT_TRUE(q.ok()) << q.error().Message();
  Result<std::string> image = q->ImagePath();
  ASSERT_TRUE(image.ok()) << image.error().Message();
  // Win32 form, not a device path.
  EXPECT_TRUE(unicode::EqualFold(*image, SelfModulePath())) << *image;
  Result<rfc3339::Instant> created = q->CreationInstant();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  const auto now = rfc3339::Instant::FromTimePoint(std::chrono::system_clock::now());
  EXPECT_LE(created->seconds, now.seconds);
  // The creation time must not lie in the future and must be within an hour of now.
  EXPECT_LT(now.seconds - created->seconds, 3600);
}

TEST(WindowsProcess, UnknownSignalIsRefused) {
  Error e = SignalProcess(CurrentProcessId(), static_cast<ProcessSignal>(7));
  EXPECT_TRUE(e.Is(ErrSignalNotSupported));
  EXPECT_EQ(e.Message(), "not supported by windows");
}

TEST(WindowsProcess, ConsoleBreakUnderWineReportsItsError) {
  if (!UnderWine()) GTEST_SKIP() << "only Wine lacks group console breaks";
  SpawnOptions options;
  options.program = SelfDirectory() + "\\identity-probe.exe";
  options.args = {options.program, "sleep"};
  options.stdout_spec = StdioSpec::Pipe();
  options.new_process_group = true;
  Result<std::unique_ptr<Subprocess>> child = StartForTests(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  Error e = SignalProcess((*child)->pid(), ProcessSignal::kInterrupt);
  // An Error tests true when it holds an error, so this demands that the break was refused.
  ASSERT_TRUE(e) << "the break was accepted";
  EXPECT_TRUE(e.OsErrorNumber().has_value()) << e.Message();
  EXPECT_EQ(e.Message().rfind("GenerateConsoleCtrlEvent: ", 0), 0u) << e.Message();
  EXPECT_FALSE(SignalProcess((*child)->pid(), ProcessSignal::kKill));
  auto ended = (*child)->Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(ended.ok() && ended->has_value());
  // 1 is the exit code SignalProcess hands to TerminateProcess.
  EXPECT_EQ((*ended)->code, 1);
}

TEST(WindowsProcess, PathHelpers) {
  const std::string dir = SelfDirectory();
  Result<std::string> resolved = ResolveDirectory(dir + "\\");
  ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
  // The long-path prefix must be stripped, and the input's trailing backslash must not survive.
  EXPECT_NE(resolved->rfind(R"(\\?\)", 0), 0u) << *resolved;
  EXPECT_TRUE(unicode::EqualFold(*resolved, dir)) << *resolved << " vs " << dir;

  Result<std::string> missing = ResolveDirectory(R"(C:\no-such-korvex-dir\)");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().OsErrorNumber().has_value());

  Result<std::string> abs = AbsolutePath(R"(C:\a\.\b\..\c. )");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, R"(C:\a\c)");
  Result<std::string> rel = AbsolutePath("x");
  ASSERT_TRUE(rel.ok());
  // A relative name resolves against the current directory, so the result starts with a drive
  // letter followed by ":\".
  EXPECT_EQ(rel->substr(1, 2), ":\\") << *rel;
}

}  // namespace
}  // namespace korvex::platform
