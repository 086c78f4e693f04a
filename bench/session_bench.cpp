// The MCP session under load, over real pipes: ping latency while slow tool calls run, and the
// time to answer a burst of concurrent tool calls.

#include "mcp_session/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every "slow" call lasts this long, so the time for a burst shows how far the calls overlap.
constexpr auto kToolDuration = 500ms;

// The only tool, "slow", answers after kToolDuration without holding a worker thread.
class SlowServer final : public mcp_session::Server {
 public:
  // Advertises a tools capability and names the library as the server.
  mcp_session::HandshakeInfo handshake_info() const override {
    mcp_session::HandshakeInfo info;
    info.protocol_version = std::string(mcp_session::kProtocolVersion);
    info.capabilities["tools"] = nlohmann::ordered_json::object();
    info.server_name = std::string(mcp_session::kLibraryName);
    info.server_version = std::string(mcp_session::kLibraryVersion);
    return info;
  }
  // Lists no tools; run_tool ignores the tool name, so any name passed in is answered the same
  // way.
  std::vector<mcp_session::ToolDefinition> tool_definitions() const override { return {}; }
  asio::awaitable<mcp_session::CallOutcome> run_tool(std::string,
                                                     std::optional<nlohmann::json>) const override {
    // The timer runs on the coroutine's own executor, and awaiting it suspends the coroutine
    // rather than sleeping on a pool thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, kToolDuration);
    co_await timer.async_wait(asio::use_awaitable);
    co_return mcp_session::ToolResult{{mcp_session::TextItem{"done"}}};
  }
};

// The session's input: the read end of the pipe the client writes into, closed when the stream is
// destroyed.
class FdInput final : public mcp_session::InputStream {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  ~FdInput() override { ::close(fd_); }
  // Retries on EINTR. Any other error returns 0, the same value as end of input.
  std::size_t read_some(std::span<char> buffer) override {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return 0;
    }
  }

 private:
  int fd_;
};

class FdOutput final : public mcp_session::OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override { ::close(fd_); }
  // Loops over partial writes until all of the data is written; EINTR is retried and any other
  // error ends the write.
  common::Result<void> write_all(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t count = ::write(fd_, data.data(), data.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return common::Error{"write failed"};
      data.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
  }

 private:
  int fd_;
};

// The client's side: writes requests into one pipe, reads answers from the other.
class Client {
 public:
  // The handshake lines are written before the session exists and wait in the pipe until it reads
  // them. The session's pipe ends go to FdInput and FdOutput, which own and close them.
  void start() {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    write_fd_ = to_server[1];
    read_fd_ = from_server[0];
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    // The promise carries the session handle from a pool thread back to this one.
    std::promise<std::optional<mcp_session::SessionHandle>> started;
    auto future = started.get_future();
    asio::co_spawn(
        pool_,
        [](int input_fd, int output_fd, std::stop_source cancel,
           std::promise<std::optional<mcp_session::SessionHandle>> out) -> asio::awaitable<void> {
          auto session = co_await mcp_session::start_session(
              std::make_unique<SlowServer>(), std::make_unique<FdInput>(input_fd),
              std::make_unique<FdOutput>(output_fd), cancel);
          if (session) {
            out.set_value(std::move(*session));
          } else {
            out.set_value(std::nullopt);
          }
        }(to_server[0], from_server[1], cancel_, std::move(started)),
        asio::detached);
    // Blocks until start_session has returned, with or without a session.
    handle_ = future.get();
    if (!handle_) throw std::runtime_error("handshake failed");
    // Consumes the initialize answer, so read_answer_id later sees only answers to pings and tool
    // calls.
    read_line();  // the initialize response
  }

  // Closing the write end first makes the session's read_some return 0, the end of its input.
  // After that the session is awaited, then the pool is stopped.
  void stop() {
    ::close(write_fd_);
    if (handle_) {
      std::promise<void> ended;
      auto future = ended.get_future();
      asio::co_spawn(
          pool_,
          [](mcp_session::SessionHandle handle, std::promise<void> out) -> asio::awaitable<void> {
            (void)co_await std::move(handle).wait_for_end();
            out.set_value();
          }(std::move(*handle_), std::move(ended)),
          asio::detached);
      // Waits until wait_for_end has returned on a pool thread.
      future.get();
    }
    pool_.stop();
    // read_fd_ is closed only after the pool has joined, so no session write can meet a pipe with
    // no reader.
    pool_.join();
    ::close(read_fd_);
  }

