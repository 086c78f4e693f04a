#pragma once

// Loopback servers and helpers shared by the HTTP client's tests.

#include "common/result.hpp"
#include "http/http_client.hpp"
#include "test_support/environment.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http {

using SendResult = common::Result<HttpResponse, HttpError>;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds kTestDeadline{30};

// Runs one request to completion on a context of its own.
inline SendResult perform(HttpClient& client, HttpRequest request) {
  asio::io_context context;
  std::optional<SendResult> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { result.emplace(co_await client.send(std::move(request))); },
      asio::detached);
  context.run_for(kTestDeadline);
  if (!result) return HttpError{HttpErrorKind::Send, "test deadline passed"};
  return std::move(*result);
}

inline std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

inline HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A cpp-httplib server on 127.0.0.1 and an ephemeral port, serving from its own thread.
// Routes are added before construction starts it.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound sockets already queue connections; stop() needs the loop to have begun.
    auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback server that hands each accepted connection to a coroutine, for exchanges that a
// well-behaved HTTP server will not produce (raw heads, bodies cut short, silence).
class RawServer {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket&)>;

  explicit RawServer(Session session)
      : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        session_(std::move(session)) {
    asio::co_spawn(context_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer() { stop(); }

  // Ends serving; connections still open are dropped with the context.
  void stop() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

 private:
  static asio::awaitable<void> accept_loop(RawServer* self) {
    for (;;) {
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(self->context_, serve(self, std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(RawServer* self, tcp::socket socket) {
    try {
      co_await self->session_(socket);
    } catch (const std::exception&) {
      // The peer went away; the test looks at what the session recorded.
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  Session session_;
  std::thread thread_;
};

// Reads one request head and its Content-Length body; returns the raw bytes.
inline asio::awaitable<std::string> read_request(tcp::socket& socket) {
  std::string data;
  auto buffer = asio::dynamic_buffer(data);
  std::size_t head =
      co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
  std::size_t length = 0;
  std::string_view head_text(data.data(), head);
  if (auto at = head_text.find("Content-Length: "); at != std::string_view::npos) {
    length = std::stoul(std::string(head_text.substr(at + 16)));
  }
  if (data.size() < head + length) {
    co_await asio::async_read(socket, buffer, asio::transfer_exactly(head + length - data.size()),
                              asio::use_awaitable);
  }
  co_return data;
}

// The request line and header lines of a raw request, without the Host line's port check.
inline std::vector<std::string> head_lines(std::string_view raw) {
  std::vector<std::string> lines;
  raw = raw.substr(0, raw.find("\r\n\r\n"));
  while (!raw.empty()) {
    auto end = raw.find("\r\n");
    lines.emplace_back(raw.substr(0, end));
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
  }
  return lines;
}

// Clears the proxy variables for a test and puts the process's values back afterwards, so
// that loopback requests go straight to their servers whatever the machine's settings.
class ProxyFreeEnvironment : public test_support::ScopedEnvironment {
 public:
  ProxyFreeEnvironment() {
    for (const char* name : kNames) unset(name);
  }

 private:
  static constexpr const char* kNames[] = {"ALL_PROXY",  "all_proxy",   "HTTP_PROXY",
                                           "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};
};

class LoopbackTest : public ::testing::Test {
 protected:
  ProxyFreeEnvironment environment_;
};

}  // namespace http
