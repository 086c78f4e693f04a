// CPU and page faults of one chat_to_image call on the real binary, against the floor: the least
// work the same call can do on this machine, measured in the same run.
//   floor_bench [calls=20] [repeats=3] [binary]   (the default binary's path is compiled in)
// For 1 MiB and 20 MiB images (one local file each): the floor reads the file into a buffer
// sized once, base64-encodes it into a buffer sized once, and POSTs the same JSON body over
// loopback with plain socket calls to the same sink, timed with getrusage(RUSAGE_THREAD). The
// binary's figures come from the children's own rusage (wait4): a child that ran `calls` warm
// calls after a first one, less a child that ran only the first one, over `calls`; the first
// call is the child that ran one call less a child that ran none. Each figure is the median of
// `repeats`; the machine may be shared, so repeat on a quiet one before trusting a ratio.
#include "child.hpp"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Cost {
  double cpu_ms = 0;
  double faults = 0;
};

double cpu_ms(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

Cost difference(const rusage& after, const rusage& before, int calls) {
  return {(cpu_ms(after) - cpu_ms(before)) / calls,
          static_cast<double>((after.ru_minflt + after.ru_majflt) -
                              (before.ru_minflt + before.ru_majflt)) /
              calls};
}

std::string call_line(int id, const std::string& file) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"chat_to_image","arguments":)"
         R"({"prompt":"what is this?","image_paths":[")" +
         file + "\"]}}}\n";
}

// Runs the binary for `calls` calls of `file` and returns its whole rusage.
const char* binary = SORVANE_BINARY;

rusage run_child(const std::string& file, int calls, const std::vector<std::string>& environment) {
  bench::Child child(binary, environment);
  child.write(bench::kHandshake);
  child.read_line();
  for (int i = 1; i <= calls; ++i) {
    child.write(call_line(i, file));
    std::string answer = child.read_line();
    if (answer.find("a picture") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %.300s\n", answer.c_str());
      std::exit(1);
    }
  }
  return child.finish();
}

// The floor: read, encode and POST with the least work, on this thread.
void floor_call(const std::string& file, int port) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0) std::abort();
  std::size_t size = static_cast<std::size_t>(info.st_size);
  char* bytes = static_cast<char*>(std::malloc(size + 1));
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);

  const std::string head =
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")";
  const std::string tail =
      R"("}},{"type":"text","text":"what is this?"}]}],"model":"glm-4v-flash",)"
      R"("response_format":{"type":"text"},"stream":false})";
  std::size_t text_size = (size + 2) / 3 * 4;
  std::size_t body_size = head.size() + text_size + tail.size();
  char* body = static_cast<char*>(std::malloc(body_size));
  std::memcpy(body, head.data(), head.size());
  auto* in = reinterpret_cast<const unsigned char*>(bytes);
  char* out = body + head.size();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  if (i < size) {
    unsigned v = in[i] << 16;
    if (i + 1 < size) v |= in[i + 1] << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
  std::free(bytes);
  std::memcpy(body + head.size() + text_size, tail.data(), tail.size());

  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  std::string request_head =
      "POST /chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer bench-key\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body_size) + "\r\n\r\n";
  if (::send(socket, request_head.data(), request_head.size(), MSG_MORE) < 0) std::abort();
  for (std::size_t sent = 0; sent < body_size;) {
    ssize_t n = ::send(socket, body + sent, body_size - sent, 0);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  char answer[4096];
  while (::read(socket, answer, sizeof answer) > 0) {
  }
  ::close(socket);
  std::free(body);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  if (argc > 3) binary = argv[3];

  httplib::Server sink;
  sink.Post("/chat/completions", [](const httplib::Request&, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
    reader([](const char*, std::size_t) { return true; });  // read and discard
    response.set_content(std::string(bench::kServiceReply), "application/json");
  });
  int port = sink.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { sink.listen_after_bind(); });

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("SORVANE_") || text.starts_with("API_KEY=")) continue;
    environment.emplace_back(text);
  }
  environment.push_back("SORVANE_BASE_URL=http://127.0.0.1:" + std::to_string(port));
  environment.push_back("API_KEY=bench-key");

  auto directory =
      std::filesystem::temp_directory_path() / ("floor_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::mt19937_64 generator(1);

  std::printf("%-7s %12s %12s %7s %14s %14s %14s %14s\n", "image", "floor ms", "warm ms", "ratio",
              "floor faults", "warm faults", "first ms", "first faults");
  for (std::size_t megabytes : {1u, 20u}) {
    std::string file = (directory / ("image" + std::to_string(megabytes) + ".png")).string();
    {
      std::string bytes(megabytes << 20, '\0');
      for (auto& byte : bytes) byte = static_cast<char>(generator());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    std::vector<double> floor_cpu, floor_faults, warm_cpu, warm_faults, first_cpu, first_faults;
    for (int repeat = 0; repeat < repeats; ++repeat) {
      floor_call(file, port);  // warm the page cache and the allocator
      rusage before{}, after{};
      ::getrusage(RUSAGE_THREAD, &before);
      for (int i = 0; i < calls; ++i) floor_call(file, port);
      ::getrusage(RUSAGE_THREAD, &after);
      Cost floor = difference(after, before, calls);
      floor_cpu.push_back(floor.cpu_ms);
      floor_faults.push_back(floor.faults);

      rusage none = run_child(file, 0, environment);
      rusage one = run_child(file, 1, environment);
      rusage many = run_child(file, 1 + calls, environment);
      Cost first = difference(one, none, 1);
      Cost warm = difference(many, one, calls);
      warm_cpu.push_back(warm.cpu_ms);
      warm_faults.push_back(warm.faults);
      first_cpu.push_back(first.cpu_ms);
      first_faults.push_back(first.faults);
    }
    std::printf("%4zu MiB %12.2f %12.2f %6.2fx %14.0f %14.0f %14.1f %14.0f\n", megabytes,
                median(floor_cpu), median(warm_cpu), median(warm_cpu) / median(floor_cpu),
                median(floor_faults), median(warm_faults), median(first_cpu), median(first_faults));
  }

  sink.stop();
  serving.join();
  std::filesystem::remove_all(directory);
}
