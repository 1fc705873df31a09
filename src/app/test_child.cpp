// A helper child for the tests of the child-process facility and of the
// manager binary: small behaviours selected by the first argument.
#include <string>

#include "app/flags.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  using namespace korvex;
  platform::PrepareStdio();
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  std::string mode = args.size() > 1 ? args[1] : "";
  platform::StdoutWriter out;
  if (mode == "echo") {  // copies standard input to standard output
    platform::StdinReader in;
    char buf[65536];
    for (;;) {
      Result<std::size_t> n = in.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (out.Write(std::string_view(buf, *n))) break;
    }
  } else if (mode == "args") {  // one argument per line, in brackets
    for (std::size_t i = 2; i < args.size(); ++i) (void)out.Write("[" + args[i] + "]\n");
  } else if (mode == "env" && args.size() > 2) {
    std::optional<std::string> v = platform::GetEnv(args[2]);
    (void)out.Write(v ? *v + "\n" : std::string("<unset>\n"));
  } else if (mode == "cwd") {
    Result<std::string> cwd = platform::AbsolutePath(".");
    (void)out.Write(cwd.ok() ? *cwd + "\n" : std::string("<error>\n"));
  } else if (mode == "stderr" && args.size() > 2) {
    (void)platform::StderrWriter().Write(args[2]);
  } else if (mode == "exit" && args.size() > 2) {
    Result<std::int64_t> code = app::ParseGoInt(args[2]);
    platform::ExitNow(code.ok() ? static_cast<int>(*code) : 99);
  } else if (mode == "pid") {
    (void)out.Write(std::to_string(platform::CurrentProcessId()) + "\n");
    platform::StdinReader in;
    char c;
    while (true) {
      Result<std::size_t> n = in.Read(&c, 1);
      if (!n.ok() || *n == 0) break;
    }
  } else {
    platform::ExitNow(98);
  }
  platform::ExitNow(0);
}
