/*
 * Tests the MCP session end to end: a TestClient plays the client's streams, and a FakeServer
 * supplies the handshake data, tool list and tools, some of which wait at test-controlled gates.
 * The fixture runs each session on a thread pool of its own, using futures with a time-out to wait
 * for start, for the end of serving, and for each written line. The tables pin the handshake
 * errors, version choice and exact answer bytes, and they show which lines end the session, which
 * are skipped and which get "method not found". Later tests check that tool calls run side by
 * side, that a full outgoing queue suspends tasks instead of blocking threads, and how
 * cancellation and the end of input end a session.
 */
#include "mcp_session/session.hpp"

#include "common/json.hpp"
#include "test_client.hpp"
#include "waiter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mcp_session {
namespace {

using testing::kTimeout;
using testing::TestClient;

// A point that tool calls wait at until the test opens it; counts the calls that arrived.
class Gate {
 public:
  // Counts this arrival and wakes any test thread in wait_arrivals, then suspends the tool call
  // without blocking a pool thread until open() is called.
  asio::awaitable<void> pass() {
    {
      std::lock_guard lock(mutex_);
      ++arrivals_;
    }
    arrived_.notify_all();
    // open_ is read and the waiter is parked under mutex_, the same lock open() takes, so a call
    // that arrives while the gate opens either sees open_ true or is already in waiters_ when
    // open() resumes them.
    co_await detail::wait_until(
        mutex_, [this] { return open_; },
        [this](std::unique_ptr<detail::Waiter> waiter) { waiters_.push_back(std::move(waiter)); });
  }

  // Opening is permanent: calls arriving later pass at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // resume only posts each coroutine to its executor, so the woken calls run later on the pool
    // rather than here while mutex_ is held.
    for (auto& waiter : waiters_) waiter->resume();
    waiters_.clear();
  }

  // Returns false if fewer than count calls arrived within kTimeout; counts never drop, so an
  // arrival before this call also counts.
  bool wait_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kTimeout, [&] { return arrivals_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool open_ = false;
  int arrivals_ = 0;
  std::vector<std::unique_ptr<detail::Waiter>> waiters_;
};

class Gates {
 public:
  // operator[] inserts an empty pointer for a new name, and it is filled here, so the test and the
  // tool may ask for a gate in either order and still share one Gate.
  std::shared_ptr<Gate> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& gate = gates_[name];
    if (!gate) gate = std::make_shared<Gate>();
    return gate;
  }
  void open_all() {
    std::lock_guard lock(mutex_);
    // Only gates created so far are opened; a gate first asked for after this starts closed.
    for (auto& [name, gate] : gates_) gate->open();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

// Tools: "echo" answers with its arguments as compact JSON ("absent" without any); "gated"
// waits at the gate named by its "gate" argument; "size" answers with the length of its
// "text" argument; any other name is a protocol error.
class FakeServer final : public Server {
 public:
  // gates is shared with the fixture so the test can open the gates that tool calls wait at; tools
  // is returned as the tool list.
  FakeServer(std::shared_ptr<Gates> gates, std::vector<ToolDefinition> tools)
      : gates_(std::move(gates)), tools_(std::move(tools)) {}

  // These values make up initialize_response below: the capabilities hold an empty tools object,
  // and the name and version fill serverInfo.
  HandshakeInfo handshake_info() const override {
    HandshakeInfo info;
    info.protocol_version = "2025-03-26";
    info.capabilities["tools"] = nlohmann::ordered_json::object();
    info.server_name = "fake-server";
    info.server_version = "1.2.3";
    return info;
  }

  std::vector<ToolDefinition> tool_definitions() const override { return tools_; }

  asio::awaitable<CallOutcome> run_tool(std::string name,
                                        std::optional<nlohmann::json> arguments) const override {
    if (name == "echo") {
      // arguments is nlohmann::json, whose objects keep their keys sorted, so echoing
      // {"b":...,"a":...} writes a first, as ToolCallArguments expects.
      co_return ToolResult{{TextItem{arguments ? common::write_json(*arguments) : "absent"}}};
    }
    if (name == "gated") {
      // Reads the gate argument with no check; every gated call in these tests carries one.
      const std::string gate = arguments->at("gate").get<std::string>();
      co_await gates_->get(gate)->pass();
      co_return ToolResult{{TextItem{"passed " + gate}}};
    }
    // The exception leaves the coroutine; ToolThatThrows expects the session to answer it with the
    // -32603 Internal error response.
    if (name == "throw") throw std::runtime_error("the tool broke");
    if (name == "size") {
      // get_ref reads the argument in place, so the hundred-mebibyte text is not copied again just
      // to take its length.
      const auto& text = arguments->at("text").get_ref<const std::string&>();
      co_return ToolResult{{TextItem{std::to_string(text.size())}}};
    }
    // A protocol error becomes a JSON-RPC error response, not a tool result with isError, as
    // ToolCallError shows.
    co_return ProtocolError{-32602, "tool not found", std::nullopt};
  }

 private:
  std::shared_ptr<Gates> gates_;
  std::vector<ToolDefinition> tools_;
};

// An initialize request with the given protocol version and id, on one line with no line feed.
std::string initialize_line(std::string_view version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"test-client","version":"1.0"}}})";
}

