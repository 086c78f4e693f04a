// Bursts of concurrent calls with real image files on the real binary, against a service that
// answers after 500 ms: the wall time of each burst, ping round trips while the calls run, and
// resident memory once idle again.
//   burst_bench [calls=32] [megabytes=1] [bursts=3] [binary]   (the default binary is compiled in)
// Each call reads its own image file (a PNG signature, then random bytes). While a burst runs a
// ping is sent every 2 ms and timed to its answer. The machine may be shared: repeat the run and
// take medians before trusting a figure.
#include "child.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kLastId = 999999999;  // the id of the ping that ends the run

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 32;
  std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  int bursts = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* binary = argc > 4 ? argv[4] : SORVANE_BINARY;

  httplib::Server service;
  service.new_task_queue = [calls] { return new httplib::ThreadPool(calls + 8); };
  service.Post("/chat/completions", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    response.set_content(std::string(bench::kServiceReply), "application/json");
  });
  int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  ::setenv("SORVANE_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("API_KEY", "bench-key", 1);

  auto directory =
      std::filesystem::temp_directory_path() / ("burst_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::mt19937_64 generator(3);
  std::vector<std::string> files;
  for (int i = 0; i < calls; ++i) {
    files.push_back((directory / ("image" + std::to_string(i) + ".png")).string());
    std::string bytes(megabytes << 20, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
    std::ofstream(files.back(), std::ios::binary) << bytes;
  }

  bench::Child child(binary);
  child.write(bench::kHandshake);
  child.read_line();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_start = rss_kib(child.pid());

  std::mutex mutex;
  std::condition_variable arrived;
  std::map<long, Clock::time_point> answers;
  std::thread reader([&] {
    for (;;) {
      std::string line = child.read_line();
      auto at = line.find("\"id\":");
      long id = std::strtol(line.c_str() + at + 5, nullptr, 10);
      std::lock_guard lock(mutex);
      answers[id] = Clock::now();
      arrived.notify_all();
      if (id == kLastId) return;
    }
  });

  long next_id = 1;
  for (int burst = 0; burst < bursts; ++burst) {
    std::vector<long> call_ids;
    std::string lines;
    for (int i = 0; i < calls; ++i) {
      call_ids.push_back(next_id);
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
               R"(,"method":"tools/call","params":{"name":"chat_to_image","arguments":)"
               R"({"prompt":"what is this?","image_paths":[")" +
               files[static_cast<std::size_t>(i)] + "\"]}}}\n";
    }
    auto started = Clock::now();
    child.write(lines);
    std::vector<double> pings;
    for (;;) {
      long id = next_id++;
      auto sent = Clock::now();
      child.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"ping"})"
                  "\n");
      std::unique_lock lock(mutex);
      arrived.wait(lock, [&] { return answers.contains(id); });
      pings.push_back(std::chrono::duration<double, std::milli>(answers[id] - sent).count());
      bool done = std::all_of(call_ids.begin(), call_ids.end(),
                              [&](long call) { return answers.contains(call); });
      lock.unlock();
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Clock::time_point last = started;
    {
      std::lock_guard lock(mutex);
      for (long call : call_ids) last = std::max(last, answers[call]);
    }
    std::printf(
        "burst %d: %d calls of %zu MiB answered in %.0f ms; %zu pings: p50 %.2f ms, "
        "p99 %.2f ms, max %.2f ms\n",
        burst, calls, megabytes, std::chrono::duration<double, std::milli>(last - started).count(),
        pings.size(), percentile(pings, 0.5), percentile(pings, 0.99), percentile(pings, 1.0));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle_end = rss_kib(child.pid());
  std::printf(
      "resident memory once idle: %.1f MiB at start, %.1f MiB after %d bursts (+%.1f MiB)\n",
      idle_start / 1024.0, idle_end / 1024.0, bursts, (idle_end - idle_start) / 1024.0);

  child.write(R"({"jsonrpc":"2.0","id":999999999,"method":"ping"})"
              "\n");
  reader.join();
  service.stop();
  serving.join();
  std::filesystem::remove_all(directory);
}
