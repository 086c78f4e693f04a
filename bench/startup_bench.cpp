// Time from spawning sorvane to its initialize answer, and its resident memory once idle.
//   startup_bench [runs]   (the binary's path is compiled in)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n";
constexpr char kInitialized[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";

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

Run run_once() {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(SORVANE_BINARY), nullptr};

  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (::posix_spawn(&pid, SORVANE_BINARY, &actions, nullptr, argv, environ) != 0) std::abort();
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], kInitialize, sizeof kInitialize - 1) < 0) std::abort();
  char buffer[4096];
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) std::abort();
    answer.append(buffer, static_cast<size_t>(n));
  }
  double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  if (::write(in[1], kInitialized, sizeof kInitialized - 1) < 0) std::abort();
  const char ping[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  if (::write(in[1], ping, sizeof ping - 1) < 0) std::abort();
  answer.clear();
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) std::abort();
    answer.append(buffer, static_cast<size_t>(n));
  }
  long idle = resident_kib(pid);
  ::close(in[1]);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  return {elapsed, idle};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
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
  std::printf("spawn to initialize answer over %d runs: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              runs, times[times.size() / 2], times[times.size() * 9 / 10], times.back());
  std::printf("idle resident memory after the handshake: median %.1f MiB, max %.1f MiB\n",
              static_cast<double>(idle[idle.size() / 2]) / 1024.0, static_cast<double>(idle.back()) / 1024.0);
}