// The exact bytes the session must write in reply, member order included, with the capabilities
// and serverInfo that FakeServer::handshake_info gives.
std::string initialize_response(std::string_view version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"protocolVersion":")" +
         std::string(version) +
         R"(","capabilities":{"tools":{}},"serverInfo":{"name":"fake-server","version":"1.2.3"}}})";
}

constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string ping_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string ping_response(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

// A request for a method the session does not know, and its answer.
std::string discover_line(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) +
         R"(","method":"server/discover","params":{"_meta":{}}})";
}
// The session answers an unknown method with code -32601 and uses the method name as the message.
std::string discover_answer(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) +
         R"(","error":{"code":-32601,"message":"server/discover"}})";
}

std::string gated_call(int id, std::string_view gate) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gated","arguments":{"gate":")" +
         std::string(gate) + R"("}}})";
}
// The success answer of a gated call; the tool's text names the gate it passed.
std::string gated_response(int id, std::string_view gate) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":"passed )" + std::string(gate) +
         R"("}],"isError":false}})";
}

// A pool that is never destroyed: a stream thread left behind by a test (a reader that saw the
// input close after the pool stopped) may still post a waiting coroutine to it, which must then
// land in a stopped pool rather than in freed memory that the next test's pool may occupy. The
// pools stay reachable from a static list, so the leak checker does not count them as lost.
asio::thread_pool& kept_pool() {
  // Guards the list, since each SessionTest object asks for a pool of its own.
  static std::mutex mutex;
  // Created with new and never deleted, so the pools also outlive the destruction of static
  // objects at exit.
  static auto* pools = new std::vector<std::unique_ptr<asio::thread_pool>>();
  std::lock_guard lock(mutex);
  // Two threads per pool, a count that FullQueueMakesRequestsWaitWithoutBlockingWorkers relies on.
  pools->push_back(std::make_unique<asio::thread_pool>(2));
  return *pools->back();
}

class SessionTest : public ::testing::Test {
 protected:
  // The order lets everything that is suspended finish before the pool stops: open gates free
  // waiting tool calls, resumed writes free a stalled writer, and closing the input ends a read in
  // progress.
  void TearDown() override {
    // Let stalled writers, waiting tool calls and the reader finish, then drop what is left.
    gates_->open_all();
    client_.resume_writes();
    client_.close_input();
    // stop drops the work still queued and join waits for both threads; the pool object itself is
    // kept by kept_pool.
    pool_.stop();
    pool_.join();
  }

