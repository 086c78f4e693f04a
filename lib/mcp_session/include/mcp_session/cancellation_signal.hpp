#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace mcp_session {

// A one-shot flag: not raised, then raised, never back. Copies share one state, so the owner
// keeps a copy and hands another to the session. Every member is safe to call from any thread.
class CancellationSignal {
 public:
  class Subscription;

  CancellationSignal();
  // Moving copies, so that a moved-from signal still works and shares the state.
  CancellationSignal(const CancellationSignal&) = default;
  CancellationSignal& operator=(const CancellationSignal&) = default;

  // Raises the flag and runs every subscribed callback, once. Raising again has no effect.
  void raise() const;
  bool is_raised() const;

  // Runs callback when the flag is raised, on the raising thread; at once, on this thread, when
  // it is raised already. The callback runs with the signal's lock held: it must be short and
  // must not use this signal. Once the subscription is gone the callback neither runs nor is
  // running.
  [[nodiscard]] Subscription on_raise(std::function<void()> callback) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Keeps a callback subscribed; destroying or resetting it unsubscribes. Move-only.
class CancellationSignal::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  void reset();

 private:
  friend class CancellationSignal;
  Subscription(std::shared_ptr<State> state, std::uint64_t id);

  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace mcp_session
