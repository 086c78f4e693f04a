#pragma once

// A loopback stand-in for the chat-completions service and for image hosts, plus helpers to
// run coroutines to completion in tests.

#include "test_support/environment.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace sorvane::testing {

// Runs one coroutine on a small pool and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::thread_pool pool(2);
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(pool, std::move(task), [&promise](std::exception_ptr error, T value) {
    if (error)
      promise.set_exception(error);
    else
      promise.set_value(std::move(value));
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in 30 s";
    std::abort();
  }
  return future.get();
}

// Sets an environment variable for the child processes started while the object lives, then
// restores it. The test process's own environment is never changed: setenv is not safe while
// other threads (test servers, the runtime) may read the environment.
class ChildEnv {
 public:
  ChildEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    std::lock_guard lock(mutex());
    auto& overrides = current();
    if (auto found = overrides.find(name_); found != overrides.end()) old_ = found->second;
    overrides[name_] = std::move(value);
  }
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;
  ~ChildEnv() {
    std::lock_guard lock(mutex());
    if (old_)
      current()[name_] = std::move(*old_);
    else
      current().erase(name_);
  }

  // The test process's environment with every override applied, as "NAME=value" texts.
  static std::vector<std::string> environment() {
    std::lock_guard lock(mutex());
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (current().contains(std::string(text.substr(0, text.find('='))))) continue;
      entries.emplace_back(text);
    }
    for (const auto& [name, value] : current()) {
      if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
  }

 private:
  // Variable name to value; nullopt: removed from the child's environment.
  using Overrides = std::map<std::string, std::optional<std::string>>;
  static Overrides& current() {
    static Overrides overrides;
    return overrides;
  }
  static std::mutex& mutex() {
    static std::mutex lock;
    return lock;
  }

  std::string name_;
  std::optional<std::optional<std::string>> old_;
};

// A chat-completions service at http://127.0.0.1:<port>/api/paas/v4 that records what it
// receives and answers with a configurable status and body. It also serves images under
// /images/<name> and counts the requests for each.
class FakeService {
 public:
  FakeService() {
    server_.Post("/api/paas/v4/chat/completions",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   std::unique_lock lock(mutex_);
                   posts_.push_back(request);
                   posted_.notify_all();
                   released_.wait(lock, [this] { return !holding_; });
                   response.status = reply_status_;
                   response.set_content(reply_body_, "application/json");
                 });
    server_.Get(R"(/images/(.+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard lock(mutex_);
                  std::string name = request.matches[1];
                  ++image_requests_[name];
                  auto image = images_.find(name);
                  if (image == images_.end()) {
                    response.status = 404;
                    response.set_content("<html>not here</html>", "text/html");
                    return;
                  }
                  response.set_content(image->second, image_types_[name]);
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens once bound, so clients can connect before the accept loop runs.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_ended_ = true;
    });
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    release();
    // stop() before the accept loop has started is lost, and join() would wait for ever.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/paas/v4";
  }
  std::string image_url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/images/" + name;
  }

  void reply_with(int status, std::string body) {
    std::lock_guard lock(mutex_);
    reply_status_ = status;
    reply_body_ = std::move(body);
  }
  // Replies with one assistant choice carrying `content` (a JSON value as text).
  void reply_with_content(const std::string& content_json) {
    reply_with(
        200,
        R"({"id":"r1","created":1,"model":"glm-4v-flash","choices":[{"index":0,"message":{"role":"assistant","content":)" +
            content_json + R"(},"finish_reason":"stop"}]})");
  }
  // Keeps every chat-completions request waiting for its answer until release().
  void hold_replies() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    released_.notify_all();
  }
  // Waits until `count` chat-completions requests have arrived.
  bool wait_for_posts(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return posts_.size() >= count; });
  }
  void add_image(const std::string& name, std::string bytes,
                 std::string content_type = "image/png") {
    std::lock_guard lock(mutex_);
    image_types_[name] = std::move(content_type);
    images_[name] = std::move(bytes);
  }

  std::vector<httplib::Request> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  int image_requests(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = image_requests_.find(name);
    return it == image_requests_.end() ? 0 : it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable released_;
  bool holding_ = false;
  int reply_status_ = 200;
  std::string reply_body_;
  std::vector<httplib::Request> posts_;
  std::map<std::string, std::string> images_;
  std::map<std::string, std::string> image_types_;
  std::map<std::string, int> image_requests_;
};

// A loopback HTTP or HTTPS server that records every request and answers all of them, whatever
// their method or path, with one handler.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler)
      : LoopbackServer(std::make_unique<httplib::Server>(), "http", std::move(handler)) {}
  LoopbackServer(const std::string& certificate, const std::string& key, Handler handler)
      : LoopbackServer(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str()),
                       "https", std::move(handler)) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    while (!server_->is_running() && !listen_ended_) std::this_thread::yield();  // as ~FakeService
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // `path` on this server, named by `host` (127.0.0.1 or localhost reach the same socket).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme, Handler handler)
      : server_(std::move(server)), scheme_(std::move(scheme)), handler_(std::move(handler)) {
    EXPECT_TRUE(server_->is_valid()) << "the certificate or key did not load";
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      handler_(request, response);
    };
    server_->Get(".*", record);
    server_->Post(".*", record);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      listen_ended_ = true;
    });
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  Handler handler_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  mutable std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

// A chat-completions service on raw sockets that waits a while before each answer, so that many
// exchanges are in flight at once. asio's reactor takes thousands of connections, where
// cpp-httplib's select() would write past FD_SETSIZE and its backlog of five would drop them.
class SlowService {
 public:
  SlowService(std::chrono::milliseconds delay, std::string reply_body)
      : acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        delay_(delay),
        reply_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  SlowService(const SlowService&) = delete;
  SlowService& operator=(const SlowService&) = delete;
  ~SlowService() {
    context_.stop();
    thread_.join();
  }

  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/paas/v4";
  }
  // Requests answered so far, and the most that waited for their answers at one time.
  int answered() const { return answered_.load(); }
  int most_waiting() const { return most_waiting_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      std::string data;
      auto buffer = asio::dynamic_buffer(data);
      std::size_t head =
          co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
      std::size_t length = 0;
      if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::stoul(data.substr(at + 16));
      }
      if (data.size() < head + length) {
        co_await asio::async_read(socket, buffer,
                                  asio::transfer_exactly(head + length - data.size()),
                                  asio::use_awaitable);
      }
      int now = ++waiting_;
      most_waiting_.store(std::max(most_waiting_.load(), now));
      asio::steady_timer timer(context_, delay_);
      co_await timer.async_wait(asio::use_awaitable);
      --waiting_;
      co_await asio::async_write(socket, asio::buffer(reply_), asio::use_awaitable);
      ++answered_;
    } catch (const std::exception&) {
      // The client went away; it sees no answer.
    }
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds delay_;
  std::string reply_;
  std::thread thread_;
  int waiting_ = 0;  // touched only on the one context thread
  std::atomic<int> answered_{0};
  std::atomic<int> most_waiting_{0};
};

}  // namespace sorvane::testing
