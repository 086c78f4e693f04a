// Memory and throughput of one large POST through HttpClient, against `curl --data-binary @file`
// posting the same bytes to the same loopback server that discards them. curl is told not to send
// "Expect: 100-continue", which the server never answers and which would cost curl a second.
//   http_post_bench [megabytes=100] [runs=3]
// Peak RSS growth is measured from before the body exists, so 1.0x is the body itself; the
// client should add little beyond it, since it streams the caller's pieces without copying.
#include "http/http_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The body is split into this many separate strings, each handed to the request on its own.
constexpr std::size_t kPieces = 4;

// ru_maxrss is the process's peak resident size in KiB on Linux and never falls, so the difference
// of two readings is the growth of the peak between them.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Serves `connections` connections one after another: reads one request, discards its body
// through a fixed buffer, answers 204 and closes.
class DiscardServer {
 public:
  // Binding port 0 lets the system pick a free loopback port, which url() reports. The members are
  // declared context_, acceptor_, thread_, so the thread starts only after the acceptor is bound.
  explicit DiscardServer(int connections)
      : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, connections] { serve(connections); }) {}
  DiscardServer(const DiscardServer&) = delete;
  DiscardServer& operator=(const DiscardServer&) = delete;
  // Blocks until serve() has handled `connections` connections or an accept has failed, so the
  // count passed in must match the number of POSTs that will be made; main passes runs for the
  // client plus runs for curl when curl exists.
  ~DiscardServer() { thread_.join(); }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/discard";
  }

 private:
  void serve(int connections) {
    std::vector<char> buffer(1 << 20);
    for (int i = 0; i < connections; ++i) {
      asio::error_code error;
      tcp::socket socket = acceptor_.accept(error);
      if (error) return;
      std::string head;
      // read_until may read past the blank line into the body. head_size is the length up to and
      // including "\r\n\r\n", so head.size() - head_size is the body already consumed. For
      // example, 4096 bytes read with a 150-byte head leaves 3946 body bytes.
      std::size_t head_size =
          asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", error);
      // A failed head read gets no answer; the socket closes when it goes out of scope.
      if (error) continue;
      std::size_t length = 0;
      // The match is case-sensitive; without the header the length stays 0 and no body is read.
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoull(head.substr(at + 16));
      }
      std::size_t left = length - (head.size() - head_size);
      // Reads through the fixed 1 MiB buffer, so server memory does not grow with the body. A read
      // error ends the loop early, and the 204 is still attempted.
      while (left > 0 && !error) {
        left -= socket.read_some(asio::buffer(buffer.data(), std::min(left, buffer.size())), error);
      }
      asio::write(
          socket,
          asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")),
          error);
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

double post_with_client(const std::string& url, const std::vector<std::string>& pieces) {
  // Each call builds its own client and io_context; -1 is the failure value that main checks.
  auto client = http::HttpClient::create();
  if (!client) return -1;
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/octet-stream"}};
  for (const std::string& piece : pieces) request.body.emplace_back(piece);

  asio::io_context context;
  // Stays empty if the coroutine never assigns it, and value_or(false) then reports failure.
  std::optional<bool> ok;
  auto started = Clock::now();
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto response = co_await (*client)->send(std::move(request));
        ok = response && response->status == 204;
      },
      asio::detached);
  // Returns once the detached coroutine has finished, so the time covers the whole request and
  // response.
  context.run();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return ok.value_or(false) ? seconds : -1;
}

double post_with_curl(const std::string& url, const std::string& file) {
  // --fail turns an HTTP error status into a nonzero exit. The timing includes starting the shell
  // and curl, not only the transfer.
  std::string command =
      "curl -sS -o /dev/null --fail -H 'Content-Type: application/octet-stream' -H 'Expect:' "
      "--data-binary @" +
      file + " " + url;
  auto started = Clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return status == 0 ? seconds : -1;
}

// Takes a copy and returns the middle element; with an even count it is the upper of the two
// middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Body size in bytes: megabytes MiB.
  std::size_t total = megabytes << 20;
  // Whether curl runs decides how many connections the server waits for.
  bool have_curl = std::system("curl --version > /dev/null 2>&1") == 0;
  DiscardServer server(runs * (have_curl ? 2 : 1));

  // Engine, TLS library and thread first, so that their one-off memory is not charged to the body.
  if (!http::HttpClient::create()) return 1;
  // The baseline is taken after the warm-up client and before the pieces exist, so the pieces
  // themselves count toward the growth.
  long before_kib = peak_rss_kib();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kPieces; ++i) {
    // total is a multiple of 2^20 and so of 4, which leaves the remainder term at 0 here. Each
    // piece is filled with its own letter, 'a' to 'd'.
    pieces.emplace_back(total / kPieces + (i == 0 ? total % kPieces : 0),
                        static_cast<char>('a' + i));
  }

  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    double seconds = post_with_client(server.url(), pieces);
    if (seconds < 0) {
      std::fprintf(stderr, "HttpClient POST failed\n");
      return 1;
    }
    ours.push_back(seconds);
  }
  long after_kib = peak_rss_kib();
  // Converts KiB to bytes over body bytes. For example, a 100 MiB body with a 110 MiB peak rise
  // gives 1.1.
  double growth = static_cast<double>(after_kib - before_kib) * 1024.0 / static_cast<double>(total);

  std::printf("body: %zu MiB in %zu pieces, %d runs\n", megabytes, kPieces, runs);
  std::printf("HttpClient: median %.3f s, %.0f MiB/s; peak RSS growth %.1f MiB = %.3f x body\n",
              median(ours), static_cast<double>(megabytes) / median(ours),
              static_cast<double>(after_kib - before_kib) / 1024.0, growth);

  if (!have_curl) {
    std::printf("curl: not installed, no comparison\n");
    return 0;
  }
  char path[] = "/tmp/http_post_bench_XXXXXX";
  // mkstemp creates the file and replaces the XXXXXX; the descriptor is closed and the file
  // reopened as a stream.
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream file(path, std::ios::binary);
    // Written from the same pieces in order, so curl posts byte for byte the same body.
    for (const std::string& piece : pieces)
      file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    double seconds = post_with_curl(server.url(), path);
    if (seconds < 0) {
      std::fprintf(stderr, "curl POST failed\n");
      std::remove(path);
      return 1;
    }
    theirs.push_back(seconds);
  }
  std::remove(path);
  std::printf("curl --data-binary @file: median %.3f s, %.0f MiB/s\n", median(theirs),
              static_cast<double>(megabytes) / median(theirs));
  // Below 1 means HttpClient took less time than curl.
  std::printf("HttpClient time / curl time: %.2f\n", median(ours) / median(theirs));
  return 0;
}
