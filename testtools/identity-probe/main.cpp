// identity-probe: a second live process for identity tests. It prints its
// own identity as three plain lines,
//   pid <pid>
//   started_at <RFC 3339 creation instant>
//   executable <normalised image path>
// then, with the mode "sleep", waits until it is killed; with "exit" (the
// default) it exits with status 0.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "process/process.h"

int main(int argc, char** argv) {
  // A parent that ignores interrupts must not make the probe immune to them.
  std::signal(SIGINT, SIG_DFL);
  const bool sleep = argc > 1 && std::strcmp(argv[1], "sleep") == 0;
  korvex::Result<korvex::process::Identity> self = korvex::process::Inspect(korvex::platform::CurrentProcessId());
  if (!self.ok()) {
    std::fprintf(stderr, "identity-probe: %s\n", self.error().Message().c_str());
    return 2;
  }
  std::printf("pid %lld\nstarted_at %s\nexecutable %s\n", static_cast<long long>(self->PID),
              self->StartedAt.c_str(), self->Executable.c_str());
  std::fflush(stdout);
  while (sleep) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}
