#include "base/fault_point.h"

#if defined(KORVEX_FAULT_POINTS)

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace korvex::fault {

namespace {

struct Settings {
  long at = 0;
  bool kill = true;
  std::string trace;
};

const Settings& Read() {
  static const Settings settings = [] {
    Settings s;
    if (const char* at = std::getenv("KORVEX_FAULT_AT")) s.at = std::strtol(at, nullptr, 10);
    if (const char* action = std::getenv("KORVEX_FAULT_ACTION")) s.kill = std::string_view(action) != "fail";
    if (const char* trace = std::getenv("KORVEX_FAULT_TRACE")) s.trace = trace;
    return s;
  }();
  return settings;
}

}  // namespace

Error Point(std::string_view label) {
  static std::mutex mu;
  static long count = 0;
  const Settings& s = Read();
  std::lock_guard<std::mutex> hold(mu);
  ++count;
  if (!s.trace.empty()) {
    if (std::FILE* f = std::fopen(s.trace.c_str(), "ab")) {
      std::fprintf(f, "%ld %.*s\n", count, static_cast<int>(label.size()), label.data());
      std::fclose(f);
    }
  }
  if (count != s.at) return Error();
  if (s.kill) std::_Exit(137);
  return Error::New("injected fault at " + std::string(label));
}

}  // namespace korvex::fault

#endif