  void send(std::string line) {
    // Each message goes out as one line, which is how the answers come back too.
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t count = ::write(write_fd_, rest.data(), rest.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw std::runtime_error("write failed");
      rest.remove_prefix(static_cast<std::size_t>(count));
    }
  }

  // The id of the next answer.
  std::uint64_t read_answer_id() {
    // Takes the first "id": in the line; from_chars stops at the comma after the number. If no
    // digits follow, 0 is returned.
    const std::string line = read_line();
    constexpr std::string_view kIdMember = R"("id":)";
    const auto at = line.find(kIdMember);
    std::uint64_t id = 0;
    if (at == std::string::npos) throw std::runtime_error("answer without id: " + line);
    const char* begin = line.data() + at + kIdMember.size();
    std::from_chars(begin, line.data() + line.size(), id);
    return id;
  }

 private:
  // Reads in 64 KiB chunks and keeps any bytes after the newline in buffer_ for the next call. A
  // closed pipe or a read error throws.
  std::string read_line() {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[64 * 1024];
      const ssize_t count = ::read(read_fd_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) throw std::runtime_error("session output ended");
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // One worker per logical processor, as the program runs it.
  asio::thread_pool pool_{std::max(1u, std::thread::hardware_concurrency())};
  std::stop_source cancel_;
  std::optional<mcp_session::SessionHandle> handle_;
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
};

std::string slow_call(std::uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"slow","arguments":{}}})";
}

// Ping ids start above this value and tool-call ids start at 1, so the two can only collide after
// a billion calls.
constexpr std::uint64_t kFirstPingId = 1'000'000'000;

// Ping round trips while 32 tool calls are always in flight: each finished call is replaced.
void BM_PingWhileToolCallsRun(benchmark::State& state) {
  constexpr int kInFlight = 32;
  Client client;
  client.start();
  std::uint64_t next_call = 1;
  for (int i = 0; i < kInFlight; ++i) client.send(slow_call(next_call++));

  std::vector<double> micros;
  std::uint64_t ping_id = kFirstPingId;
  for (auto _ : state) {
    ++ping_id;
    const auto sent = Clock::now();
    client.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(ping_id) + R"(,"method":"ping"})");
    // Any answer other than this ping is a finished tool call, and each one is replaced at once.
    // Tool answers that arrive before the ping's answer are counted inside its round trip.
    for (;;) {
      const std::uint64_t id = client.read_answer_id();
      if (id == ping_id) break;
      client.send(slow_call(next_call++));  // a tool call finished: keep 32 running
    }
    const std::chrono::duration<double> elapsed = Clock::now() - sent;
    // With UseManualTime, only the ping round trip is timed, not the sending of replacement calls.
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  client.stop();

  std::sort(micros.begin(), micros.end());
  auto percentile = [&](double p) {
    // The rank is p times the count, clamped to the last index. For example, 1000 samples at p
    // 0.99 give index 990.
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(micros.size()));
    return micros[std::min(micros.size() - 1, rank)];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["max_us"] = micros.back();
  // Counts every call sent, including those still running when the client stopped.
  state.counters["tool_calls"] = static_cast<double>(next_call - 1);
}
// A minimum time of 3 s spans several 500 ms generations of tool calls.
BENCHMARK(BM_PingWhileToolCallsRun)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// 64 tool calls sent at once, each taking 500 ms: the time until the last answer.
void BM_SixtyFourConcurrentToolCalls(benchmark::State& state) {
  constexpr int kCalls = 64;
  Client client;
  client.start();
  std::uint64_t next_call = 1;
  double slowest = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    for (int i = 0; i < kCalls; ++i) client.send(slow_call(next_call++));
    // Answer ids are not checked; any 64 answers end the burst. All of them are read before the
    // next iteration sends, so bursts never overlap.
    for (int i = 0; i < kCalls; ++i) client.read_answer_id();
    const std::chrono::duration<double> elapsed = Clock::now() - sent;
    state.SetIterationTime(elapsed.count());
    slowest = std::max(slowest, elapsed.count());
  }
  client.stop();
  state.counters["slowest_ms"] = slowest * 1e3;
}
// A fixed count of ten bursts; the mean comes from the manual times and the worst burst from
// slowest_ms.
BENCHMARK(BM_SixtyFourConcurrentToolCalls)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
