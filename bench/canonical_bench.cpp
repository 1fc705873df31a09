// Measures the strict read plus canonical write of a large model
// configuration-like document: time per document and the peak of live heap
// bytes during one conversion, against Node with the npm canonicalize
// package on the same document in the same run (skipped when Node is
// absent).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "agent/modelconfig/canonical.h"
#include "platform/environment.h"
#include "platform/stdio.h"

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace {

// Live and peak bytes handed out by operator new, so that the peak of one
// conversion is measured exactly, without the noise of the allocator.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void Count(std::size_t n) {
  std::size_t now = live_bytes.fetch_add(n) + n;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block carries its size in front, so that delete can count it.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  Count(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - 16;
  live_bytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace korvex;
using Clock = std::chrono::steady_clock;

// A deterministic document shaped like a large model configuration: 2,000
// members under "models", each an object of names, settings and 40 numbers
// (80,000 in all) in the forms such documents hold (integers, decimals,
// exponents), about 1.9 MB, within the reader's limits.
constexpr int kDescriptionWords = 20;

std::string Document() {
  std::string d = "{\"version\":1,\"models\":{";
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int m = 0; m < 2000; ++m) {
    if (m > 0) d += ',';
    char name[64];
    std::snprintf(name, sizeof name, "\"provider-%02d/model-%04d\u00e9\"", m % 37, m);
    d += name;
    d += ":{\"display_name\":\"Model \\u00e9 number ";
    d += std::to_string(m);
    d += "\",\"description\":\"";
    for (int i = 0; i < kDescriptionWords; ++i) d += i % 9 == 8 ? "tr\u00e8s \\\"fast\\\"\\n" : "general purpose ";
    d += "\",\"enabled\":";
    d += m % 3 == 0 ? "false" : "true";
    d += ",\"options\":{\"reasoning\":null,\"temperature\":0.7,\"zeta\":\"z\",\"Alpha\":\"a\"},\"limits\":[";
    for (int i = 0; i < 38; ++i) {
      if (i > 0) d += ',';
      std::uint64_t r = next();
      char num[64];
      // Token counts, prices, rates and full-precision values.
      switch (r % 4) {
        case 0: std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(r % 2000000)); break;
        case 1: std::snprintf(num, sizeof num, "0.%06llu", static_cast<unsigned long long>(r % 1000000)); break;
        case 2: std::snprintf(num, sizeof num, "%.3fe-%d", static_cast<double>(r % 10000) / 1000.0, static_cast<int>(r % 9)); break;
        default: std::snprintf(num, sizeof num, "%.17g", static_cast<double>(r % 1000000007) / 997.0); break;
      }
      d += num;
    }
    d += "],\"context_window\":200000}";
  }
  d += "}}";
  return d;
}

// Whether a Node with the canonicalize package is at hand; installs the
// package into the build tree from the npm registry when it is missing.
bool NodeReady(const std::string& node_dir) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    std::printf("node: not found, the Node reference is skipped\n");
    return false;
  }
  std::ifstream installed(node_dir + "/node_modules/canonicalize/package.json");
  if (installed) return true;
  std::printf("installing canonicalize into %s\n", node_dir.c_str());
  std::string cmd = "npm install --prefix \"" + node_dir +
                    "\" --no-audit --no-fund --silent canonicalize@2 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("npm install canonicalize failed, the Node reference is skipped\n");
    return false;
  }
  return true;
}

const char kNodeScript[] = R"(
const loaded = require(process.argv[2]);
const canonicalize = loaded.default || loaded;
const fs = require('fs');
const text = fs.readFileSync(process.argv[3], 'utf8');
const iterations = Number(process.argv[4]);
let out = '';
for (let i = 0; i < 3; i++) out = canonicalize(JSON.parse(text));
const t0 = process.hrtime.bigint();
for (let i = 0; i < iterations; i++) out = canonicalize(JSON.parse(text));
const ns = Number(process.hrtime.bigint() - t0);
fs.writeFileSync(process.argv[5], out);
console.log((ns / 1e6 / iterations).toFixed(3));
)";

// Node's milliseconds per document, or a negative value on failure.
double NodeRound(const std::string& node_dir, const std::string& doc_path, const std::string& out_path,
                 int iterations) {
  std::string cmd = "node \"" + node_dir + "/bench.js\" \"" + node_dir + "/node_modules/canonicalize\" \"" +
                    doc_path + "\" " + std::to_string(iterations) + " \"" + out_path + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[128] = {0};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (pclose(p) != 0 || !got) return -1;
  return std::atof(line);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// korvex-canonical-bench [--rounds N] [--iterations N] [--no-node]: N rounds
// (default 5), each timing the manager's conversion and then Node's on the
// same document.
int main(int argc, char** argv) {
  platform::PrepareStdio();
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  int rounds = 5, iterations = 10;
  bool with_node = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-node") with_node = false;
    if (i + 1 == args.size()) break;
    if (args[i] == "--rounds") rounds = std::max(1, std::atoi(args[++i].c_str()));
    if (args[i] == "--iterations") iterations = std::max(1, std::atoi(args[++i].c_str()));
  }
  Result<std::string> self = platform::OwnExecutablePath();
  if (!self.ok()) return 2;
  std::string dir = self->substr(0, self->find_last_of("/\\") + 1);
  std::string node_dir = dir + "../bench-node";

  const std::string doc = Document();
  std::printf("document: %zu bytes\n", doc.size());

  // One conversion first, for its output and its memory peak.
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  Result<std::string> first = modelconfig::CanonicalJsonText(doc);
  if (!first.ok()) {
    std::fprintf(stderr, "canonical: %s\n", first.error().Message().c_str());
    return 3;
  }
  const std::size_t peak = peak_bytes.load() - before;

  bool node = with_node && NodeReady(node_dir);
  const std::string doc_path = node_dir + "/document.json";
  const std::string node_out = node_dir + "/canonical-node.json";
  if (node) {
    node = WriteFile(node_dir + "/bench.js", kNodeScript) && WriteFile(doc_path, doc);
    if (!node) std::printf("cannot write into %s, the Node reference is skipped\n", node_dir.c_str());
  }

  double best = 1e300, best_node = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      Result<std::string> out = modelconfig::CanonicalJsonText(doc);
      if (!out.ok() || out->size() != first->size()) return 3;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / iterations;
    best = std::min(best, ms);
    double node_ms = -1;
    if (node) {
      node_ms = NodeRound(node_dir, doc_path, node_out, iterations);
      if (node_ms < 0) {
        std::printf("node run failed, the Node reference is skipped\n");
        node = false;
      } else {
        best_node = std::min(best_node, node_ms);
      }
    }
    std::printf("round %d: %.2fms / node %.2fms\n", r + 1, ms, node_ms);
  }
  if (node && ReadFile(node_out) != *first) {
    std::printf("warning: Node's canonical text differs from the manager's\n");
  }

  std::printf("best of %d rounds, %d documents each\n", rounds, iterations);
  std::printf("%-28s %12s %12s %8s %8s\n", "measure", "manager", "node", "ratio", "target");
  if (node) {
    std::printf("%-28s %10.2fms %10.2fms %8.2f %8s\n", "read and write per document", best, best_node,
                best_node / best, ">=5");
  } else {
    std::printf("%-28s %10.2fms %12s\n", "read and write per document", best, "n/a");
  }
  std::printf("%-28s %9zuKiB %12s %8.2f %8s\n", "peak heap of one conversion", peak / 1024, "-",
              static_cast<double>(peak) / static_cast<double>(doc.size()), "<=4");
  return 0;
}
