#include "mcp_session/session.hpp"

#include "common/task_failure.hpp"
#include "incoming_message.hpp"
#include "outgoing_message.hpp"
#include "session_io.hpp"
#include "waiter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <cassert>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

namespace mcp_session {
namespace detail {

// The serving loop, started once its owner is ready to serve, and its outcome, set once and
// awaited by at most one wait_for_end.
class SessionEnd : public std::enable_shared_from_this<SessionEnd> {
 public:
  // start runs the serving loop and reports its end to the SessionEnd it is given; abandon
  // closes the session when the loop is never started.
  SessionEnd(std::function<void(std::shared_ptr<SessionEnd>)> start, std::function<void()> abandon)
      : start_(std::move(start)), abandon_(std::move(abandon)) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    if (abandon_) abandon_();
  }

  void start() {
    abandon_ = nullptr;
    if (auto start = std::exchange(start_, nullptr)) start(shared_from_this());
  }

  void finish(common::Result<EndReason> outcome) {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
    resume(waiter_);
  }

  asio::awaitable<common::Result<EndReason>> wait() {
    co_await wait_until(
        mutex_, [this] { return outcome_.has_value(); },
        [this](std::unique_ptr<Waiter> waiter) {
          assert(!waiter_ && "a session's end is awaited once");
          waiter_ = std::move(waiter);
        });
    std::lock_guard lock(mutex_);
    co_return *outcome_;
  }

 private:
  std::function<void(std::shared_ptr<SessionEnd>)> start_;
  std::function<void()> abandon_;
  std::mutex mutex_;
  std::optional<common::Result<EndReason>> outcome_;
  std::unique_ptr<Waiter> waiter_;
};

SessionHandle make_session_handle(std::shared_ptr<SessionEnd> end, std::stop_source cancel) {
  return SessionHandle(std::move(end), std::move(cancel));
}

namespace {

using nlohmann::ordered_json;

// Runs when the owner requests a stop. Destroying it waits for a run on another thread to
// finish; afterwards the callback never runs.
using CancelCallback = std::stop_callback<std::function<void()>>;
using CancelSubscription = std::unique_ptr<CancelCallback>;

// JSON-RPC 2.0: -32600 is "invalid request", -32601 "method not found", -32602 "invalid
// params", -32603 "internal error"; MCP 2026-07-28: -32022 "unsupported protocol version".
constexpr std::int32_t kInvalidRequest = -32600;
constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kInternalError = -32603;
constexpr std::int32_t kUnsupportedProtocolVersion = -32022;

const std::string kVersionKey = "io.modelcontextprotocol/protocolVersion";
const std::string kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// How the serving loop has a request answered.
enum class Handling {
  Initialize,       // today's rules
  FirstInitialize,  // the first initialize of a session that began with a modern request
  Modern,           // the 2026-07-28 revision
  ModernInBatch,    // a modern request inside a batch, which that revision does not have
};

// The serving loop is the first task the session starts.
constexpr int kServingTaskNumber = 1;

// State shared by the serving loop and the request tasks. Request tasks keep it, and so the
// server, alive after the session has ended, until they finish or the runtime drops them.
class SessionCore {
 public:
  SessionCore(std::unique_ptr<Server> server, std::shared_ptr<SessionIo> io,
              CancelSubscription cancel_subscription, bool handshake_done)
      : server_(std::move(server)),
        io_(std::move(io)),
        cancel_subscription_(std::move(cancel_subscription)),
        handshake_done_(handshake_done) {}

  // Serving loop only: true once an initialize was answered, whatever the era it began in.
  bool take_handshake() { return !std::exchange(handshake_done_, true); }

  // Only read after construction, so tasks share it without a lock.
  const Server& server() const { return *server_; }
  SessionIo& io() const { return *io_; }

  // Called by the serving loop as it ends.
  void close() {
    cancel_subscription_.reset();
    io_->close();
  }

  // Enters a running request; returns the serial number that identifies this entry.
  std::uint64_t add_pending(const RequestId& id) {
    std::lock_guard lock(pending_mutex_);
    const std::uint64_t serial = next_serial_++;
    // A client reusing the id of a running request replaces that entry.
    pending_.insert_or_assign(id, PendingRequest{serial, std::stop_source()});
    return serial;
  }