  // Runs an awaitable on the pool and waits for its value.
  template <class T>
  std::optional<T> run(asio::awaitable<T> awaitable) {
    // The promise is shared with the coroutine, so it stays valid even if this call times out and
    // returns first.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        pool_,
        [](asio::awaitable<T> inner,
           std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
          // Runs the awaitable on the pool and hands its value to the waiting test thread.
          out->set_value(co_await std::move(inner));
        }(std::move(awaitable), promise),
        asio::detached);
    // On time-out the coroutine keeps running, and nullopt tells the caller that no value arrived.
    if (future.wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // The session gets the fixture's stop_source; the cancellation tests request a stop on it, and
  // the end-of-session tests check it was requested.
  std::optional<common::Result<SessionHandle>> start() {
    return run(start_session(std::make_unique<FakeServer>(gates_, tools_), client_.take_input(),
                             client_.take_output(), cancel_));
  }

  // A session whose serving loop runs: the end it will report.
  struct Serving {
    // The future sits in a shared_ptr so that Serving can be copied and moved into finish or
    // wait_for_end while the spawned coroutine still holds the matching promise.
    std::shared_ptr<std::future<common::Result<EndReason>>> end;
  };

  // Starts serving: waits for the end in the background, as the program's main does.
  Serving begin_serving(SessionHandle handle) {
    auto promise = std::make_shared<std::promise<common::Result<EndReason>>>();
    Serving serving{
        std::make_shared<std::future<common::Result<EndReason>>>(promise->get_future())};
    asio::co_spawn(
        pool_,
        [](SessionHandle inner,
           std::shared_ptr<std::promise<common::Result<EndReason>>> out) -> asio::awaitable<void> {
          // wait_for_end is called on an rvalue, so the handle is consumed and lives in the
          // coroutine frame until the session ends.
          out->set_value(co_await std::move(inner).wait_for_end());
        }(std::move(handle), promise),
        asio::detached);
    return serving;
  }

  // Completes the handshake, takes the initialize response and starts serving.
  std::optional<Serving> serve() {
    // Both handshake lines are queued before start, so start_session can read them without
    // waiting.
    client_.send(initialize_line("2025-03-26"));
    client_.send(std::string(kInitialized));
    auto started = start();
    if (!started || !*started) {
      ADD_FAILURE() << "handshake failed: " << (started ? started->error().message : "time-out");
      return std::nullopt;
    }
    // The initialize response is read here, so what each later test reads begins with its own
    // answers.
    EXPECT_EQ(client_.next_line(), initialize_response("2025-03-26"));
    return begin_serving(std::move(**started));
  }

  std::optional<common::Result<EndReason>> wait_for_end(SessionHandle handle) {
    return run(std::move(handle).wait_for_end());
  }
  std::optional<common::Result<EndReason>> wait_for_end(Serving serving) {
    // nullopt means the session had not ended within kTimeout.
    if (serving.end->wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
    return serving.end->get();
  }

  // Closes the input, expects the session to end for that reason, and returns what it wrote
  // that the test has not read.
  std::string finish(Serving serving) {
    client_.close_input();
    auto ended = wait_for_end(std::move(serving));
    // The session must end because the input closed; an error, a Cancelled end or a time-out fails
    // the test.
    EXPECT_TRUE(ended && *ended && **ended == EndReason::InputClosed);
    // Waiting until the session lets go of the output makes unread_output complete, so any answer
    // written beyond what the test read shows up in the returned string.
    EXPECT_TRUE(client_.wait_output_released());
    return client_.unread_output();
  }

  // Members are set up in declaration order, so the pool exists before anything else; each test
  // gets a fresh pool, which is never destroyed.
  asio::thread_pool& pool_ = kept_pool();
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::vector<ToolDefinition> tools_;
  TestClient client_;
  std::stop_source cancel_;
};

// --- Handshake ---

struct HandshakeCase {
  // Names the row; it becomes the gtest name.
  std::string_view name;
  std::string input;  // everything the client sends before closing its end
  // Compared exactly with the handshake's error message.
  std::string error;  // empty: the handshake succeeds and the session ends with the input
  // Everything the client should read, checked after the session has let go of the output.
  std::string output;
};

// The error text echoes the offending line: requests and the batch appear as sent, while
// ResponseFirst lists its members sorted (id, jsonrpc, result). In CarriageReturnLineEnds the
// input ends "\r\n\r", and that final lone \r makes no line. A batch holding an unknown method is
// not answered before the handshake; it fails the handshake.
const HandshakeCase kHandshakeCases[] = {
    {"EmptyInput", "", "connection closed: initialized request", ""},
    {"BlankLine", "\n", "connection closed: initialized request", ""},
    {"InvalidJson", "{\"jsonrpc\":\n", "connection closed: initialized request", ""},
    {"PingFirst", ping_line(1) + "\n",
     R"(expect initialized request, but received: {"jsonrpc":"2.0","id":1,"method":"ping"})", ""},
    {"NotificationFirst", std::string(kInitialized) + "\n",
     R"(expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})",
     ""},
    {"ResponseFirst", "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n",
     R"(expect initialized request, but received: {"id":3,"jsonrpc":"2.0","result":{}})", ""},
    {"InputEndsAfterInitialize", initialize_line("2025-03-26") + "\n",
     "connection closed: initialize notification", initialize_response("2025-03-26") + "\n"},
    {"InitializeAsLastLineWithoutLineFeed", initialize_line("2025-03-26"),
     "connection closed: initialize notification", initialize_response("2025-03-26") + "\n"},
    {"UndecodableSecondLine", initialize_line("2025-03-26") + "\nnot json\n",
     "connection closed: initialize notification", initialize_response("2025-03-26") + "\n"},
    {"RequestInsteadOfInitialized",
     initialize_line("2025-03-26") + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n",
     R"(expect initialized notification, but received: {"jsonrpc":"2.0","id":2,"method":"tools/list"})",
     initialize_response("2025-03-26") + "\n"},
    {"BatchInsteadOfInitialized",
     initialize_line("2025-03-26") + "\n[" + std::string(kInitialized) + "]\n",
     R"(expect initialized notification, but received: [{"jsonrpc":"2.0","method":"notifications/initialized"}])",
     initialize_response("2025-03-26") + "\n"},
    {"InitializedAsLastLineWithoutLineFeed",
     initialize_line("2025-03-26") + "\n" + std::string(kInitialized), "",
     initialize_response("2025-03-26") + "\n"},
    {"CarriageReturnLineEnds",
     initialize_line("2025-03-26") + "\r\n" + std::string(kInitialized) + "\r\n\r", "",
     initialize_response("2025-03-26") + "\n"},
    // A request for a method the session does not know is answered, and the handshake goes on.
    {"UnknownMethodBeforeInitialize",
     discover_line("d") + "\n" + initialize_line("2025-03-26") + "\n" + std::string(kInitialized) +
         "\n",
     "", discover_answer("d") + "\n" + initialize_response("2025-03-26") + "\n"},
    {"UnknownMethodBeforeInitialized",
     initialize_line("2025-03-26") + "\n" + discover_line("d") + "\n" + std::string(kInitialized) +
         "\n",
     "", initialize_response("2025-03-26") + "\n" + discover_answer("d") + "\n"},
    {"UnknownMethodThenEnd", discover_line("d") + "\n", "connection closed: initialized request",
     discover_answer("d") + "\n"},
    {"UnknownMethodThenPing", discover_line("d") + "\n" + ping_line(1) + "\n",
     R"(expect initialized request, but received: {"jsonrpc":"2.0","id":1,"method":"ping"})",
     discover_answer("d") + "\n"},
    {"UnknownMethodInABatchFirst", "[" + discover_line("d") + "]\n",
     R"(expect initialized request, but received: [{"jsonrpc":"2.0","id":"d","method":"server/discover","params":{"_meta":{}}}])",
     ""},
    {"PrivateNotificationsSkipped",
     "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/custom\"}\n" + initialize_line("2025-03-26") +
         "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/custom\",\"params\":7}\n" +
         std::string(kInitialized) + "\n",
     "", initialize_response("2025-03-26") + "\n"},
};

class HandshakeTest : public SessionTest, public ::testing::WithParamInterface<HandshakeCase> {};

// The output is checked even when the handshake fails, so an answer written before the failure,
// such as the initialize response or a method-not-found answer, must be exactly the expected one.
TEST_P(HandshakeTest, EndsAsExpectedAndWritesOnlyTheInitializeResponse) {
  const HandshakeCase& test_case = GetParam();
  client_.send_bytes(test_case.input);
  // All bytes and the close are queued before start, so the session meets end of input right after
  // the given bytes.
  client_.close_input();
  auto started = start();
  ASSERT_TRUE(started);
  // An empty error means success, and the session must then end for the closed input once serving
  // is awaited.
  if (test_case.error.empty()) {
    ASSERT_TRUE(*started) << started->error().message;
    auto ended = wait_for_end(std::move(**started));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, EndReason::InputClosed);
  } else {
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().message, test_case.error);
  }
  ASSERT_TRUE(client_.wait_output_released());
  EXPECT_EQ(client_.unread_output(), test_case.output);
  // The input is released whichever way the handshake went.
  EXPECT_TRUE(client_.wait_input_released());
}

