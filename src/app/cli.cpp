/*
 * Runs the entry point's command line. Run requires serve as the first argument, parses the
 * remaining arguments into a Config, checks the desktop flags, reads the simplify setting, builds
 * the App through the caller's builder and serves on the given streams. Every failure is wrapped
 * by MakeProcessFailure with a stage and a code, and BootstrapFailureLine turns the wrapped error
 * into one JSON line.
 */
#include "app/cli.h"

#include "app/flags.h"
#include "json/writer.h"
#include "metadata/metadata.h"
#include "process/process.h"

namespace korvex::app {

// The returned Error keeps the cause's message and the cause itself, so callers can still match it
// with Is while reading Stage and Code from the payload.
korvex::Error MakeProcessFailure(std::string stage, std::string code, const korvex::Error& cause) {
  return korvex::Error::WithPayload(ProcessFailure{std::move(stage), std::move(code)}, cause.Message(), cause);
}

Result<Config> ParseServeFlags(const std::vector<std::string>& args) {
  Config config;
  FlagSet flags;
  flags.String("router-sidecar", &config.RouterPath);
  flags.String("listen", &config.ListenAddr, kDefaultListenAddr);
  flags.String("desktop-session", &config.DesktopSession);
  flags.String("desktop-installation", &config.InstallationID);
  flags.Int64("package-generation", &config.PackageGeneration);
  flags.Int64("parent-pid", &config.ParentIdentity.PID);
  flags.String("parent-start", &config.ParentIdentity.StartedAt);
  flags.String("parent-executable", &config.ParentIdentity.Executable);
  // A parser error is kept as the cause. Any argument left after the flags, such as x after --, is
  // also refused.
  if (korvex::Error err = flags.Parse(args)) return korvex::Error::WithCause("invalid serve flags", err);
  if (!flags.Args().empty()) return korvex::Error::New("invalid serve flags");
  return config;
}

korvex::Error ValidateDesktopFlags(const Config& config) {
  const process::Identity& parent = config.ParentIdentity;
  // Counts the parent identity parts that were given. A PID of zero or below counts as absent, so
  // -parent-pid -3 on its own gives 0.
  int given = (parent.PID > 0 ? 1 : 0) + (!parent.StartedAt.empty() ? 1 : 0) + (!parent.Executable.empty() ? 1 : 0);
  // With no parent part and no session, desktop mode is off, and installation and generation are
  // not checked at all.
  if (given == 0 && config.DesktopSession.empty()) return korvex::Error();
  // Partial input fails: a session with only -parent-pid 5 gives a count of 1, and a full identity
  // without a session fails too.
  if (given != 3 || config.DesktopSession.empty()) {
    return korvex::Error::New("desktop-session and complete parent identity must be supplied together");
  }
  // Once a session is present, the generation must be at least 1, so -package-generation 0 is
  // refused.
  if (config.InstallationID.empty() || config.PackageGeneration < 1) {
    return korvex::Error::New("desktop-installation and package-generation must be supplied with a desktop session");
  }
  if (Result<std::string> exe = process::NormalizeExecutable(parent.Executable); !exe.ok()) {
    return korvex::Error::WithCause("parent executable identity is invalid", exe.error());
  }
  return korvex::Error();
}

korvex::Error Run(const ContextPtr& ctx, const std::vector<std::string>& args, platform::Reader& in,
                  platform::Writer& out, platform::Writer& err, const AppBuilder& build) {
  if (args.empty() || args[0] != "serve") {
    return MakeProcessFailure(kStageHandshake, kManagerCommandInvalid,
                              korvex::Error::New("the only supported command is serve"));
  }
  Result<Config> config = ParseServeFlags(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!config.ok()) return MakeProcessFailure(kStageHandshake, kManagerFlagsInvalid, config.error());
  if (korvex::Error bad = ValidateDesktopFlags(*config)) {
    return MakeProcessFailure(kStageHandshake, kManagerFlagsInvalid, bad);
  }
  Result<bool> simplify = metadata::ParseSimplify();
  if (!simplify.ok()) return MakeProcessFailure(kStageHandshake, kManagerConfigInvalid, simplify.error());
  // Stderr is set before the Config is moved into the builder, so the built App receives the error
  // stream.
  config->Stderr = &err;
  Result<std::unique_ptr<App>> app = build(*simplify, std::move(*config));
  if (!app.ok()) return MakeProcessFailure(kStageHandshake, kManagerInitFailed, app.error());
  // Only a Serve failure is staged unexpected_exit; every earlier failure is a handshake failure.
  if (korvex::Error serve_err = (*app)->Serve(ctx, in, out)) {
    return MakeProcessFailure(kStageUnexpectedExit, kManagerProtocolFailed, serve_err);
  }
  return korvex::Error();
}

std::string BootstrapFailureLine(const korvex::Error& err) {
  std::string stage = kStageUnexpectedExit;
  std::string code = kManagerProtocolFailed;
  // Without a ProcessFailure payload the defaults above stay, so a plain error reports
  // unexpected_exit and MANAGER_PROTOCOL_FAILED.
  if (const ProcessFailure* failure = err.As<ProcessFailure>()) {
    stage = failure->Stage;
    code = failure->Code;
  }
  // The fixed keys are written literally and only stage and code go through AppendQuoted. The
  // trailing newline makes the record exactly one line.
  std::string line = "{\"schema_version\":1,\"kind\":\"manager_bootstrap_failure\",\"stage\":";
  json::AppendQuoted(line, stage, false);
  line += ",\"code\":";
  json::AppendQuoted(line, code, false);
  line += "}\n";
  return line;
}

void WriteBootstrapFailure(platform::Writer& w, const korvex::Error& err) {
  [[maybe_unused]] korvex::Error ignored = w.Write(BootstrapFailureLine(err));
}

}  // namespace korvex::app
