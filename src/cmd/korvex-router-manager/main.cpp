// korvex-router-manager: serves the management protocol on standard input
// and output until the session ends.
#include "app/cli.h"
#include "app/new.h"
#include "base/context.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  using namespace korvex;
  platform::PrepareStdio();
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  // Never destroyed: the process ends through ExitNow, without joining the
  // thread that may still be blocked reading standard input.
  auto* in = new platform::StdinReader();
  auto* out = new platform::StdoutWriter();
  auto* err = new platform::StderrWriter();
  Error failure = app::Run(Background(), args, *in, *out, *err, app::New);
  if (failure) {
    app::WriteBootstrapFailure(*err, failure);
    platform::ExitNow(1);
  }
  platform::ExitNow(0);
}
