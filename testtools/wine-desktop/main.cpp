// wine-desktop: holds Wine's default desktop open for a test suite.
//
// Wine starts its desktop process the first time a program of the prefix
// needs the desktop, as a child of that program: it inherits the program's
// standard error, and lives while any program of the prefix is connected.
// Under a suite that keeps programs running, one test's output would stay
// open long after the test ended, and the test would run into its time-out.
// Started before the suite with no test's output, this makes the desktop
// process its own child and keeps it alive until the suite's end. It prints
// "ready" once the desktop is up.
#include <chrono>
#include <cstdio>
#include <thread>

// user32's GetDesktopWindow; this tool is built for Windows alone.
extern "C" __declspec(dllimport) void* __stdcall GetDesktopWindow();

int main() {
  if (GetDesktopWindow() == nullptr) return 1;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
