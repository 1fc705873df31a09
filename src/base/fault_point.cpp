/*
 * Keeps the process-wide state of the fault points. It is made on first use from the environment
 * variables, changed later only by Arm and Plant, and read and written only under its mutex. Point
 * raises the counter, records the label and appends a trace line when these are on, then plants,
 * kills or fails when the new count is listed.
 */
#include "base/fault_point.h"

#if defined(KORVEX_FAULT_POINTS)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace korvex::fault {

namespace {

struct State {
  std::mutex mu;
  long count = 0;
  std::vector<long> fail_at;
  std::vector<long> kill_at;
  std::vector<long> plant_at;
  std::string plant_path;
  std::string trace;
  bool record = false;
  std::vector<std::string> labels;
};

State& Get() {
  // Made once by a function-local static initialiser and never deleted.
  static State* state = [] {
    auto* s = new State();
    const char* action = std::getenv("KORVEX_FAULT_ACTION");
    const std::string_view chosen = action != nullptr ? action : "kill";
    // Only "fail" and "plant" are recognised; an unset or any other action fills kill_at.
    std::vector<long>& at = chosen == "fail" ? s->fail_at : chosen == "plant" ? s->plant_at : s->kill_at;
    if (const char* plant = std::getenv("KORVEX_FAULT_PLANT")) s->plant_path = plant;
    if (const char* list = std::getenv("KORVEX_FAULT_AT")) {
      // Reads decimal numbers separated by commas, e.g. "3,7" gives 3 and 7. It stops at the first
      // text that is not a number, so "3,x" gives only 3.
      for (const char* p = list; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p) break;
        at.push_back(n);
        p = *end == ',' ? end + 1 : end;
      }
    }
    if (const char* trace = std::getenv("KORVEX_FAULT_TRACE")) s->trace = trace;
    return s;
  }();
  return *state;
}

}  // namespace

Error Point(std::string_view label) {
  State& s = Get();
  std::lock_guard<std::mutex> hold(s.mu);
  // The count is 1-based: the first point reached is number 1, as in KORVEX_FAULT_AT.
  ++s.count;
  if (s.record) s.labels.emplace_back(label);
  if (!s.trace.empty()) {
    // The file is opened and closed for each line, so every line, including that of a point that
    // then kills, is on disk before any later step.
    if (std::FILE* f = std::fopen(s.trace.c_str(), "ab")) {
      std::fprintf(f, "%ld %.*s\n", s.count, static_cast<int>(label.size()), label.data());
      std::fclose(f);
    }
  }
  auto chosen = [&](const std::vector<long>& at) { return std::find(at.begin(), at.end(), s.count) != at.end(); };
  // Planting comes before the kill and fail checks, so a number in several lists plants the file
  // first.
  if (chosen(s.plant_at) && !s.plant_path.empty()) {
    if (std::FILE* f = std::fopen(s.plant_path.c_str(), "wb")) {
      std::fwrite(kPlantedText.data(), 1, kPlantedText.size(), f);
      std::fclose(f);
    }
  }
  // _Exit ends the process at once, running no destructors or atexit handlers.
  if (chosen(s.kill_at)) std::_Exit(137);
  if (chosen(s.fail_at)) return Error::New("injected fault at " + std::string(label));
  return Error();
}

void Arm(std::vector<long> fail_at, std::vector<long> kill_at) {
  State& s = Get();
  std::lock_guard<std::mutex> hold(s.mu);
  // Arm restarts the count and clears the plant and trace settings read from the environment.
  s.count = 0;
  s.fail_at = std::move(fail_at);
  s.kill_at = std::move(kill_at);
  s.plant_at.clear();
  s.plant_path.clear();
  s.trace.clear();
  s.record = true;
  s.labels.clear();
}

void Plant(std::vector<long> at, std::string path) {
  State& s = Get();
  std::lock_guard<std::mutex> hold(s.mu);
  s.plant_at = std::move(at);
  s.plant_path = std::move(path);
}

std::vector<std::string> Labels() {
  State& s = Get();
  std::lock_guard<std::mutex> hold(s.mu);
  return s.labels;
}

}  // namespace korvex::fault

#endif
