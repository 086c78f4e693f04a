#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace mcp_session::detail {

// A suspended coroutine that some other thread (a stream thread, another task) will resume.
// Resuming posts the coroutine to its own executor, so the resuming thread never runs it, and
// a blocking thread never runs runtime work.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

  void resume() override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, std::move(handler_));
  }

 private:
  Handler handler_;
};

// Suspends the calling coroutine until ready() holds, the asynchronous form of a condition
// variable wait. ready() and park() run with mutex held; ready() may act on the state (take a
// message) when it returns true, and is not called again after that. When ready() does not
// hold, park() is handed the Waiter and must keep it until a change to the guarded state calls
// resume() on it; ready() is then checked again. Whoever keeps a Waiter must resume it (or drop it)
// while the coroutine's executor is still running: dropping one posts the destruction of its
// coroutine.
template <class Ready, class Park>
asio::awaitable<void> wait_until(std::mutex& mutex, Ready ready, Park park) {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ready()) co_return;
    }
    // Set when ready() held at the second look, so that it is not asked a third time.
    bool satisfied = false;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          using Handler = decltype(handler);
          std::unique_lock lock(mutex);
          if (ready()) {
            satisfied = true;
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
            return;
          }
          park(std::unique_ptr<Waiter>(new HandlerWaiter<Handler>(std::move(handler))));
        },
        asio::use_awaitable);
    if (satisfied) co_return;
  }
}

// Resumes the waiter in slot, if there is one, and empties the slot.
inline void resume(std::unique_ptr<Waiter>& slot) {
  if (!slot) return;
  std::unique_ptr<Waiter> waiter = std::move(slot);
  waiter->resume();
}

}  // namespace mcp_session::detail
