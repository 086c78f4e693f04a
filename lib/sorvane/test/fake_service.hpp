#pragma once

// A loopback stand-in for the chat-completions service and for image hosts, plus helpers to
// run coroutines to completion in tests.

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::testing {

// Runs one coroutine on a small pool and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::thread_pool pool(2);
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(pool, std::move(task), [&promise](std::exception_ptr error, T value) {
    if (error) promise.set_exception(error);
    else promise.set_value(std::move(value));
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in 30 s";
    std::abort();
  }
  return future.get();
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A chat-completions service at http://127.0.0.1:<port>/api/paas/v4 that records what it
// receives and answers with a configurable status and body. It also serves images under
// /images/<name> and counts the requests for each.
class FakeService {
 public:
  FakeService() {
    server_.Post("/api/paas/v4/chat/completions", [this](const httplib::Request& request,
                                                         httplib::Response& response) {
      std::unique_lock lock(mutex_);
      posts_.push_back(request);
      posted_.notify_all();
      released_.wait(lock, [this] { return !holding_; });
      response.status = reply_status_;
      response.set_content(reply_body_, "application/json");
    });
    server_.Get(R"(/images/(.+))", [this](const httplib::Request& request,
                                          httplib::Response& response) {
      std::lock_guard lock(mutex_);
      std::string name = request.matches[1];
      ++image_requests_[name];
      auto image = images_.find(name);
      if (image == images_.end()) {
        response.status = 404;
        response.set_content("<html>not here</html>", "text/html");
        return;
      }
      response.set_content(image->second, "image/png");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens once bound, so clients can connect before the accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/paas/v4"; }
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
    reply_with(200, R"({"id":"r1","created":1,"model":"glm-4v-flash","choices":[{"index":0,"message":{"role":"assistant","content":)" +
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
  void add_image(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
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
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable released_;
  bool holding_ = false;
  int reply_status_ = 200;
  std::string reply_body_;
  std::vector<httplib::Request> posts_;
  std::map<std::string, std::string> images_;
  std::map<std::string, int> image_requests_;
};

}  // namespace sorvane::testing
