/*
 * A one-shot signal whose callbacks run once when it is raised, with subscriptions that unregister
 * their callback on reset or destruction. Copies of the signal and every subscription share one
 * State through shared_ptr, so a subscription that outlives the signal still locks a live mutex.
 * raise marks the state, takes the callback list and runs it under the mutex. on_raise after a
 * raise runs the callback at once and returns an empty subscription.
 */
#include "mcp_session/cancellation_signal.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace mcp_session {

// Issued ids start at 1; moved-from and reset subscriptions hold 0.
struct CancellationSignal::State {
  std::mutex mutex;
  bool raised = false;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancellationSignal::CancellationSignal() : state_(std::make_shared<State>()) {}

void CancellationSignal::raise() const {
  std::lock_guard lock(state_->mutex);
  if (state_->raised) return;
  state_->raised = true;
  // Called under the lock so that a subscription being reset on another thread waits until
  // its callback has returned; afterwards the callback can no longer touch what it refers to.
  auto callbacks = std::move(state_->callbacks);
  // Makes the moved-from list certainly empty, so a later reset finds nothing to erase.
  state_->callbacks.clear();
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationSignal::is_raised() const {
  std::lock_guard lock(state_->mutex);
  return state_->raised;
}

CancellationSignal::Subscription CancellationSignal::on_raise(
    std::function<void()> callback) const {
  std::lock_guard lock(state_->mutex);
  if (state_->raised) {
    callback();
    return Subscription();
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(callback));
  return Subscription(state_, id);
}

CancellationSignal::Subscription::Subscription(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationSignal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationSignal::Subscription& CancellationSignal::Subscription::operator=(
    Subscription&& other) noexcept {
  // Without this guard, a self-move would erase this subscription's own callback and then move
  // from an emptied state_.
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationSignal::Subscription::~Subscription() { reset(); }

void CancellationSignal::Subscription::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Matching by id makes this a no-op once raise has taken the list, and a subscription of a
    // raised signal holds no state_ at all.
    std::erase_if(state_->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace mcp_session
