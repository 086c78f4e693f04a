// Time from spawning sorvane to its initialize answer, and its resident memory once idle.
//   startup_bench [runs] [binary]   (the default binary's path is compiled in)
#include "child.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each message is one JSON object closed by a newline, and one answer line is read back with
// read_line for each request.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Reads the VmRSS line of /proc/<pid>/status: strtol starts after the six characters of "VmRSS:",
// skips the padding and stops at the unit, so "VmRSS:    8192 kB" gives 8192 KiB. It returns -1
// when the file or the line is missing.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Run {
  double milliseconds;
  long idle_kib;
};

const char* binary = SORVANE_BINARY;

Run run_once() {
  auto start = std::chrono::steady_clock::now();
  bench::Child child(binary);
  child.write(kInitialize);
  child.read_line();
  // Timing stops at the initialize answer, so it covers spawning plus the first exchange only.
  double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  // The initialized notification gets no answer, so a ping follows and its answer is awaited;
  // memory is then sampled after the child has handled a request past the handshake.
  child.write(kInitialized);
  child.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
              "\n");
  child.read_line();
  return {elapsed, resident_kib(child.pid())};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (argc > 2) binary = argv[2];
  std::vector<double> times;
  std::vector<long> idle;
  run_once();  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    Run run = run_once();
    times.push_back(run.milliseconds);
    idle.push_back(run.idle_kib);
  }
  std::sort(times.begin(), times.end());
  std::sort(idle.begin(), idle.end());
  // Percentiles index the sorted samples: with 50 runs the median is element 25 and p90 is element
  // 45.
  std::printf("spawn to initialize answer over %d runs: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              runs, times[times.size() / 2], times[times.size() * 9 / 10], times.back());
  std::printf("idle resident memory after the handshake: median %.1f MiB, max %.1f MiB\n",
              static_cast<double>(idle[idle.size() / 2]) / 1024.0,
              static_cast<double>(idle.back()) / 1024.0);
}