INSTANTIATE_TEST_SUITE_P(All, HandshakeTest, ::testing::ValuesIn(kHandshakeCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct VersionCase {
  std::string_view name, requested, answered;
};

// The answer is the lower of the requested version and the server's own, compared byte by byte:
// "1.0" and "" sort below the server's version and are answered as sent, a proper prefix sorts
// below its longer form, and "v1" sorts above because letters come after digits, so the server's
// own version is answered.
constexpr VersionCase kVersionCases[] = {
    {"Older", "2024-11-05", "2024-11-05"},          {"Same", "2025-03-26", "2025-03-26"},
    {"Newer", "2025-06-18", "2025-03-26"},          {"NotADate", "1.0", "1.0"},
    {"ProperPrefix", "2025-03", "2025-03"},         {"Empty", "", ""},
    {"LetterSortsAfterDigits", "v1", "2025-03-26"},
};

class VersionNegotiationTest : public SessionTest,
                               public ::testing::WithParamInterface<VersionCase> {};

// The id 7 must be echoed in the response along with the chosen version.
TEST_P(VersionNegotiationTest, AnswersTheLowerVersionByteOrder) {
  client_.send(initialize_line(GetParam().requested, 7));
  client_.send(std::string(kInitialized));
  auto started = start();
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(client_.next_line(), initialize_response(GetParam().answered, 7));
}

INSTANTIATE_TEST_SUITE_P(All, VersionNegotiationTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SessionTest, HandshakeFailsWithTheWriteErrorOfTheInitializeResponse) {
  // The first write fails, and the first thing written is the initialize response.
  client_.fail_writes(1, "Broken pipe (os error 32)");
  client_.send(initialize_line("2025-03-26"));
  client_.send(std::string(kInitialized));
  auto started = start();
  ASSERT_TRUE(started && !*started);
  // The message wraps the write error's text and names what was being sent.
  EXPECT_EQ(started->error().message,
            "Send message error Broken pipe (os error 32), when sending initialize response");
}

TEST_F(SessionTest, HandshakeFailsWhenCancelledBeforeTheFirstMessage) {
  // Stop is requested before start, so the session fails with Cancelled and writes nothing, even
  // though an initialize line is already waiting.
  cancel_.request_stop();
  client_.send(initialize_line("2025-03-26"));
  auto started = start();
  ASSERT_TRUE(started && !*started);
  EXPECT_EQ(started->error().message, "Cancelled");
  ASSERT_TRUE(client_.wait_output_released());
  EXPECT_EQ(client_.unread_output(), "");
}

TEST_F(SessionTest, HandshakeFailsWhenCancelledWhileAwaitingTheInitializedNotification) {
  client_.send(initialize_line("2025-03-26"));
  // start blocks until the initialized notification arrives, so it runs on another thread while
  // this one reads the response and then cancels.
  auto pending = std::async(std::launch::async, [this] { return start(); });
  // Reading the response first proves the session is past initialize and waiting for the next line
  // when the stop comes.
  ASSERT_EQ(client_.next_line(), initialize_response("2025-03-26"));
  cancel_.request_stop();
  auto started = pending.get();
  ASSERT_TRUE(started && !*started);
  EXPECT_EQ(started->error().message, "Cancelled");
}

// --- Answers ---

struct AnswerCase {
  std::string_view name, request, answer;
};

constexpr AnswerCase kAnswerCases[] = {
    {"PingIntegerId", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":7,"result":{}})"},
    {"PingTextId", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
     R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
    {"PingLargestId", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
    {"PingWithMeta",
     R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":3}}})",
     R"({"jsonrpc":"2.0","id":1,"result":{}})"},
    {"CarriageReturnRemoved", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r",
     R"({"jsonrpc":"2.0","id":2,"result":{}})"},
    {"PromptsList", R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
     R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
    {"ResourcesList",
     R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{"cursor":"x"}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
    {"ResourceTemplatesList", R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
     R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[]}})"},
    {"PromptsGet", R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"prompts/get"}})"},
    {"ResourcesRead",
     R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"a:b"}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources/read"}})"},
    {"ResourcesSubscribe",
     R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"a:b"}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources/subscribe"}})"},
    {"ResourcesUnsubscribe",
     R"({"jsonrpc":"2.0","id":1,"method":"resources/unsubscribe","params":{"uri":"a:b"}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources/unsubscribe"}})"},
    {"LoggingSetLevel",
     R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"debug"}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"logging/setLevel"}})"},
    {"CompletionComplete",
     R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":"v"}}})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"completion/complete"}})"},
    {"InitializeAgainGetsOurVersion",
     R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
     R"({"jsonrpc":"2.0","id":9,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"fake-server","version":"1.2.3"}}})"},
    {"ToolCallArguments",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":"\u00e9\n","a":[1]}}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":[1],\"b\":\"é\\n\"}"}],"isError":false}})"},
    {"ToolCallWithoutArguments",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"absent"}],"isError":false}})"},
    {"ToolCallNullArguments",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
     R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"absent"}],"isError":false}})"},
    {"ToolThatThrows",
     R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"throw"}})",
     R"({"jsonrpc":"2.0","id":"t","error":{"code":-32603,"message":"Internal error"}})"},
    {"ToolCallError",
     R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"nope","arguments":{}}})",
     R"({"jsonrpc":"2.0","id":"c","error":{"code":-32602,"message":"tool not found"}})"},
};

