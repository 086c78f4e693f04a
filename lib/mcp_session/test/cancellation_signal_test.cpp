/*
 * Tests CancellationSignal, whose copies and moved-from objects all share one raised flag and one
 * list of callbacks. Raising through any copy runs each live callback once, and later raises run
 * nothing more. Subscribing after the raise runs the callback at once. Dropping a Subscription
 * removes its callback, even while other threads are raising.
 */
#include "mcp_session/cancellation_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mcp_session {
namespace {

TEST(CancellationSignalTest, RaiseRunsEverySubscribedCallbackOnce) {
  CancellationSignal signal;
  // The const copy is a second handle to the same state, so a subscription made through it is run
  // by a raise through the original, and the other way round.
  const CancellationSignal copy = signal;
  int first = 0, second = 0, removed = 0;
  auto keep_first = signal.on_raise([&] { ++first; });
  auto keep_second = copy.on_raise([&] { ++second; });
  auto dropped = signal.on_raise([&] { ++removed; });
  // Resetting the Subscription unsubscribes, so removed stays 0 after both raises.
  dropped.reset();

  copy.raise();
  // The second raise finds the signal already raised and runs nothing more, which is why each
  // count ends at 1 and not 2.
  signal.raise();

  EXPECT_TRUE(signal.is_raised());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(removed, 0);
}

TEST(CancellationSignalTest, SubscribingAfterRaiseRunsTheCallbackAtOnce) {
  CancellationSignal signal;
  signal.raise();
  int calls = 0;
  auto subscription = signal.on_raise([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(CancellationSignalTest, MovedFromSignalStillSharesTheState) {
  CancellationSignal signal;
  CancellationSignal moved = std::move(signal);
  moved.raise();
  // The moved-from signal still reports the raise done through the moved-to one, because moving
  // shares the state just as copying does.
  EXPECT_TRUE(signal.is_raised());  // NOLINT(bugprone-use-after-move): moving copies
}

TEST(CancellationSignalTest, ConcurrentRaisesRunEachCallbackOnce) {
  CancellationSignal signal;
  std::atomic<int> calls = 0;
  std::vector<CancellationSignal::Subscription> subscriptions;
  for (int i = 0; i < 8; ++i) subscriptions.push_back(signal.on_raise([&] { ++calls; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([signal] { signal.raise(); });
  // Unsubscribing while others raise: either the callback ran before, or it never runs.
  subscriptions.pop_back();
  for (auto& thread : threads) thread.join();
  // Eight callbacks, one unsubscribed while the four threads raise: 7 calls if pop_back won the
  // race, 8 if a raise ran it first, and never more, since each runs at most once.
  EXPECT_GE(calls.load(), 7);
  EXPECT_LE(calls.load(), 8);
}

}  // namespace
}  // namespace mcp_session
