#pragma once

#include "common/result.hpp"
#include "incoming_message.hpp"
#include "mcp_session/streams.hpp"
#include "waiter.hpp"

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace mcp_session::detail {

// Answers waiting for the writer. Request tasks whose answer does not fit wait for room.
inline constexpr std::size_t kMaxQueuedResponses = 64;

// Messages the reader may decode ahead of the serving loop.
inline constexpr std::size_t kMaxReadAheadMessages = 4;

// Bytes asked of the input per read.
inline constexpr std::size_t kReadChunkSize = 64 * 1024;

struct InputEnded {};
struct SessionCancelled {};
using Inbound = std::variant<Message, InputEnded, SessionCancelled>;

// The session's two stream threads and the queues between them and the runtime.
//
// The reader thread reads and decodes lines into the inbound queue; the writer thread writes
// the lines of the outgoing queue, one write_all per line, so lines never interleave. Each
// thread owns its stream and a share of this object, which holds no runtime objects once
// closed (its waiters are resumed then), so a thread that outlives the session and the runtime
// touches nothing freed. One mutex guards all the state.
class SessionIo {
 public:
  // Starts both threads. Fails with the system's text when a thread cannot be started.
  static common::Result<std::shared_ptr<SessionIo>> start(std::unique_ptr<InputStream> input,
                                                          std::unique_ptr<OutputStream> output);

  SessionIo() = default;
  SessionIo(const SessionIo&) = delete;
  SessionIo& operator=(const SessionIo&) = delete;

  // The next inbound event, for the one consumer (the handshake, then the serving loop).
  // Cancellation comes first, then queued messages, then the end of the input.
  asio::awaitable<Inbound> next_inbound();

  // Makes the consumer's next wait end with SessionCancelled. Any thread.
  void cancel();

  // Queues an answer line for the writer, waiting while the queue is full. False, with the
  // line dropped, once the session is closed.
  asio::awaitable<bool> queue_response(std::string line);

  // Writes one line and waits for the outcome: the write error's text on failure. Returns
  // std::nullopt instead when the session is cancelled first. For the handshake, when nothing
  // else is queued.
  asio::awaitable<std::optional<common::Result<void>>> write_and_wait(std::string line);

  // Ends the session's use of the streams: queued lines are dropped, waiting tasks resumed, and
  // both threads leave at their next chance, releasing their streams. Idempotent.
  void close();

 private:
  struct OutgoingLine {
    std::string bytes;
    bool report = false;  // the handshake waits for this write's outcome
  };
  struct BlockedResponse {
    std::string line;
    bool* queued;  // set under mutex_ once the line moved to outgoing_
    std::unique_ptr<Waiter> waiter;
  };

  void read_loop(InputStream& input);
  // False when the reader should stop: the session is closed.
  bool deliver(Message message);
  void end_input();
  void write_loop(OutputStream& output);

  std::mutex mutex_;
  std::condition_variable reader_wake_;  // room in inbound_, or closed
  std::condition_variable writer_wake_;  // a line in outgoing_, or closed
  bool closed_ = false;
  bool cancelled_ = false;
  bool input_ended_ = false;
  std::deque<Message> inbound_;
  std::unique_ptr<Waiter> consumer_;
  std::deque<OutgoingLine> outgoing_;
  std::deque<BlockedResponse> blocked_;
  std::optional<common::Result<void>> reported_write_;
};

}  // namespace mcp_session::detail