class AnswerTest : public SessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, WritesTheExactLine) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(std::string(GetParam().request));
  EXPECT_EQ(client_.next_line(), GetParam().answer);
  // One request, one answer: nothing else was written by the time the input closed.
  EXPECT_EQ(finish(std::move(*handle)), "");
}

INSTANTIATE_TEST_SUITE_P(All, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SessionTest, ListsToolDefinitionsWithOptionalMembersOnlyWhenPresent) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = "object";
  schema["properties"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json annotations = nlohmann::ordered_json::object();
  annotations["readOnlyHint"] = true;
  // The first tool has no description and no annotations, so the listing leaves those members out;
  // ordered_json keeps the schema keys in insertion order, type before properties.
  tools_ = {{"plain", std::nullopt, schema, std::nullopt}, {"full", "描述", schema, annotations}};
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"next"}})");
  // The cursor is accepted, yet the whole list comes back in one answer.
  EXPECT_EQ(
      client_.next_line(),
      R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)"
      R"({"name":"plain","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"full","description":"描述","inputSchema":{"type":"object","properties":{}},"annotations":{"readOnlyHint":true}}]}})");
}

TEST_F(SessionTest, AnswersEachRequestOfABatchOnItsOwnLine) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(
      "[" + ping_line(1) +
      R"(,{"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":0.5}},)" +
      ping_line(2) + "]");
  // The two pings of the batch may be answered in either order, so the lines are compared as a
  // set; the progress notification in between gets no answer.
  std::set<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto line = client_.next_line();
    ASSERT_TRUE(line);
    lines.insert(*line);
  }
  EXPECT_EQ(lines, (std::set<std::string>{ping_response(1), ping_response(2)}));
  EXPECT_EQ(finish(std::move(*handle)), "");
}

TEST_F(SessionTest, PassesAHundredMegabyteLine) {
  // 100u << 20 is 104857600 bytes of text, which the size tool reports back.
  const std::size_t size = 100u << 20;
  auto handle = serve();
  ASSERT_TRUE(handle);
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"size","arguments":{"text":")";
  line.append(size, 'x');
  line += R"("}}})";
  client_.send(std::move(line));
  // A generous two-minute wait, since the line passes through the splitter, the decoder and the
  // tool.
  EXPECT_EQ(client_.next_line(std::chrono::minutes(2)),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
                std::to_string(size) + R"("}],"isError":false}})");
}

// --- Lines that end the session, and lines that are skipped ---

