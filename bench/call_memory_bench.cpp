// Peak memory of one chat_to_image call with 20 MiB of images, on the real binary.
//   call_memory_bench [megabytes=20] [runs=3]   (the binary's path is compiled in)
// Half the bytes come from two local files, half are downloaded from a loopback image host; a
// loopback chat-completions service discards the request body and answers. A first call without
// images loads libcurl and TLS (opened on first use) and starts the transfer thread; the figure is
// then the child's peak resident memory (VmHWM) during the image call less its resident memory
// before it, over the image bytes: the base64 text in the request body alone is 1.33 x the images.
#include "child.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

struct Run {
  long first_call_kib;  // what the call without images added
  long before_kib;
  long peak_kib;
  double seconds;
};

Run run_once(const std::string& warm_up, const std::string& call) {
  bench::Child child(SORVANE_BINARY);
  child.write(std::string(bench::kHandshake) + R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                               "\n");
  child.read_line();  // initialize
  child.read_line();  // ping
  long idle = status_kib(child.pid(), "VmRSS:");
  child.write(warm_up);
  child.read_line();
  long before = status_kib(child.pid(), "VmRSS:");
  auto started = std::chrono::steady_clock::now();
  child.write(call);
  std::string answer = child.read_line();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (answer.find("a picture") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer: %.300s\n", answer.c_str());
    std::exit(1);
  }
  return {before - idle, before, status_kib(child.pid(), "VmHWM:"), seconds};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::size_t quarter = megabytes * 1024 * 1024 / 4;

  auto directory =
      std::filesystem::temp_directory_path() / ("call_memory_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::vector<std::string> files;
  for (unsigned i = 0; i < 2; ++i) {
    files.push_back((directory / ("local" + std::to_string(i) + ".png")).string());
    std::ofstream(files.back(), std::ios::binary) << random_bytes(quarter, i);
  }
  const std::string download = random_bytes(2 * quarter, 7);

  httplib::Server server;
  server.Get("/image.png", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(download, "image/png");
  });
  server.Post("/chat/completions", [](const httplib::Request&, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
    reader([](const char*, std::size_t) { return true; });  // read and discard
    response.set_content(std::string(bench::kServiceReply), "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("SORVANE_BASE_URL", base.c_str(), 1);
  ::setenv("API_KEY", "bench-key", 1);

  std::string warm_up =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chat_to_image","arguments":)"
      R"({"prompt":"hello","image_paths":[]}}})"
      "\n";
  std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"chat_to_image","arguments":)"
      R"({"prompt":"what is this?","image_paths":[")" +
      files[0] + R"(",")" + base + R"(/image.png",")" + files[1] + "\"]}}}\n";

  std::vector<double> ratios;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Run run = run_once(warm_up, call);
    double growth_mib = static_cast<double>(run.peak_kib - run.before_kib) / 1024.0;
    ratios.push_back(growth_mib / static_cast<double>(megabytes));
    times.push_back(run.seconds);
    std::printf(
        "run %d: first call +%.1f MiB; %.1f MiB before, peak %.1f MiB, growth %.1f MiB = %.2f x "
        "images, %.3f s\n",
        i, static_cast<double>(run.first_call_kib) / 1024.0,
        static_cast<double>(run.before_kib) / 1024.0, static_cast<double>(run.peak_kib) / 1024.0,
        growth_mib, ratios.back(), run.seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(times.begin(), times.end());
  std::printf(
      "%zu MiB of images (2 files, 1 download): peak growth median %.2f x images, call median %.3f "
      "s\n",
      megabytes, ratios[ratios.size() / 2], times[times.size() / 2]);

  server.stop();
  serving.join();
  std::filesystem::remove_all(directory);
}