  // The answer of request (id, serial) went to the writer, or the client cancelled id.
  void remove_pending(const RequestId& id, std::optional<std::uint64_t> serial) {
    std::lock_guard lock(pending_mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end() || (serial && found->second.serial != *serial)) return;
    // Nothing in this server looks at the flag yet: a cancelled request still runs to its
    // end and its answer is still written.
    found->second.flag.request_stop();
    pending_.erase(found);
  }

 private:
  struct PendingRequest {
    std::uint64_t serial;
    std::stop_source flag;
  };

  const std::unique_ptr<Server> server_;
  const std::shared_ptr<SessionIo> io_;
  CancelSubscription cancel_subscription_;  // serving loop only
  bool handshake_done_;                     // serving loop only

  std::mutex pending_mutex_;
  std::map<RequestId, PendingRequest> pending_;  // guarded by pending_mutex_
  std::uint64_t next_serial_ = 0;                // guarded by pending_mutex_
};

ProtocolError method_not_found(const Request& request) {
  return ProtocolError{kMethodNotFound, request.method, std::nullopt};
}

ordered_json empty_list_result(const char* name) {
  ordered_json result = ordered_json::object();
  result[name] = ordered_json::array();
  return result;
}

asio::awaitable<CallOutcome> run_call(const Server& server, Request& request) {
  nlohmann::json& params = *request.params;
  std::string name = params.at("name").get<std::string>();
  std::optional<nlohmann::json> arguments;
  if (const auto found = params.find("arguments"); found != params.end() && !found->is_null()) {
    arguments = std::move(*found);
  }
  co_return co_await server.run_tool(std::move(name), std::move(arguments));
}

asio::awaitable<std::string> call_tool(const Server& server, Request& request) {
  CallOutcome outcome = co_await run_call(server, request);
  if (auto* error = std::get_if<ProtocolError>(&outcome)) co_return error_line(request.id, *error);
  co_return response_line(request.id, tool_call_result(std::get<ToolResult>(outcome)));
}

// The answer line to one request; the method and its params were checked while decoding.
asio::awaitable<std::string> answer(const Server& server, Request& request, bool negotiate) {
  const std::string& method = request.method;
  if (method == "tools/call") co_return co_await call_tool(server, request);
  if (method == "ping") co_return response_line(request.id, ordered_json::object());
  if (method == "tools/list") {
    co_return response_line(request.id, tools_list_result(server.tool_definitions()));
  }
  if (method == "initialize") {
    // Versions are negotiated in the handshake only; a later initialize gets ours.
    HandshakeInfo info = server.handshake_info();
    info.protocol_version =
        negotiate ? negotiate_protocol_version(
                        request.params->at("protocolVersion").get_ref<const std::string&>())
                  : std::string(kProtocolVersion);
    co_return response_line(request.id, handshake_result(info));
  }
  if (method == "prompts/list") co_return response_line(request.id, empty_list_result("prompts"));
  if (method == "resources/list") {
    co_return response_line(request.id, empty_list_result("resources"));
  }
  if (method == "resources/templates/list") {
    co_return response_line(request.id, empty_list_result("resourceTemplates"));
  }
  // prompts/get, resources/read, resources/subscribe, resources/unsubscribe, logging/setLevel
  // and completion/complete, the methods of capabilities this server does not offer, and every
  // method this server does not know.
  co_return error_line(request.id, method_not_found(request));
}

// The error of a modern request whose _meta the revision does not accept, if any.
std::optional<ProtocolError> envelope_error(const Request& request) {
  const nlohmann::json& meta = request.params->at("_meta");
  const nlohmann::json& version = meta.at(kVersionKey);
  if (!version.is_string()) {
    return ProtocolError{kInvalidParams,
                         "Invalid params: _meta \"" + kVersionKey + "\" is not a string",
                         std::nullopt};
  }
  if (version.get_ref<const std::string&>() != kModernProtocolVersion) {
    ordered_json data = ordered_json::object();
    data["supported"] = ordered_json::array({std::string(kModernProtocolVersion)});
    data["requested"] = version.get<std::string>();
    return ProtocolError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                         std::move(data)};
  }
  const auto capabilities = meta.find(kCapabilitiesKey);
  if (capabilities == meta.end() || !capabilities->is_object()) {
    return ProtocolError{kInvalidParams, "Invalid params: _meta lacks \"" + kCapabilitiesKey + "\"",
                         std::nullopt};
  }
  return std::nullopt;
}

// The answer line to a request of the 2026-07-28 revision. Nothing is taken from earlier
// requests: each one carries its version and capabilities.
asio::awaitable<std::string> answer_modern(const Server& server, Request& request) {
  if (auto error = envelope_error(request)) co_return error_line(request.id, *error);
  const HandshakeInfo info = server.handshake_info();
  const std::string& method = request.method;
  if (method == "server/discover") {
    co_return response_line(request.id, modern_result(discover_result(info), info, true));
  }
  if (method == "tools/list") {
    co_return response_line(
        request.id, modern_result(tools_list_result(server.tool_definitions()), info, true));
  }
  if (method == "tools/call") {
    CallOutcome outcome = co_await run_call(server, request);
    if (auto* error = std::get_if<ProtocolError>(&outcome)) {
      if (!server.is_tool_failure(*error)) co_return error_line(request.id, *error);
      // The model reads a failure of the tool itself, so it comes back as the tool's result.
      outcome = ToolResult{{TextItem{std::move(error->message)}}, true};
    }
    co_return response_line(
        request.id, modern_result(tool_call_result(std::get<ToolResult>(outcome)), info, false));
  }
  // ping, initialize and logging/setLevel are not part of the revision; nor are the methods of
  // capabilities this server does not offer.
  co_return error_line(request.id, method_not_found(request));
}

asio::awaitable<std::string> answer_with(const Server& server, Request& request,
                                         Handling handling) {
  switch (handling) {
    case Handling::Modern:
      co_return co_await answer_modern(server, request);
    case Handling::ModernInBatch:
      co_return error_line(request.id, ProtocolError{kInvalidRequest,
                                                     "Invalid Request: batches are not part of "
                                                     "protocol version 2026-07-28",
                                                     std::nullopt});
    case Handling::FirstInitialize:
      co_return co_await answer(server, request, true);
    case Handling::Initialize:
      break;
  }
  co_return co_await answer(server, request, false);
}

asio::awaitable<void> run_request(std::shared_ptr<SessionCore> core, Request request,
                                  std::uint64_t serial, Handling handling) {
  std::optional<std::string> line;
  try {
    line = co_await answer_with(core->server(), request, handling);
  } catch (...) {
    // A server that throws still answers, or the client would wait for this id forever.
  }
  if (!line) {
    line = error_line(request.id, ProtocolError{kInternalError, "Internal error", std::nullopt});
  }
  co_await core->io().queue_response(std::move(*line));
  core->remove_pending(request.id, serial);
}

void start_request(const std::shared_ptr<SessionCore>& core, const asio::any_io_executor& executor,
                   Request request, bool in_batch) {
  Handling handling = Handling::Initialize;
  if (is_modern(request)) {
    handling = in_batch ? Handling::ModernInBatch : Handling::Modern;
  } else if (request.method == "initialize" && core->take_handshake()) {
    handling = Handling::FirstInitialize;
  }
  const std::uint64_t serial = core->add_pending(request.id);
  // Posted, never run here: co_spawn runs a coroutine's first step at once on the calling
  // thread, and everything a request does before it first waits (decoding its arguments,
  // logging, reading a local file) would hold up the serving loop.
  asio::post(executor, [core, executor, request = std::move(request), serial, handling]() mutable {
    asio::co_spawn(executor, run_request(std::move(core), std::move(request), serial, handling),
                   [](const std::exception_ptr&) {});
  });
}

void handle_notification(SessionCore& core, const Notification& notification) {
  // The other notifications a client may send (initialized, progress, roots/list_changed)
  // have no effect here.
  if (auto id = cancelled_request_id(notification)) core.remove_pending(*id, std::nullopt);
}

void dispatch(const std::shared_ptr<SessionCore>& core, const asio::any_io_executor& executor,
              Message message) {
  auto serve_element = [&](BatchElement& element) {
    if (auto* request = std::get_if<Request>(&element)) {
      start_request(core, executor, std::move(*request), true);
    } else {
      handle_notification(*core, std::get<Notification>(element));
    }
  };
  if (auto* request = std::get_if<Request>(&message)) {
    start_request(core, executor, std::move(*request), false);
  } else if (auto* notification = std::get_if<Notification>(&message)) {
    handle_notification(*core, *notification);
  } else if (auto* batch = std::get_if<Batch>(&message)) {
    for (BatchElement& element : batch->elements) serve_element(element);
  }
  // A ClientResponse answers no request of ours: dropped.
}

// held: the modern request that opened the session, served first.
asio::awaitable<EndReason> serve(std::shared_ptr<SessionCore> core, std::optional<Request> held) {
  struct CloseOnExit {
    SessionCore& core;
    ~CloseOnExit() { core.close(); }
  } close_on_exit{*core};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (held) dispatch(core, executor, Message(std::move(*held)));
  for (;;) {
    Inbound inbound = co_await core->io().next_inbound();
    if (std::holds_alternative<SessionCancelled>(inbound)) co_return EndReason::Cancelled;
    if (std::holds_alternative<InputEnded>(inbound)) co_return EndReason::InputClosed;
    dispatch(core, executor, std::get<Message>(std::move(inbound)));
  }
}

// The next inbound event of the handshake. A request for a method the session does not know is
// answered on the way, and the handshake reads on: a client probing for another protocol
// revision learns from the answer that this server speaks the initialize handshake. With
// stop_at_modern, a request of the 2026-07-28 revision is returned instead, to be served.
asio::awaitable<Inbound> next_handshake_inbound(SessionIo& io, bool stop_at_modern) {
  for (;;) {
    Inbound inbound = co_await io.next_inbound();
    const auto* message = std::get_if<Message>(&inbound);
    const auto* request = message != nullptr ? std::get_if<Request>(message) : nullptr;
    if (request == nullptr || request->kind != RequestKind::UnknownMethod ||
        (stop_at_modern && is_modern(*request))) {
      co_return std::move(inbound);
    }
    // A failed write loses this answer only, as it would while serving.
    std::string answer = error_line(request->id, method_not_found(*request));
    auto written = co_await io.write_and_wait(std::move(answer));
    if (!written) co_return Inbound(SessionCancelled{});
  }
}

// Closes the session's streams unless the handshake got through.
class CloseUnlessReleased {
 public:
  explicit CloseUnlessReleased(std::shared_ptr<SessionIo> io) : io_(std::move(io)) {}
  CloseUnlessReleased(const CloseUnlessReleased&) = delete;
  CloseUnlessReleased& operator=(const CloseUnlessReleased&) = delete;
  ~CloseUnlessReleased() {
    if (io_) io_->close();
  }
  void release() { io_.reset(); }

