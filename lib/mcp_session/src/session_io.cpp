#include "session_io.hpp"

#include "common/os_error.hpp"
#include "line_splitter.hpp"

#include <cassert>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace mcp_session::detail {
namespace {

// A stream that throws has failed like one that reports an error.
std::size_t read_some_safely(InputStream& input, std::span<char> buffer) noexcept {
  try {
    const std::size_t count = input.read_some(buffer);
    assert(count <= buffer.size() && "read_some reports more bytes than it was given room for");
    return count;
  } catch (...) {
    return 0;
  }
}

common::Result<void> write_all_safely(OutputStream& output, std::string_view bytes) noexcept {
  try {
    return output.write_all(bytes);
  } catch (...) {
    return common::Error{};
  }
}

}  // namespace

common::Result<std::shared_ptr<SessionIo>> SessionIo::start(std::unique_ptr<InputStream> input,
                                                            std::unique_ptr<OutputStream> output) {
  auto io = std::make_shared<SessionIo>();
  // The threads are detached, and never joined, because a blocking read_some cannot be
  // interrupted: when the session is cancelled while the client is silent, joining the reader
  // would hang the owner until the client writes or closes. Each thread co-owns everything it
  // touches (its stream and this object), and neither reaches the runtime after close(), so a
  // thread left running when the session, the runtime or the process ends touches nothing freed.
  try {
    std::thread([io, input = std::move(input)]() mutable {
      io->read_loop(*input);
      // Released before the end is reported, so the input is gone when the session sees it end.
      input.reset();
      io->end_input();
    }).detach();
  } catch (const std::system_error& error) {
    return common::Error{common::os_error_text(error.code().value())};
  }
  try {
    std::thread([io, output = std::move(output)]() mutable { io->write_loop(*output); }).detach();
  } catch (const std::system_error& error) {
    io->close();
    return common::Error{common::os_error_text(error.code().value())};
  }
  return io;
}

asio::awaitable<Inbound> SessionIo::next_inbound() {
  std::optional<Inbound> event;
  co_await wait_until(
      mutex_,
      [&] {
        if (cancelled_) {
          event.emplace(SessionCancelled{});
        } else if (!inbound_.empty()) {
          event.emplace(std::move(inbound_.front()));
          inbound_.pop_front();
          reader_wake_.notify_one();
        } else if (input_ended_ || closed_) {
          event.emplace(InputEnded{});
        }
        return event.has_value();
      },
      [&](std::unique_ptr<Waiter> waiter) {
        assert(!consumer_ && "one consumer waits at a time");
        consumer_ = std::move(waiter);
      });
  co_return std::move(*event);
}

void SessionIo::cancel() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  cancelled_ = true;
  resume(consumer_);
}

asio::awaitable<bool> SessionIo::queue_response(std::string line) {
  bool parked = false;
  bool queued = false;
  co_await wait_until(
      mutex_,
      [&] {
        if (closed_ || queued) return true;
        if (parked) return false;
        // Tasks already waiting go first: a newcomer does not take the place freed for them.
        if (!blocked_.empty() || outgoing_.size() >= kMaxQueuedResponses) return false;
        outgoing_.push_back(OutgoingLine{std::move(line)});
        queued = true;
        writer_wake_.notify_one();
        return true;
      },
      [&](std::unique_ptr<Waiter> waiter) {
        parked = true;
        blocked_.push_back(BlockedResponse{std::move(line), &queued, std::move(waiter)});
      });
  co_return queued;
}

asio::awaitable<std::optional<common::Result<void>>> SessionIo::write_and_wait(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      reported_write_.reset();
      outgoing_.push_back(OutgoingLine{std::move(line), true});
      writer_wake_.notify_one();
    }
  }
  std::optional<common::Result<void>> outcome;
  co_await wait_until(
      mutex_,
      [&] {
        if (cancelled_ || closed_) return true;
        if (!reported_write_) return false;
        outcome = std::move(reported_write_);
        reported_write_.reset();
        return true;
      },
      [&](std::unique_ptr<Waiter> waiter) {
        assert(!consumer_ && "one consumer waits at a time");
        consumer_ = std::move(waiter);
      });
  // Cancellation wins over a write that finished at the same time.
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || closed_) co_return std::nullopt;
  }
  co_return outcome;
}

void SessionIo::close() {
  std::deque<BlockedResponse> blocked;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    inbound_.clear();
    outgoing_.clear();
    blocked = std::move(blocked_);
    blocked_.clear();
    resume(consumer_);
    for (BlockedResponse& response : blocked) resume(response.waiter);
  }
  reader_wake_.notify_all();
  writer_wake_.notify_all();
}

void SessionIo::read_loop(InputStream& input) {
  LineSplitter splitter;
  std::vector<char> chunk(kReadChunkSize);
  // True to go on reading: the line was delivered or dropped.
  auto handle_line = [this](std::string_view line) {
    DecodedLine decoded = decode_line(line);
    if (auto* message = std::get_if<Message>(&decoded)) return deliver(std::move(*message));
    return std::holds_alternative<Dropped>(decoded);
  };
  for (;;) {
    while (auto line = splitter.next_line()) {
      if (!handle_line(*line)) return;
    }
    const std::size_t count = read_some_safely(input, chunk);
    if (count == 0) break;
    splitter.append(std::string_view(chunk.data(), count));
  }
  if (auto line = splitter.take_last_line()) handle_line(*line);
}

bool SessionIo::deliver(Message message) {
  std::unique_lock lock(mutex_);
  reader_wake_.wait(lock, [this] { return closed_ || inbound_.size() < kMaxReadAheadMessages; });
  if (closed_) return false;
  inbound_.push_back(std::move(message));
  resume(consumer_);
  return true;
}

void SessionIo::end_input() {
  std::lock_guard lock(mutex_);
  input_ended_ = true;
  resume(consumer_);
}

void SessionIo::write_loop(OutputStream& output) {
  for (;;) {
    OutgoingLine line;
    {
      std::unique_lock lock(mutex_);
      writer_wake_.wait(lock, [this] { return closed_ || !outgoing_.empty(); });
      if (closed_) return;
      line = std::move(outgoing_.front());
      outgoing_.pop_front();
      // The freed place goes to the task that has waited longest.
      if (!blocked_.empty()) {
        BlockedResponse& next = blocked_.front();
        outgoing_.push_back(OutgoingLine{std::move(next.line)});
        *next.queued = true;
        resume(next.waiter);
        blocked_.pop_front();
      }
    }
    common::Result<void> written = write_all_safely(output, line.bytes);
    if (line.report) {
      std::lock_guard lock(mutex_);
      reported_write_ = std::move(written);
      resume(consumer_);
    }
    // Any other failed write loses that one answer; the session goes on.
  }
}

}  // namespace mcp_session::detail
