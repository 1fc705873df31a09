/*
 * Tests Run, flag parsing, desktop-flag checks and the failure line through the public functions.
 * RunArgs drives Run with a reader that returns zero bytes on every read, a writer that captures
 * text, and a builder that copies the Config it receives before building an App with default
 * Dependencies. Each case can therefore check both the returned error and whether building was
 * reached.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include "platform/stdio.h"

namespace korvex::app {
namespace {

// Appends every write to text and never fails, so tests can compare the exact output.
class CapturingWriter : public platform::Writer {
 public:
  Error Write(std::string_view data) override {
    text += data;
    return Error();
  }
  std::string text;
};

class EmptyReader : public platform::Reader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

// Builds the exact line BootstrapFailureLine should produce for a stage and code, trailing newline
// included.
std::string Line(const char* stage, const char* code) {
  return std::string(R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":")") + stage +
         R"(","code":")" + code + "\"}\n";
}

// Runs the command line with a builder that records the Config it got.
struct Outcome {
  Error err;
  std::optional<Config> built;
};
Outcome RunArgs(std::vector<std::string> args) {
  Outcome o;
  EmptyReader in;
  CapturingWriter out, err;
  o.err = Run(Background(), args, in, out, err, [&](bool, Config c) -> Result<std::unique_ptr<App>> {
    // Copied before the move below, so built shows whether Run reached the builder and with which
    // Config.
    o.built = c;
    Dependencies deps;
    return App::NewWithDependencies(std::move(c), std::move(deps));
  });
  // Every run here must leave the output stream empty, whether it fails or serves.
  EXPECT_TRUE(out.text.empty());
  return o;
}

TEST(CliTest, CommandAndFlagFailures) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const std::string exe = "/usr/bin/p";
  // Each case must fail at the handshake stage with the listed code before the builder runs. The
  // cases cover a wrong or missing command, leftover arguments, unknown flags, the value 08,
  // incomplete desktop input, generation 0 with a session, and a blank parent executable.
  const Case cases[] = {
      {{}, kManagerCommandInvalid},
      {{"Serve"}, kManagerCommandInvalid},
      {{"serve2"}, kManagerCommandInvalid},
      {{"serve", "extra"}, kManagerFlagsInvalid},
      {{"serve", "-h"}, kManagerFlagsInvalid},
      {{"serve", "-nosuch", "1"}, kManagerFlagsInvalid},
      {{"serve", "-package-generation", "08"}, kManagerFlagsInvalid},
      {{"serve", "--", "x"}, kManagerFlagsInvalid},
      {{"serve", "-desktop-session", "s"}, kManagerFlagsInvalid},
      {{"serve", "-parent-pid", "5"}, kManagerFlagsInvalid},
      {{"serve", "-desktop-session", "s", "-parent-pid", "5", "-parent-start", "2026-01-01T00:00:00Z",
        "-parent-executable", exe, "-desktop-installation", "i", "-package-generation", "0"},
       kManagerFlagsInvalid},
      {{"serve", "-desktop-session", "s", "-parent-pid", "5", "-parent-start", "2026-01-01T00:00:00Z",
        "-parent-executable", "   ", "-desktop-installation", "i", "-package-generation", "1"},
       kManagerFlagsInvalid},
  };
  for (const Case& c : cases) {
    Outcome o = RunArgs(c.args);
    // The last argument is printed to tell the failing case apart.
    ASSERT_TRUE(o.err) << (c.args.empty() ? "" : c.args.back());
    EXPECT_FALSE(o.built.has_value());
    EXPECT_EQ(BootstrapFailureLine(o.err), Line(kStageHandshake, c.code));
  }
}

TEST(CliTest, AcceptedCommandLines) {
  Outcome o = RunArgs({"serve"});
  EXPECT_FALSE(o.err);
  ASSERT_TRUE(o.built);
  // With only serve, the listen address is the default and Run has set Stderr.
  EXPECT_EQ(o.built->ListenAddr, "127.0.0.1:19099");
  EXPECT_TRUE(o.built->DesktopSession.empty());
  EXPECT_NE(o.built->Stderr, nullptr);

  // Installation and generation without a session are not checked; a
  // negative parent-pid counts as not given.
  o = RunArgs({"serve", "-desktop-installation", "i", "-package-generation", "0", "-parent-pid", "-3"});
  EXPECT_FALSE(o.err);

  // Numbers are read by their prefix: 0x2 gives generation 2 and 010 gives PID 8. The two-dash
  // --listen= form is accepted too.
  o = RunArgs({"serve", "--listen=127.0.0.1:1", "-router-sidecar", "r", "-desktop-session", "s",
               "-desktop-installation", "i", "-package-generation", "0x2", "-parent-pid", "010", "-parent-start",
               "2026-01-01T00:00:00Z", "-parent-executable", "\\\\?\\C:\\p.exe"});
  EXPECT_FALSE(o.err) << o.err.Message();
  ASSERT_TRUE(o.built);
  EXPECT_EQ(o.built->ListenAddr, "127.0.0.1:1");
  EXPECT_EQ(o.built->RouterPath, "r");
  EXPECT_EQ(o.built->PackageGeneration, 2);
  EXPECT_EQ(o.built->ParentIdentity.PID, 8);
  EXPECT_EQ(o.built->ParentIdentity.Executable, "\\\\?\\C:\\p.exe");
}

TEST(CliTest, BuildAndServeFailuresKeepTheirCause) {
  EmptyReader in;
  CapturingWriter out, err;
  Error cause = Error::New("resolve manager paths");
  Error e = app::Run(Background(), {"serve"}, in, out, err,
                [&](bool, Config) -> Result<std::unique_ptr<App>> { return cause; });
  // The builder's error becomes an init failure at the handshake stage that still matches the
  // cause and keeps its message.
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(e.Message(), "resolve manager paths");
  EXPECT_EQ(BootstrapFailureLine(e), Line(kStageHandshake, kManagerInitFailed));
  // Anything that is not a process failure is an unexpected exit.
  EXPECT_EQ(BootstrapFailureLine(Error::New("x")), Line(kStageUnexpectedExit, kManagerProtocolFailed));
  CapturingWriter sink;
  // WriteBootstrapFailure writes exactly the line that BootstrapFailureLine builds.
  WriteBootstrapFailure(sink, MakeProcessFailure(kStageHandshake, kManagerConfigInvalid, Error::New("c")));
  EXPECT_EQ(sink.text, Line(kStageHandshake, kManagerConfigInvalid));
}

}  // namespace
}  // namespace korvex::app