 private:
  std::shared_ptr<SessionIo> io_;
};

// Raises the signal when the owning coroutine frame goes, whether it completed or was dropped.
class RaiseOnExit {
 public:
  explicit RaiseOnExit(std::stop_source signal) : signal_(std::move(signal)) {}
  RaiseOnExit(RaiseOnExit&& other) noexcept
      : signal_(other.signal_), armed_(std::exchange(other.armed_, false)) {}
  RaiseOnExit& operator=(RaiseOnExit&&) = delete;
  ~RaiseOnExit() {
    if (armed_) signal_.request_stop();
  }

 private:
  std::stop_source signal_;
  bool armed_ = true;
};

// raise_on_exit lives in the frame: it raises the signal when the wait is over or dropped.
asio::awaitable<common::Result<EndReason>> wait_for(std::shared_ptr<SessionEnd> end,
                                                    [[maybe_unused]] RaiseOnExit raise_on_exit) {
  end->start();
  co_return co_await end->wait();
}

// The handle of a session ready to serve; held, when given, is served first and means no
// handshake happened.
SessionHandle make_serving_handle(std::unique_ptr<Server> server, std::shared_ptr<SessionIo> io,
                                  CancelSubscription cancel_subscription, std::stop_source cancel,
                                  asio::any_io_executor executor, std::optional<Request> held) {
  auto core = std::make_shared<SessionCore>(std::move(server), std::move(io),
                                            std::move(cancel_subscription), !held.has_value());
  auto start = [core, executor, held = std::move(held)](std::shared_ptr<SessionEnd> end) mutable {
    // Posted, so that the loop's first step runs on a worker after wait_for_end has begun,
    // never on the thread that starts it.
    asio::post(executor, [core, executor, end = std::move(end), held = std::move(held)]() mutable {
      asio::co_spawn(executor, serve(core, std::move(held)),
                     [end](const std::exception_ptr& error, EndReason reason) {
                       if (error) {
                         end->finish(common::Error{common::task_failure_text(
                             "task " + std::to_string(kServingTaskNumber), error)});
                       } else {
                         end->finish(reason);
                       }
                     });
    });
  };
  auto end = std::make_shared<SessionEnd>(std::move(start), [core] { core->close(); });
  return make_session_handle(std::move(end), std::move(cancel));
}

}  // namespace
}  // namespace detail

