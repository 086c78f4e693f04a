#pragma once

#include "common/result.hpp"
#include "mcp_session/server.hpp"
#include "mcp_session/streams.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <stop_token>
#include <string_view>

namespace mcp_session {

// This library, as "serverInfo" reports it.
inline constexpr std::string_view kLibraryName = "mcp_session";
inline constexpr std::string_view kLibraryVersion = "0.1.0";

// The MCP revision this server speaks.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";

// The revision served without a handshake, to requests that name it in params._meta.
inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";

enum class EndReason {
  InputClosed,  // the input ended, a read failed, or a line could not be decoded
  Cancelled,    // the owner requested a stop of the session's stop source
  TaskFailed,   // a task sending server-initiated messages died; this server starts none
};

class SessionHandle;

namespace detail {
class SessionEnd;
SessionHandle make_session_handle(std::shared_ptr<SessionEnd> end, std::stop_source cancel);
}  // namespace detail

// A session past its handshake. Dropping the handle requests a stop of the session's stop
// source, which ends the session if it is still running, and closes it if it never started.
// Move-only.
class SessionHandle {
 public:
  SessionHandle(SessionHandle&& other) noexcept;
  SessionHandle& operator=(SessionHandle&& other) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  // Consumes the handle; the serving loop starts when the returned awaitable is first resumed,
  // so the owner writes its opening line before any request is served. Completes when the
  // loop has finished: its end reason, or an Error whose message describes the task failure
  // ("task N ...") if the loop's task died. The stop is requested when the returned awaitable
  // completes or is dropped.
  asio::awaitable<common::Result<EndReason>> wait_for_end() &&;

 private:
  friend SessionHandle detail::make_session_handle(std::shared_ptr<detail::SessionEnd> end,
                                                   std::stop_source cancel);
  SessionHandle(std::shared_ptr<detail::SessionEnd> end, std::stop_source cancel);

  std::shared_ptr<detail::SessionEnd> end_;
  std::stop_source cancel_;
};

// Runs the MCP handshake on the caller's executor, which must be multi-threaded, and returns
// once the client's initialized notification has been handled; the serving loop then runs as a
// task of its own on that executor, from wait_for_end on. Each request runs in a task of its
// own, started on a worker and never on the loop. On failure the Error carries one of the
// handshake texts, e.g. "connection closed: initialized request".
//
// The session owns the server, and shares it with request tasks still running after the end.
// Blocking stream calls run on two threads of the session's own, never on the executor. When
// the session ends (or the handshake fails) it does not wait for running requests; their
// answers are never written. The writer thread releases the output after the line it is
// writing; the reader thread releases the input once read_some returns. A reader blocked in
// read_some (the session was cancelled while the client stayed silent) keeps only the input and
// a share of the session's queues, never the executor or the server: the owner may stop the
// executor and exit the process without waiting for it.
//
// The executor must keep running until start_session has returned and, after a handshake that
// succeeded, until wait_for_end has completed or the handle has been dropped; while the session
// runs, no stop may be requested of cancel after the executor is gone. Copies of a stop source
// share its state: the owner keeps one to end the session, and hands this one over. Stop the
// executor, rather than join it, to abandon the requests still running.
asio::awaitable<common::Result<SessionHandle>> start_session(std::unique_ptr<Server> server,
                                                             std::unique_ptr<InputStream> input,
                                                             std::unique_ptr<OutputStream> output,
                                                             std::stop_source cancel);

}  // namespace mcp_session
