// Measures the built manager on its pipes against the echo floor:
// manager.info round trip in lockstep, pipelined throughput, start-up time
// to the first response and peak resident memory.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/stdio.h"
#include "platform/subprocess.h"
#include "platform/target.h"

namespace {

using namespace korvex;
using Clock = std::chrono::steady_clock;

const std::string kRequest = "{\"id\":\"1\",\"method\":\"manager.info\"}\n";

class LineReader {
 public:
  explicit LineReader(platform::PipeEnd* p) : pipe_(p) {}
  bool Next() {
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        if (pos_ > 1 << 20) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      char tmp[65536];
      Result<std::size_t> n = pipe_->Read(tmp, sizeof tmp);
      if (!n.ok() || *n == 0) return false;
      buf_.append(tmp, *n);
    }
  }

 private:
  platform::PipeEnd* pipe_;
  std::string buf_;
  std::size_t pos_ = 0;
};

std::unique_ptr<platform::Subprocess> Start(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = {program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdin_spec = platform::StdioSpec::Pipe();
  o.stdout_spec = platform::StdioSpec::Pipe();
  o.stderr_spec = platform::StdioSpec::Inherit();
  auto p = platform::Subprocess::Start(o);
  if (!p.ok()) {
    std::fprintf(stderr, "start %s: %s\n", program.c_str(), p.error().Message().c_str());
    std::exit(2);
  }
  return std::move(*p);
}

void Finish(platform::Subprocess& p) {
  p.stdin_pipe()->Close();
  (void)p.Wait();
}

// Peak resident set (VmHWM) in KiB, or -1 where /proc is not available.
long PeakRssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The CPU time all threads of the process have run, in nanoseconds, or -1
// where /proc does not tell it.
double CpuNs(int pid) {
  std::error_code ec;
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) {
      total += ns;
      any = true;
    }
  }
  return any ? total : -1;
}

struct Figures {
  double lockstep_us = 0;
  double pipelined_us = 0;
  double pipelined_cpu_us = -1;  // the served process's own CPU time
  double first_response_ms = 0;
  long peak_kib = -1;
};

Figures Measure(const std::string& program, std::vector<std::string> args) {
  Figures f;
  {
    auto p = Start(program, args);
    LineReader lines(p->stdout_pipe());
    const int warm = 1000, rounds = 20000;
    for (int i = 0; i < warm; ++i) {
      (void)p->stdin_pipe()->Write(kRequest);
      lines.Next();
    }
    // The median round trip: a mean over a virtual machine's wake-ups is
    // mostly its few late ones.
    std::vector<double> trips(rounds);
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      (void)p->stdin_pipe()->Write(kRequest);
      if (!lines.Next()) std::exit(3);
      trips[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    std::nth_element(trips.begin(), trips.begin() + rounds / 2, trips.end());
    f.lockstep_us = trips[rounds / 2];

    const int pipelined = 100000;
    const double cpu0 = CpuNs(p->pid());
    auto t0 = Clock::now();
    std::thread writer([&] {
      std::string batch;
      for (int i = 0; i < 100; ++i) batch += kRequest;
      for (int i = 0; i < pipelined / 100; ++i) (void)p->stdin_pipe()->Write(batch);
    });
    for (int i = 0; i < pipelined; ++i) {
      if (!lines.Next()) std::exit(3);
    }
    f.pipelined_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / pipelined;
    const double cpu1 = CpuNs(p->pid());
    if (cpu0 >= 0 && cpu1 >= 0) f.pipelined_cpu_us = (cpu1 - cpu0) / 1000 / pipelined;
    writer.join();
    f.peak_kib = PeakRssKiB(p->pid());
    Finish(*p);
  }
  const int starts = 50;
  auto t0 = Clock::now();
  for (int i = 0; i < starts; ++i) {
    auto p = Start(program, args);
    LineReader lines(p->stdout_pipe());
    (void)p->stdin_pipe()->Write(kRequest);
    if (!lines.Next()) std::exit(3);
    Finish(*p);
  }
  f.first_response_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / starts;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One measure over the rounds: the medians of each side, and the median of
// the ratios of the rounds. A round measures the floor and then the manager,
// so its ratio compares two runs under the same load; the median of those
// is not moved by the rounds the machine's other work disturbed, nor by the
// floor's occasional lucky run on a virtual machine whose wake-ups between
// processors cost more than the work itself.
struct Row {
  double manager, floor, ratio;
};
Row Summarise(const std::vector<Figures>& ms, const std::vector<Figures>& fs, double Figures::*measure) {
  std::vector<double> m, f, r;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    m.push_back(ms[i].*measure);
    f.push_back(fs[i].*measure);
    r.push_back(ms[i].*measure / fs[i].*measure);
  }
  return {Median(m), Median(f), Median(r)};
}

}  // namespace

// korvex-manager-bench [--rounds N] [MANAGER]: N rounds (default 9), each
// measuring the echo floor and then the manager, so both see the same load.
int main(int argc, char** argv) {
  platform::PrepareStdio();
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  Result<std::string> self = platform::OwnExecutablePath();
  if (!self.ok()) return 2;
  std::string dir = self->substr(0, self->find_last_of("/\\") + 1);
  std::string ext = platform::kWindows ? ".exe" : "";
  std::string manager = dir + "korvex-router-manager" + ext;
  int rounds = 9;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    } else {
      manager = args[i];
    }
  }
  std::string echo = dir + "korvex-echo-floor" + ext;

  std::vector<Figures> floors, managers;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(Measure(echo, {}));
    managers.push_back(Measure(manager, {"serve"}));
    const Figures& fr = floors.back();
    const Figures& mr = managers.back();
    std::printf("round %d: pipelined %.2fus / %.2fus = %.2f (CPU %.2fus / %.2fus), lockstep %.2fus / %.2fus\n", r + 1,
                mr.pipelined_us, fr.pipelined_us, mr.pipelined_us / fr.pipelined_us, mr.pipelined_cpu_us,
                fr.pipelined_cpu_us, mr.lockstep_us, fr.lockstep_us);
  }
  std::printf("medians of %d rounds (ratio: the median of the rounds' ratios)\n", rounds);
  std::printf("%-28s %12s %12s %8s %8s\n", "measure", "manager", "echo floor", "ratio", "target");
  auto print = [&](const char* name, double Figures::*measure, const char* unit, const char* target) {
    Row row = Summarise(managers, floors, measure);
    std::printf("%-28s %10.2f%s %10.2f%s %8.2f %8s\n", name, row.manager, unit, row.floor, unit, row.ratio, target);
  };
  print("lockstep round trip (median)", &Figures::lockstep_us, "us", "<=1.5");
  print("pipelined per request", &Figures::pipelined_us, "us", "<=1.6");
  if (managers.front().pipelined_cpu_us >= 0) {
    print("pipelined CPU per request", &Figures::pipelined_cpu_us, "us", "-");
  }
  print("start to first response", &Figures::first_response_ms, "ms", "<=1.5");
  long peak = -1, floor_peak = -1;
  for (std::size_t i = 0; i < managers.size(); ++i) {
    peak = std::max(peak, managers[i].peak_kib);
    floor_peak = std::max(floor_peak, floors[i].peak_kib);
  }
  if (peak >= 0) {
    std::printf("%-28s %9ldKiB %9ldKiB %8s %8s\n", "peak resident memory (max)", peak, floor_peak, "-", "<4096KiB");
  } else {
    std::printf("%-28s %12s\n", "peak resident memory", "n/a");
  }
  return 0;
}
