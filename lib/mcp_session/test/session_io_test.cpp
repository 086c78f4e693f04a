#include "session_io.hpp"

#include "test_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace mcp_session::detail {
namespace {

using testing::kTimeout;
using testing::TestClient;

// Runs the queueing coroutines on an io_context that the test drives by hand, so that "this
// task is waiting" is observable without timing: poll() returns with it still suspended.
class OutgoingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SessionIo::start(client_.take_input(), client_.take_output());
    ASSERT_TRUE(started);
    io_ = *started;
  }
  void TearDown() override {
    if (io_) io_->close();
    client_.resume_writes();
    client_.close_input();
  }

  // Queues line in a task of its own; *done becomes true once it is queued.
  void queue(std::string line, std::shared_ptr<bool> done) {
    asio::co_spawn(
        context_,
        [](std::shared_ptr<SessionIo> io, std::string bytes,
           std::shared_ptr<bool> flag) -> asio::awaitable<void> {
          *flag = co_await io->queue_response(std::move(bytes));
        }(io_, std::move(line), std::move(done)),
        asio::detached);
  }

  // Runs what is ready. The context stops whenever it runs out of work, so restart it first.
  void poll() {
    context_.restart();
    context_.poll();
  }

  asio::io_context context_;
  TestClient client_;
  std::shared_ptr<SessionIo> io_;
};

TEST_F(OutgoingQueueTest, TaskWaitsForRoomOnceTheQueueIsFull) {
  client_.stall_writes();
  auto first = std::make_shared<bool>(false);
  queue("line 0\n", first);
  poll();
  ASSERT_TRUE(*first);
  // The writer holds line 0 in its stalled write; the queue behind it has all its places.
  ASSERT_TRUE(client_.wait_write_attempts(1));
  std::vector<std::shared_ptr<bool>> queued;
  for (std::size_t i = 1; i <= kMaxQueuedResponses + 1; ++i) {
    queued.push_back(std::make_shared<bool>(false));
    queue("line " + std::to_string(i) + "\n", queued.back());
  }
  poll();
  for (std::size_t i = 0; i < kMaxQueuedResponses; ++i) EXPECT_TRUE(*queued[i]) << i;
  EXPECT_FALSE(*queued.back());

  // Each finished write makes one place: the waiting task gets it.
  client_.resume_writes();
  context_.restart();
  ASSERT_EQ(context_.run_one_for(kTimeout), 1u);
  EXPECT_TRUE(*queued.back());
  for (std::size_t i = 0; i <= kMaxQueuedResponses + 1; ++i) {
    EXPECT_EQ(client_.next_line(), "line " + std::to_string(i));
  }
}

TEST_F(OutgoingQueueTest, ClosingReleasesWaitingTasksAndDropsTheirLines) {
  client_.stall_writes();
  std::vector<std::shared_ptr<bool>> queued;
  for (std::size_t i = 0; i <= kMaxQueuedResponses + 2; ++i) {
    queued.push_back(std::make_shared<bool>(true));
    queue("x\n", queued.back());
    poll();
    if (i == 0) {
      ASSERT_TRUE(client_.wait_write_attempts(1));
    }
  }
  EXPECT_TRUE(*queued[kMaxQueuedResponses]);
  io_->close();
  context_.restart();
  context_.run_for(kTimeout);  // returns once the two waiting tasks have finished
  EXPECT_FALSE(*queued[kMaxQueuedResponses + 1]);
  EXPECT_FALSE(*queued[kMaxQueuedResponses + 2]);
}

}  // namespace
}  // namespace mcp_session::detail