struct LineCase {
  std::string_view name, line;
};

// Each line ends the session as if the input had closed, with no error answer written: bad or null
// ids, wrong params, invalid JSON or UTF-8, a blank line, a notification the session does not
// accept, and a private notification whose spelling misses the exact skip match.
constexpr LineCase kEndingLines[] = {
    {"BlankLine", ""},
    {"InvalidJson", R"({"jsonrpc":"2.0","id":1,"method":"ping")"},
    {"UnknownMethodWithBadId", R"({"jsonrpc":"2.0","id":-1,"method":"tools/delete"})"},
    {"StandardNotificationWithId",
     R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})"},
    {"NegativeId", R"({"jsonrpc":"2.0","id":-1,"method":"ping"})"},
    {"FractionalId", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})"},
    {"NullId", R"({"jsonrpc":"2.0","id":null,"method":"ping"})"},
    {"WrongParams", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})"},
    {"StandardNotificationNotAccepted",
     R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"},
    {"PrivateNotificationWithSpace", R"({"jsonrpc":"2.0","method": "notifications/custom"})"},
    {"InvalidUtf8",
     "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"_meta\":{\"x\":\"\xff\"}}}"},
};

class EndingLineTest : public SessionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(EndingLineTest, EndsTheSessionWithoutAnswer) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(std::string(GetParam().line));
  // The ping proves that reading stopped: no answer to it may appear.
  client_.send(ping_line(1));  // never read: the session has ended
  auto ended = wait_for_end(std::move(*handle));
  ASSERT_TRUE(ended && *ended);
  // A bad line ends the session with the same reason as a closed input.
  EXPECT_EQ(**ended, EndReason::InputClosed);
  ASSERT_TRUE(client_.wait_output_released());
  EXPECT_EQ(client_.unread_output(), "");
}

INSTANTIATE_TEST_SUITE_P(All, EndingLineTest, ::testing::ValuesIn(kEndingLines),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Accepted notifications, responses from the client and a cancellation of an unknown id are read
// and ignored.
constexpr LineCase kSkippedLines[] = {
    {"PrivateNotification", R"({"jsonrpc":"2.0","method":"notifications/custom"})"},
    {"PrivateNotificationWithAnyParams",
     R"({"jsonrpc":"2.0","method":"notifications/custom","params":[1,2]})"},
    {"Progress",
     R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1,"total":2,"message":"m"}})"},
    {"RootsListChanged", R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})"},
    {"InitializedAgain", R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"},
    {"CancelledUnknownRequest",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"zz","reason":"r"}})"},
    {"ClientResponse", R"({"jsonrpc":"2.0","id":4,"result":{"roots":[]}})"},
    {"ClientErrorResponse", R"({"jsonrpc":"2.0","id":"q","error":{"code":-1,"message":"no"}})"},
    {"BatchOfResponses",
     R"([{"jsonrpc":"2.0","id":4,"result":{}},{"jsonrpc":"2.0","id":5,"result":{}}])"},
};

class SkippedLineTest : public SessionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SkippedLineTest, WritesNothingAndReadsOn) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(std::string(GetParam().line));
  client_.send(ping_line(1));
  // The ping answer, the only line written, proves that the loop kept reading past the skipped
  // line.
  EXPECT_EQ(client_.next_line(), ping_response(1));
  EXPECT_EQ(finish(std::move(*handle)), "");
}

INSTANTIATE_TEST_SUITE_P(All, SkippedLineTest, ::testing::ValuesIn(kSkippedLines),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct UnknownMethodCase {
  // Several answers are separated by line feeds.
  std::string_view name, line, answers;  // answers: the lines written, in any order
};

// NameNeedsEscaping shows that a method name holding a quote and a control character is escaped
// again in the error message; InABatch shows that the unknown request is answered beside its ping.
constexpr UnknownMethodCase kUnknownMethodCases[] = {
    {"Plain", R"({"jsonrpc":"2.0","id":1,"method":"tools/delete"})",
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tools/delete"}})"},
    {"ClientOnlyMethodWithTextId",
     R"({"jsonrpc":"2.0","id":"s","method":"sampling/createMessage","params":{}})",
     R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"sampling/createMessage"}})"},
    {"AnyParams", R"({"jsonrpc":"2.0","id":2,"method":"x/y","params":[1,"\u00e9"]})",
     R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"x/y"}})"},
    {"NameNeedsEscaping", R"({"jsonrpc":"2.0","id":3,"method":"a\"\u0001"})",
     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"a\"\u0001"}})"},
    {"InABatch",
     R"([{"jsonrpc":"2.0","id":4,"method":"tools/delete"},{"jsonrpc":"2.0","id":5,"method":"ping"}])",
     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"tools/delete"}})"
     "\n"
     R"({"jsonrpc":"2.0","id":5,"result":{}})"},
};

class UnknownMethodTest : public SessionTest,
                          public ::testing::WithParamInterface<UnknownMethodCase> {};

