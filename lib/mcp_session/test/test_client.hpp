/*
 * Simulates a client connected to a session through in-memory pipes. One shared State, guarded by
 * a mutex and a condition variable, holds both directions and the test controls. The streams
 * handed out by take_input and take_output keep that State alive through shared_ptr, so it
 * survives whichever side is destroyed first. Changes that can unblock a waiter notify the
 * condition variable, and each waiter rechecks its predicate: read_some, next_line, the wait
 * helpers and stalled writes. Test code drives this side while the session blocks in read_some or
 * write_all.
 */
#pragma once

#include "mcp_session/streams.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mcp_session::testing {

// Default limit for each wait helper, so a missing line or release fails the test instead of
// hanging it.
inline constexpr std::chrono::seconds kTimeout{10};

// The client's end of an in-memory pipe pair. The session reads what the client sends and
// writes to a buffer the client reads line by line. Writes can be made to fail or to stall,
// and the client learns when the session has released each stream.
class TestClient {
 public:
  TestClient() : state_(std::make_shared<State>()) {}

  std::unique_ptr<InputStream> take_input() { return std::make_unique<Input>(state_); }
  std::unique_ptr<OutputStream> take_output() { return std::make_unique<Output>(state_); }

  void send_bytes(std::string bytes) {
    {
      std::lock_guard lock(state_->mutex);
      // An empty buffer implies to_server_taken is 0, since read_some resets it when draining, so
      // the bytes can be moved in; otherwise appending keeps unread bytes after the offset.
      if (state_->to_server.empty()) {
        state_->to_server = std::move(bytes);
      } else {
        state_->to_server.append(bytes);
      }
    }
    state_->changed.notify_all();
  }
  // Sends line and a line feed.
  void send(std::string line) {
    line.push_back('\n');
    send_bytes(std::move(line));
  }
  void close_input() {
    {
      std::lock_guard lock(state_->mutex);
      state_->input_closed = true;
    }
    state_->changed.notify_all();
  }

  // The next line the session wrote, without its line feed; std::nullopt on time-out.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(state_->mutex);
    std::size_t end = std::string::npos;
    // The predicate records the newline position in end, so the split after waking uses a position
    // found under the lock; a partial line stays buffered until its line feed arrives.
    const bool found = state_->changed.wait_for(lock, timeout, [&] {
      end = state_->from_server.find('\n');
      return end != std::string::npos;
    });
    if (!found) return std::nullopt;
    std::string line = state_->from_server.substr(0, end);
    // Erasing end + 1 bytes drops the line feed too; for example, "a\nb" yields "a" and leaves
    // "b".
    state_->from_server.erase(0, end + 1);
    return line;
  }

  // Everything written and not yet taken by next_line.
  std::string unread_output() {
    std::lock_guard lock(state_->mutex);
    return state_->from_server;
  }

  // The next `count` writes fail with error_text.
  void fail_writes(int count, std::string error_text) {
    std::lock_guard lock(state_->mutex);
    // Replaces any earlier count rather than adding to it; a stalled write checks the count only
    // after resuming, so it can be failed by a call made while it waits.
    state_->failing_writes = count;
    state_->write_error = std::move(error_text);
  }
  // Writes block until resume_writes.
  void stall_writes() {
    std::lock_guard lock(state_->mutex);
    state_->stalled = true;
  }
  void resume_writes() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stalled = false;
    }
    state_->changed.notify_all();
  }

  // Waits until the session has called write_all `count` times (whether or not they succeeded
  // or are still blocked).
  bool wait_write_attempts(int count, std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(state_->mutex);
    // write_attempts is never reset, so count is cumulative over the client's lifetime.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->write_attempts >= count; });
  }

  bool wait_input_released(std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->input_released; });
  }
  bool wait_output_released(std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->output_released; });
  }
  bool input_released() {
    std::lock_guard lock(state_->mutex);
    return state_->input_released;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string to_server;
    // Offset of the first unread byte in to_server; reads advance it instead of erasing from the
    // front.
    std::size_t to_server_taken = 0;
    bool input_closed = false;
    std::string from_server;
    int write_attempts = 0;
    int failing_writes = 0;
    std::string write_error;
    bool stalled = false;
    bool input_released = false;
    bool output_released = false;
  };

  class Input final : public InputStream {
   public:
    explicit Input(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The destructor is how the session's release of a stream becomes visible to
    // wait_input_released and input_released.
    ~Input() override {
      {
        std::lock_guard lock(state_->mutex);
        state_->input_released = true;
      }
      state_->changed.notify_all();
    }
    std::size_t read_some(std::span<char> buffer) override {
      std::unique_lock lock(state_->mutex);
      // Wakes when bytes are pending or input is closed; after close with nothing pending it
      // returns 0.
      state_->changed.wait(lock, [&] {
        return state_->input_closed || state_->to_server_taken < state_->to_server.size();
      });
      const std::size_t available = state_->to_server.size() - state_->to_server_taken;
      const std::size_t count = std::min(available, buffer.size());
      std::memcpy(buffer.data(), state_->to_server.data() + state_->to_server_taken, count);
      state_->to_server_taken += count;
      // Example: with "abc\n" pending and a 2-byte buffer, the first read copies "ab" and taken
      // becomes 2; the second copies "c\n", taken reaches 4, and the string is emptied and the
      // offset reset.
      if (state_->to_server_taken == state_->to_server.size()) {
        state_->to_server.clear();
        state_->to_server.shrink_to_fit();
        state_->to_server_taken = 0;
      }
      return count;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Output final : public OutputStream {
   public:
    explicit Output(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Output() override {
      {
        std::lock_guard lock(state_->mutex);
        state_->output_released = true;
      }
      state_->changed.notify_all();
    }
    common::Result<void> write_all(std::string_view data) override {
      std::unique_lock lock(state_->mutex);
      // Counted and announced before the stall wait, so wait_write_attempts also sees a write that
      // is still blocked.
      ++state_->write_attempts;
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return !state_->stalled; });
      // A failed write appends nothing, so its data never reaches next_line or unread_output.
      if (state_->failing_writes > 0) {
        --state_->failing_writes;
        return common::Error{state_->write_error};
      }
      state_->from_server.append(data);
      state_->changed.notify_all();
      return {};
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace mcp_session::testing