SessionHandle::SessionHandle(std::shared_ptr<detail::SessionEnd> end, std::stop_source cancel)
    : end_(std::move(end)), cancel_(std::move(cancel)) {}

SessionHandle::SessionHandle(SessionHandle&& other) noexcept
    : end_(std::move(other.end_)), cancel_(other.cancel_) {}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
  if (this != &other) {
    if (end_) cancel_.request_stop();
    end_ = std::move(other.end_);
    cancel_ = other.cancel_;
  }
  return *this;
}

SessionHandle::~SessionHandle() {
  if (end_) cancel_.request_stop();
}

asio::awaitable<common::Result<EndReason>> SessionHandle::wait_for_end() && {
  assert(end_ && "wait_for_end of a handle that was moved from or consumed");
  // Not a coroutine itself: the handle gives up its state now, so the awaitable stays valid
  // whatever becomes of the handle before it is awaited.
  return detail::wait_for(std::move(end_), detail::RaiseOnExit(cancel_));
}

asio::awaitable<common::Result<SessionHandle>> start_session(std::unique_ptr<Server> server,
                                                             std::unique_ptr<InputStream> input,
                                                             std::unique_ptr<OutputStream> output,
                                                             std::stop_source cancel) {
  using detail::InputEnded;
  using detail::SessionCancelled;

  auto started = detail::SessionIo::start(std::move(input), std::move(output));
  if (!started) co_return std::move(started).error();
  std::shared_ptr<detail::SessionIo> io = std::move(*started);
  detail::CloseUnlessReleased close_on_failure(io);
  // A weak reference: the owner's copy of the signal must not keep the session's queues alive.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto cancel_subscription = std::make_unique<detail::CancelCallback>(
      cancel.get_token(), [weak_io = std::weak_ptr<detail::SessionIo>(io)] {
        if (auto locked = weak_io.lock()) locked->cancel();
      });

  detail::Inbound first = co_await detail::next_handshake_inbound(*io, true);
  if (std::holds_alternative<SessionCancelled>(first)) co_return common::Error{"Cancelled"};
  if (std::holds_alternative<InputEnded>(first)) {
    co_return common::Error{"connection closed: initialized request"};
  }
  detail::Message& first_message = std::get<detail::Message>(first);
  if (auto* opening = std::get_if<detail::Request>(&first_message);
      opening != nullptr && detail::is_modern(*opening)) {
    // No handshake in the 2026-07-28 revision: serving begins with this request.
    close_on_failure.release();
    co_return detail::make_serving_handle(std::move(server), std::move(io),
                                          std::move(cancel_subscription), std::move(cancel),
                                          executor, std::move(*opening));
  }
  const auto* initialize = std::get_if<detail::Request>(&first_message);
  if (initialize == nullptr || initialize->method != "initialize") {
    co_return common::Error{"expect initialized request, but received: " +
                            detail::describe_message(first_message)};
  }

  HandshakeInfo info = server->handshake_info();
  info.protocol_version = detail::negotiate_protocol_version(
      initialize->params->at("protocolVersion").get_ref<const std::string&>());
  auto written = co_await io->write_and_wait(
      detail::response_line(initialize->id, detail::handshake_result(info)));
  if (!written) co_return common::Error{"Cancelled"};
  if (!*written) {
    co_return common::Error{"Send message error " + written->error().message +
                            ", when sending initialize response"};
  }

  detail::Inbound second = co_await detail::next_handshake_inbound(*io, false);
  if (std::holds_alternative<SessionCancelled>(second)) co_return common::Error{"Cancelled"};
  if (std::holds_alternative<InputEnded>(second)) {
    co_return common::Error{"connection closed: initialize notification"};
  }
  const detail::Message& second_message = std::get<detail::Message>(second);
  const auto* initialized = std::get_if<detail::Notification>(&second_message);
  if (initialized == nullptr || initialized->method != "notifications/initialized") {
    co_return common::Error{"expect initialized notification, but received: " +
                            detail::describe_message(second_message)};
  }

  close_on_failure.release();
  co_return detail::make_serving_handle(std::move(server), std::move(io),
                                        std::move(cancel_subscription), std::move(cancel), executor,
                                        std::nullopt);
}

}  // namespace mcp_session