TEST_P(UnknownMethodTest, AnswersMethodNotFoundAndServesOn) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(std::string(GetParam().line));
  std::multiset<std::string> expected;
  for (std::string_view rest = GetParam().answers; !rest.empty();) {
    // find gives npos on the last piece, which min turns into the piece's length.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    expected.insert(std::string(rest.substr(0, end)));
    // Skips the piece and its line feed; min stops at the end. For "a\nb": end 1, "a" taken, 2
    // removed; then end 1, "b" taken, 1 removed, rest empty.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::multiset<std::string> lines;
  // Reads just as many lines as expected, in any order; a multiset keeps equal lines apart.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto line = client_.next_line();
    ASSERT_TRUE(line);
    lines.insert(*line);
  }
  // After the answers, a ping shows the session still serves.
  EXPECT_EQ(lines, expected);
  client_.send(ping_line(9));
  EXPECT_EQ(client_.next_line(), ping_response(9));
  EXPECT_EQ(finish(std::move(*handle)), "");
}

INSTANTIATE_TEST_SUITE_P(All, UnknownMethodTest, ::testing::ValuesIn(kUnknownMethodCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Before the handshake, an unknown method is answered at once, and the handshake then goes on as
// usual with the requested older version.
TEST_F(SessionTest, ServesAfterAnUnknownMethodBeforeTheHandshake) {
  client_.send(discover_line("probe"));
  client_.send(initialize_line("2024-11-05"));
  client_.send(std::string(kInitialized));
  auto started = start();
  ASSERT_TRUE(started && *started);
  // The unknown method's answer comes before the initialize response, following the input order.
  EXPECT_EQ(client_.next_line(), discover_answer("probe"));
  EXPECT_EQ(client_.next_line(), initialize_response("2024-11-05"));
  Serving serving = begin_serving(std::move(**started));
  client_.send(ping_line(1));
  EXPECT_EQ(client_.next_line(), ping_response(1));
  EXPECT_EQ(finish(std::move(serving)), "");
}

// --- The 2026-07-28 revision ---

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";
// Modern results carry serverInfo in _meta, taken from FakeServer's name and version.
constexpr std::string_view kFakeServerInfo =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"fake-server","version":"1.2.3"}})";

// Like gated_call, with kModernMeta added to params.
std::string modern_gated_call(int id, std::string_view gate) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gated","arguments":{"gate":")" +
         std::string(gate) + R"("},)" + std::string(kModernMeta) + "}}";
}

// A modern request opens the session without a handshake, is held until serving begins, and
// then runs beside later requests; a cancelled one is still answered, as in the other era.
TEST_F(SessionTest, AModernRequestOpensTheSessionAndRunsBesideLaterOnes) {
  // The request carries its protocol version in _meta, so start succeeds with no initialize
  // exchange.
  client_.send(modern_gated_call(1, "slow"));
  auto started = start();
  ASSERT_TRUE(started && *started);
  // Nothing is written before serving begins: the first request is held.
  EXPECT_EQ(client_.unread_output(), "");
  Serving serving = begin_serving(std::move(**started));
  // The held call starts only once serving has begun.
  ASSERT_TRUE(gates_->get("slow")->wait_arrivals(1));
  client_.send(R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{)" +
               std::string(kModernMeta) + "}}");
  // In this revision server/discover is a known method with a result, not the -32601 answer of the
  // older exchange.
  EXPECT_EQ(client_.next_line(),
            R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","supportedVersions":)"
            R"(["2026-07-28"],"capabilities":{"tools":{}},"ttlMs":3600000,"cacheScope":"public",)" +
                std::string(kFakeServerInfo) + "}}");
  // Cancels request 1, which is still waiting at its gate.
  client_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,)" +
               std::string(kModernMeta) + "}}");
  client_.send(ping_line(3));  // read after the notification was handled
  EXPECT_EQ(client_.next_line(), ping_response(3));
  gates_->get("slow")->open();
  // The cancelled call is still answered, with the serverInfo _meta added.
  EXPECT_EQ(
      client_.next_line(),
      R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","content":[{"type":"text",)"
      R"("text":"passed slow"}],"isError":false,)" +
          std::string(kFakeServerInfo) + "}}");
  EXPECT_EQ(finish(std::move(serving)), "");
}

// --- Concurrency ---

TEST_F(SessionTest, AnswersToolCallsInTheOrderTheyFinish) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(gated_call(1, "first"));
  client_.send(gated_call(2, "second"));
  // Both calls wait at their gates before either opens, so the answer order depends only on the
  // order of opening.
  ASSERT_TRUE(gates_->get("first")->wait_arrivals(1));
  ASSERT_TRUE(gates_->get("second")->wait_arrivals(1));
  gates_->get("second")->open();
  // Call 2 is answered first although call 1 was sent first.
  EXPECT_EQ(client_.next_line(), gated_response(2, "second"));
  gates_->get("first")->open();
  EXPECT_EQ(client_.next_line(), gated_response(1, "first"));
}

