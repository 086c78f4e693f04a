/*
 * Checks the HTTP client's transfer engine against loopback servers that control when they answer.
 * One test needs hundreds of transfers in flight at once on a two-thread pool. Two tests cancel a
 * pending transfer, by a cancellation signal or by losing an awaitable race, and expect its
 * connection to close. Two death tests end the process while a transfer is still pending. Each
 * server fixture shares state with its test through promises and counters.
 */
#include "http/http_client.hpp"
#include "test_support.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace http {
namespace {

// A server that answers nothing until it holds `count` requests at once.
class HttpConcurrencyTest : public LoopbackTest {
 protected:
  // The server answers none of these until all of them have arrived, so a client that kept fewer
  // than 200 transfers open at once would get no reply and the test would run into its deadline.
  static constexpr int kTransfers = 200;

  // The timer lives on the server's context: it must go after the server stops serving and
  // before the context itself goes.
  ~HttpConcurrencyTest() override {
    server_.stop();
    all_arrived_.reset();
  }

  int arrived_ = 0;  // touched only on the server's thread
  // Its expiry never comes, so waiters are released only by cancel(). It is created on the first
  // request, using that socket's executor.
  std::optional<asio::steady_timer> all_arrived_;
  RawServer server_{[this](tcp::socket& socket) -> asio::awaitable<void> {
    if (!all_arrived_)
      all_arrived_.emplace(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await read_request(socket);
    // The 200th request cancels the timer and wakes the 199 waiting handlers. as_tuple on the wait
    // turns the resulting operation_aborted into a value rather than an exception, so each waiter
    // goes on to write its reply.
    if (++arrived_ == kTransfers) {
      all_arrived_->cancel();
    } else {
      co_await all_arrived_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
        asio::use_awaitable);
  }};
};

TEST_F(HttpConcurrencyTest, HundredsOfTransfersAreInFlightOnTwoThreads) {
  auto client = make_client();
  asio::thread_pool pool(2);
  // Both pool threads update these counters, which is why they are atomic.
  std::atomic<int> succeeded{0}, finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto response = co_await client->send(get(server_.url("/many")));
          if (response && response->body == "ok") ++succeeded;
          // Only one increment can reach kTransfers, so set_value runs exactly once.
          if (++finished == kTransfers) all_done.set_value();
        },
        asio::detached);
  }

  ASSERT_EQ(all_done.get_future().wait_for(kTestDeadline), std::future_status::ready);
  EXPECT_EQ(succeeded.load(), kTransfers);
  pool.join();
}

// The server holds each request unanswered and reports when its client hangs up.
class HttpCancellationTest : public LoopbackTest {
 protected:
  std::promise<void> request_seen_;
  std::promise<void> connection_closed_;
  RawServer server_{[this](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_request(socket);
    request_seen_.set_value();
    // The client never sends more after its request, so this read completes only with an error,
    // when the client closes the connection.
    char byte;
    auto [error, count] = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    if (error) connection_closed_.set_value();
  }};
};

TEST_F(HttpCancellationTest, SignalRemovesTheTransferAndClosesItsConnection) {
  auto client = make_client();
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::optional<SendResult> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await client->send(get(server_.url("/"))));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // run_for caps the context at the deadline, so the join below returns even if the transfer never
  // ends.
  std::thread runner([&] { context.run_for(kTestDeadline); });

  ASSERT_EQ(request_seen_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  // The signal is emitted from the context's own thread, where the send coroutine runs, rather
  // than from the test thread.
  asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(connection_closed_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  runner.join();
  ASSERT_TRUE(result.has_value());
  // The send must still complete, as a failed result of kind Send, rather than be dropped.
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, HttpErrorKind::Send);
}

TEST_F(HttpCancellationTest, LosingAnAwaitableRaceCancelsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  auto client = make_client();
  asio::io_context context;
  // With a maximum expiry this wait ends only through cancel(). as_tuple lets it end normally, so
  // this branch wins the race.
  asio::steady_timer other_branch(context, asio::steady_timer::time_point::max());
  std::optional<std::size_t> winner;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto other = [&]() -> asio::awaitable<void> {
          co_await other_branch.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        };
        auto outcome = co_await (client->send(get(server_.url("/"))) || other());
        // index 1 is the other() branch.
        winner = outcome.index();
      },
      [](std::exception_ptr) {});
  std::thread runner([&] { context.run_for(kTestDeadline); });

  ASSERT_EQ(request_seen_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  // The other branch wins; || then cancels the transfer.
  asio::post(context, [&] { other_branch.cancel(); });
  EXPECT_EQ(connection_closed_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  runner.join();
  EXPECT_EQ(winner, 1u);
}

// Transfers still in flight when the process ends must neither crash nor hang it.
class HttpExitTest : public LoopbackTest {
 protected:
  // Starts a request that the server reads and never answers; returns once it is in flight.
  static void start_unanswered_request(asio::thread_pool& pool) {
    // These are static so that the listener and the accepted socket stay open until process exit.
    // Port 0 takes any free port.
    static asio::io_context server_context;
    static tcp::acceptor listener(server_context,
                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = make_client();
    std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
    asio::co_spawn(
        pool, [client, url]() -> asio::awaitable<void> { (void)co_await client->send(get(url)); },
        asio::detached);
    static tcp::socket accepted = listener.accept();
    std::string request;
    // Blocks until the request headers arrive, so the transfer is known to be in flight.
    asio::read_until(accepted, asio::dynamic_buffer(request), "\r\n\r\n");
  }
};

TEST_F(HttpExitTest, ExitWithATransferPendingOnALiveContext) {
  // The threadsafe style runs the death test in a freshly started child process, which suits a
  // test that creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Never destroyed: its transfer is still pending when static destruction begins.
        auto* pool = new asio::thread_pool(1);
        start_unanswered_request(*pool);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpExitTest, ExitAfterTheContextWithAPendingTransferIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          asio::thread_pool pool(1);
          start_unanswered_request(pool);
          pool.stop();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace http
