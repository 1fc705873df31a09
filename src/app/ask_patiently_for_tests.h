// A request that only reads can pass its deadline while the machine keeps the
// manager off the processor (a suite beside other suites). That answer tells
// of the machine, not of the manager, and the end-to-end tests check answers,
// not speed: such a request is asked again, a few times. A request that
// changes something is asked once, whatever it answers.
#pragma once

#include <string>
#include <string_view>

namespace korvex::app {

inline bool OnlyReads(std::string_view method) {
  for (std::string_view m : {"manager.info", "diagnostics.collect", "router.status", "router.health",
                             "router.version", "router.logs", "router.inspect_occupant", "agent.detect",
                             "agent.models", "agent.render", "agent.preview", "agent.cleanup.preview",
                             "apikey.usage"}) {
    if (m == method) return true;
  }
  return false;
}

inline bool TimedOut(std::string_view line) {
  return line.find(R"("error":{"code":"OPERATION_TIMEOUT","message":"operation timed out"})") != std::string_view::npos;
}

// ask_once() sends the request and returns its answer line.
template <class AskOnce>
std::string AskPatiently(std::string_view method, AskOnce&& ask_once) {
  std::string line = ask_once();
  for (int again = 0; again < 4 && OnlyReads(method) && TimedOut(line); ++again) line = ask_once();
  return line;
}

}  // namespace korvex::app