TEST_F(SessionTest, AnswersPingWhileAToolCallRuns) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(gated_call(1, "slow"));
  // While the tool call waits at its gate, no pool thread is held, so the ping is answered at
  // once.
  ASSERT_TRUE(gates_->get("slow")->wait_arrivals(1));
  client_.send(ping_line(2));
  EXPECT_EQ(client_.next_line(), ping_response(2));
  gates_->get("slow")->open();
  EXPECT_EQ(client_.next_line(), gated_response(1, "slow"));
}

TEST_F(SessionTest, StillAnswersACancelledRequest) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(gated_call(5, "slow"));
  ASSERT_TRUE(gates_->get("slow")->wait_arrivals(1));
  // The cancellation does not stop the waiting call; it is still answered once its gate opens.
  client_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
  client_.send(ping_line(6));  // read after the notification was handled
  EXPECT_EQ(client_.next_line(), ping_response(6));
  gates_->get("slow")->open();
  EXPECT_EQ(client_.next_line(), gated_response(5, "slow"));
}

TEST_F(SessionTest, FailedWriteLosesOnlyThatAnswer) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  // Only the next write fails; the initialize response was already written, which is why two
  // attempts are awaited below.
  client_.fail_writes(1, "Broken pipe (os error 32)");
  client_.send(ping_line(1));
  ASSERT_TRUE(client_.wait_write_attempts(2));  // the initialize response, then this one
  client_.send(ping_line(2));
  // The session survived the failed write: only the answer to ping 1 is lost.
  EXPECT_EQ(client_.next_line(), ping_response(2));
  EXPECT_EQ(finish(std::move(*handle)), "");
}

TEST_F(SessionTest, FullQueueMakesRequestsWaitWithoutBlockingWorkers) {
  constexpr int kPings = 150;  // well over the queue's 64 places
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.stall_writes();
  // With writes stalled, the answers fill the outgoing queue and the later request tasks wait for
  // room.
  for (int id = 1; id <= kPings; ++id) client_.send(ping_line(id));
  // A tool call sent after the flood still starts: the serving loop reads on, and request
  // tasks wait for room without holding either of the pool's two threads.
  client_.send(gated_call(kPings + 1, "probe"));
  // The probe reaching its gate while writes are still stalled shows that the reader kept decoding
  // and a pool thread was free to run it.
  ASSERT_TRUE(gates_->get("probe")->wait_arrivals(1));
  gates_->get("probe")->open();
  client_.resume_writes();
  std::set<std::string> lines;
  // kPings ping answers plus the probe's answer, so the loop reads kPings + 1 lines, in any order.
  for (int i = 0; i <= kPings; ++i) {
    auto line = client_.next_line();
    ASSERT_TRUE(line) << "after " << i << " lines";
    lines.insert(*line);
  }
  std::set<std::string> expected{gated_response(kPings + 1, "probe")};
  for (int id = 1; id <= kPings; ++id) expected.insert(ping_response(id));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(finish(std::move(*handle)), "");
}

// --- The end of the session ---

TEST_F(SessionTest, EndsAtEndOfInputWithoutWaitingForRunningRequests) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.send(gated_call(1, "never"));
  ASSERT_TRUE(gates_->get("never")->wait_arrivals(1));
  // finish returns while the gated call is still suspended: the end does not wait for running
  // requests.
  EXPECT_EQ(finish(std::move(*handle)), "");
  // The input is released even though a request still runs.
  EXPECT_TRUE(client_.wait_input_released());
  // The abandoned call may finish later; its answer goes nowhere.
  gates_->get("never")->open();
}

TEST_F(SessionTest, CancellationEndsTheSessionAndReleasesTheOutput) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  cancel_.request_stop();
  // Stopping the source ends serving with Cancelled instead of an input-closed end.
  auto ended = wait_for_end(std::move(*handle));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, EndReason::Cancelled);
  EXPECT_TRUE(client_.wait_output_released());
  // The reader is still inside read_some; it lets go of the input when the client closes.
  EXPECT_FALSE(client_.input_released());
  client_.close_input();
  EXPECT_TRUE(client_.wait_input_released());
}

TEST_F(SessionTest, DroppingTheHandleCancelsTheSession) {
  client_.send(initialize_line("2025-03-26"));
  client_.send(std::string(kInitialized));
  {
    auto started = start();
    ASSERT_TRUE(started && *started);
  }
  // The handle was destroyed at the end of the block above, and that alone requested the stop and
  // released the output.
  EXPECT_TRUE(cancel_.stop_requested());
  EXPECT_TRUE(client_.wait_output_released());
}

TEST_F(SessionTest, WaitingForTheEndRaisesTheSignalAfterwards) {
  auto handle = serve();
  ASSERT_TRUE(handle);
  client_.close_input();
  auto ended = wait_for_end(std::move(*handle));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, EndReason::InputClosed);
  // Even a normal end, caused by the closed input, requests a stop on the session's stop_source
  // once the end is known.
  EXPECT_TRUE(cancel_.stop_requested());
}

}  // namespace
}  // namespace mcp_session
