// The real binary against hostile clients, hostile servers and a secret key: real pipes, real
// loopback sockets, real TLS.
#include "child_process.hpp"
#include "common/json.hpp"
#include "fake_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::ChildEnv;
using sorvane::testing::ChildProcess;
using sorvane::testing::FakeService;
using sorvane::testing::LoopbackServer;
using sorvane::testing::SlowService;

// Bounds for a program that holds a few lines and a few answers at a time.
constexpr long kMaxPeakRssKb = 100 * 1024;
// The program runs one worker per core; beside them it may keep a few threads of its own.
constexpr long kMaxThreadsBesideWorkers = 60;
// Upper bound on the child's thread count: one worker per reported core plus
// kMaxThreadsBesideWorkers. hardware_concurrency may report 0, so the core count is floored at 1;
// a report of 0 gives 1 + 60 = 61.
long max_threads() {
  return static_cast<long>(std::max(1u, std::thread::hardware_concurrency())) +
         kMaxThreadsBesideWorkers;
}
#ifdef __SANITIZE_ADDRESS__
// Shadow memory and the quarantine of freed blocks swamp the figure.
constexpr bool kPeakRssIsMeaningful = false;
#else
// Without the address sanitizer, the VmHWM figure read from the child is compared against
// kMaxPeakRssKb. The figure is recorded either way.
constexpr bool kPeakRssIsMeaningful = true;
#endif

// Regex for the last stderr line: a bracketed millisecond timestamp, an INFO tag wrapped in ANSI
// colour escapes, then the stop message. The trailing \n$ means the search only matches if this
// line ends the whole text.
const std::string kStoppedLine =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - sorvane mcp server stopped\n$)";

// Builds one newline-terminated JSON-RPC tools/call request for chat_to_image. ordered_json keeps
// the keys in insertion order, so the bytes written are predictable.
std::string tool_call(long id, std::string_view prompt, const std::vector<std::string>& images) {
  nlohmann::ordered_json call = {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params",
       {{"name", "chat_to_image"}, {"arguments", {{"prompt", prompt}, {"image_paths", images}}}}}};
  // The trailing newline frames the request, since each message the child reads is one line.
  return common::write_json(call) + "\n";
}

// Expected error reply for a given id. It has no newline because read_line results are compared
// against it, and its key order is the one the child is expected to emit.
std::string error_line(long id, int code, std::string_view message) {
  nlohmann::ordered_json error = {
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return common::write_json(error);
}

// Expected successful tool reply: one text content item and isError false, in the child's key
// order.
std::string answer_line(long id, std::string_view text) {
  nlohmann::ordered_json answer = {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}}}};
  return common::write_json(answer);
}

// Ping request built by hand, with the numeric id spliced in as text; ping(7) gives
// {"jsonrpc":"2.0","id":7,"method":"ping"} followed by a newline.
std::string ping(long id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"ping"})"
         "\n";
}
// Matching reply with an empty result and no newline; pong(7) is
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string pong(long id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

// Concatenates count copies of piece after reserving once; repeat("[", 3) is "[[[" and a count of
// 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text.append(piece);
  return text;
}

// Body of a chat completion reply with one choice. The content is spliced in unescaped, so callers
// pass text that is already valid inside a JSON string.
std::string reply_body(std::string_view content) {
  return R"({"id":"r1","created":1,"model":"glm-4v-flash","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(content) + R"("},"finish_reason":"stop"}]})";
}

// Ends the session and expects the clean way out: status 0 and the closing log line last.
void expect_clean_exit(ChildProcess& child) {
  // Closing stdin gives the child end of input, which is how every session here is ended.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(std::regex_search(child.stderr_text(), std::regex(kStoppedLine)))
      << child.stderr_text();
}

// Fixture shared by the client tests: a fake service per test, plus the base URL and key handed
// over through ChildEnv. Members build in declaration order, so service_ exists before its
// base_url() is taken.
class HostileClientTest : public ::testing::Test {
 protected:
  FakeService service_;
  ChildEnv base_url_{"SORVANE_BASE_URL", service_.base_url()};
  ChildEnv key_{"API_KEY", "hostile-client-key"};
};

// Hostile lines ----------------------------------------------------------------------------

TEST_F(HostileClientTest, HundredMegabyteRequestIsAnsweredAndServingGoesOn) {
  // Each test starts the binary fresh and completes the handshake before writing anything else.
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  // A tools/call line of just over 100 MiB. The prompt is 100u << 20 = 104857600 'a' bytes, sent
  // for a tool name the child is expected not to know.
  std::string huge =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"no_such_tool",)"
      R"("arguments":{"prompt":")" +
      std::string(100u << 20, 'a') +
      R"(","image_paths":[]}}})"
      "\n";
  // The huge call and a ping go out in one write, so the ping sits directly behind the huge line
  // in the pipe.
  child.write(huge + ping(2));
  // Swapping with an empty string releases the test's own 100 MiB buffer now rather than at scope
  // end.
  std::string().swap(huge);

  // Answers go out as requests finish: the ping may overtake the huge call.
  std::set<std::string> answers{child.read_line(60s).value_or("(none)"),
                                child.read_line().value_or("(none)")};
  // A set compares the two answers regardless of order. A missing line shows up as "(none)" and
  // fails the comparison.
  EXPECT_EQ(answers, (std::set<std::string>{error_line(1, -32602, "tool not found"), pong(2)}));
  // Here the peak resident size is only recorded, not checked against kMaxPeakRssKb.
  RecordProperty("child_peak_rss_kb",
                 std::to_string(child.proc_field("status", "VmHWM").value_or(-1)));
  expect_clean_exit(child);
}

// One parameter of the undecodable-line suite: a name suffix for the test instance and the raw
// line, which may hold invalid UTF-8 bytes or embedded NULs.
struct UndecodableCase {
  std::string_view name;
  std::string line;
};

// Lines are built during static initialisation; the nested cases go 100000 levels deep. The two
// NUL cases pass explicit lengths, 43 and 41, because construction from a plain char pointer would
// stop at the embedded NUL.
const UndecodableCase kUndecodableCases[] = {
    {"DeepArraysInParams", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"x":)" +
                               repeat("[", 100000) + repeat("]", 100000) + "}}}"},
    {"DeepObjectsInArguments",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chat_to_image","arguments":)" +
         repeat(R"({"a":)", 100000) + "1" + repeat("}", 100000) + "}}"},
    {"UnclosedBrackets", repeat("[", 100000)},
    // Not dropped as an unknown notification: it does not parse as an object.
    {"DeepUnknownNotification",
     R"({"jsonrpc":"2.0","method":"notifications/custom","params":{"x":)" + repeat("[", 100000) +
         repeat("]", 100000) + "}}"},
    {"InvalidUtf8InId", "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}"},
    {"OverlongNulInId", "{\"jsonrpc\":\"2.0\",\"id\":\"\xc0\x80\",\"method\":\"ping\"}"},
    {"EncodedSurrogateInId", "{\"jsonrpc\":\"2.0\",\"id\":\"\xed\xa0\x80\",\"method\":\"ping\"}"},
    {"InvalidUtf8InUnknownNotification",
     "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\xfe\"}"},
    {"RawNulInString",
     std::string("{\"jsonrpc\":\"2.0\",\"id\":\"a\0b\",\"method\":\"ping\"}", 43)},
    {"NulBetweenTokens", std::string("{\"jsonrpc\":\"2.0\",\0\"id\":1,\"method\":\"ping\"}", 41)},
};

// Combines the client fixture with a parameter, so each case gets its own fake service and key.
class UndecodableLineTest : public HostileClientTest,
                            public ::testing::WithParamInterface<UndecodableCase> {};

// An undecodable line ends the session without an answer, whatever it holds.
TEST_P(UndecodableLineTest, EndsTheSessionWithoutAnAnswer) {
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  // A ping first proves the session was serving before the bad line arrives.
  child.write(ping(1));
  EXPECT_EQ(child.read_line(), pong(1));
  // The case line gets the newline framing; everything before that newline is the hostile payload.
  child.write(GetParam().line + "\n");
  // The child must exit with status 0 on its own, and stdout must hold nothing beyond the pong
  // already read.
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  EXPECT_EQ(child.drain_stdout(), "");
  EXPECT_TRUE(std::regex_search(child.stderr_text(), std::regex(kStoppedLine)))
      << child.stderr_text();
}

// The fourth argument names each instance after its case, for example
// All/UndecodableLineTest.EndsTheSessionWithoutAnAnswer/RawNulInString.
INSTANTIATE_TEST_SUITE_P(All, UndecodableLineTest, ::testing::ValuesIn(kUndecodableCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(HostileClientTest, EscapedNulTravelsAsText) {
  service_.reply_with_content(R"("x\u0000y")");
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  // The id carries an escaped NUL and must come back unchanged in the same escaped form.
  child.write(R"({"jsonrpc":"2.0","id":"a\u0000b","method":"ping"})"
              "\n");
  EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":"a\u0000b","result":{}})");
  // The prompt is built with an explicit length of 3, so it holds a real NUL byte, and it goes
  // through tool_call's JSON writer.
  child.write(tool_call(2, std::string("p\0q", 3), {}));
  // The answer text must keep the service's NUL: "x\0y" with length 3.
  EXPECT_EQ(child.read_line(), answer_line(2, std::string("x\0y", 3)));
  expect_clean_exit(child);

  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"({"type":"text","text":"p\u0000q"})"), std::string::npos);
}

// A path is a name up to its end: a NUL inside must not make it name a shorter, existing file.
TEST_F(HostileClientTest, PathWithEmbeddedNulIsRefused) {
  // The file name is made unique per test process with the pid and placed in the system temp
  // directory.
  auto file =
      std::filesystem::temp_directory_path() / ("sorvane_nul_" + std::to_string(::getpid()));
  // A real file sits at the prefix, so a path cut short at the NUL would name something that
  // exists.
  std::ofstream(file, std::ios::binary) << "not to be read";
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  // The image path is the file name followed by NUL and ".png". Those 5 bytes are counted
  // explicitly so the NUL survives.
  child.write(tool_call(1, "q", {file.string() + std::string("\0.png", 5)}));
  // The call must fail with exactly this error text.
  EXPECT_EQ(child.read_line(), error_line(1, -32700, "Invalid argument (os error 22)"));
  expect_clean_exit(child);
  // The temp file is removed only after the child has exited.
  std::filesystem::remove(file);
  // No POST reached the service: the refused path stopped the call before any question was sent.
  EXPECT_TRUE(service_.posts().empty());
}

// Floods and a client that stops listening ------------------------------------------------

TEST_F(HostileClientTest, BurstOfTenThousandPingsIsAnsweredInBoundedMemory) {
  // 10000 pings with ids 0 to 9999.
  constexpr long kPings = 10000;
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  std::string burst;
  // The whole burst is built in memory first; each ping ends in a newline, so the concatenation is
  // 10000 separate lines.
  for (long id = 0; id < kPings; ++id) burst += ping(id);
  // Written beside the reading: the answers fill the pipe long before the burst is through.
  std::thread writer([&] { child.write(burst); });

  std::set<std::string> answers;
  for (long id = 0; id < kPings; ++id) {
    auto line = child.read_line();
    // If read_line returns nothing, the loop stops and the size check below then fails.
    if (!line) break;
    answers.insert(*line);
  }
  writer.join();
  // A set drops duplicates, so 10000 entries means 10000 distinct pongs.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPings));
  // Samples every 997th id (0, 997, up to 9970, eleven ids) instead of checking all 10000.
  for (long id = 0; id < kPings; id += 997) EXPECT_TRUE(answers.count(pong(id))) << id;
  EXPECT_EQ(child.read_line(200ms), std::nullopt);  // nothing answered twice

  // VmHWM is the kernel's peak resident set size for the process, in kB.
  auto peak = child.proc_field("status", "VmHWM");
  ASSERT_TRUE(peak);
  // Under the address sanitizer the bound is skipped, but the figure is still recorded below.
  if (kPeakRssIsMeaningful) {
    EXPECT_LT(*peak, kMaxPeakRssKb);
  }
  RecordProperty("child_peak_rss_kb", std::to_string(*peak));
  expect_clean_exit(child);
}

TEST_F(HostileClientTest, ThousandConcurrentCallsAreAllAnsweredWithFewThreads) {
  constexpr long kCalls = 1000;
  // Slow service built with a 1s duration and an "ok" reply body; the expected answers below all
  // carry "ok".
  SlowService slow(1s, reply_body("ok"));
  // Declared after the fixture's base_url_, so for the child started below SORVANE_BASE_URL is
  // meant to name the slow service.
  ChildEnv slow_base_url("SORVANE_BASE_URL", slow.base_url());
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  std::string calls;
  // Ids run from 1 to 1000, each call with a distinct prompt, q1 to q1000.
  for (long id = 1; id <= kCalls; ++id) calls += tool_call(id, "q" + std::to_string(id), {});
  // As with the ping burst, writing runs beside reading so neither pipe can stall the other.
  std::thread writer([&] { child.write(calls); });

  long most_threads = 0;
  std::set<std::string> answers;
  // The 60s cap keeps the loop finite if answers stop coming.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answers.size() < static_cast<std::size_t>(kCalls) &&
         std::chrono::steady_clock::now() < deadline) {
    // The thread count is sampled between reads. most_threads keeps the highest value seen, and
    // stays 0 if the field could never be read.
    most_threads = std::max(most_threads, child.proc_field("status", "Threads").value_or(0));
    // The 20ms read timeout keeps the thread sampling frequent while answers trickle in.
    if (auto line = child.read_line(20ms)) answers.insert(*line);
  }
  writer.join();
  // All 1000 distinct answers must have arrived before the deadline.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (long id = 1; id <= kCalls; ++id) {
    ASSERT_TRUE(answers.count(answer_line(id, "ok"))) << "no answer for call " << id;
  }
  // They really overlapped: a program that served them one by one keeps one waiting.
  EXPECT_GT(slow.most_waiting(), 100);
  // A positive count shows the sampling really read the field.
  EXPECT_GT(most_threads, 0);
  // On 8 cores, for example, the cap is 8 + 60 = 68 threads, far below one thread per pending
  // call.
  EXPECT_LT(most_threads, max_threads());
  RecordProperty("child_most_threads", std::to_string(most_threads));
  RecordProperty("service_most_waiting", std::to_string(slow.most_waiting()));
  RecordProperty("child_peak_rss_kb",
                 std::to_string(child.proc_field("status", "VmHWM").value_or(-1)));
  expect_clean_exit(child);
}

TEST_F(HostileClientTest, ClientClosingItsReadEndDoesNotKillTheProgram) {
  // Three calls, each expected to cost exactly one write when its answer goes out.
  constexpr long kCalls = 3;
  service_.reply_with_content(R"("late")");
  // Replies are held until release(), so every call stays pending at the service.
  service_.hold_replies();
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  for (long id = 1; id <= kCalls; ++id) child.write(tool_call(id, "q", {}));
  // Waits until the service holds all three POSTs, so every call is in flight before stdout is
  // closed.
  ASSERT_TRUE(service_.wait_for_posts(kCalls));
  // Every call has logged its line; from here the program's only writes are the answers.
  auto writes_before = child.proc_field("io", "syscw");
  ASSERT_TRUE(writes_before);
  // Closing the test's read end makes the child's next writes to stdout fail with a broken pipe.
  child.close_stdout();
  // Releasing the held replies lets the three answers be written into the closed pipe.
  service_.release();

  // Poll the kernel's count of write calls until every answer has met the broken pipe.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto writes = child.proc_field("io", "syscw");
    if (!writes || *writes >= *writes_before + kCalls) break;  // gone, or done writing
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);  // polling a counter, not syncing
  }
  // At least three more write calls, one per answer, show that every answer was attempted.
  EXPECT_GE(child.proc_field("io", "syscw").value_or(0), *writes_before + kCalls);
  // A zero-length wait that returns nothing means the child is still running after the failed
  // writes.
  EXPECT_EQ(child.wait(0s), std::nullopt) << "the program died: " << child.stderr_text();
  child.write(ping(9));  // still read, its answer lost as well
  expect_clean_exit(child);
}

TEST_F(HostileClientTest, ClientClosingItsReadEndBeforeTheHandshakeFailsIt) {
  // The read end is closed before any exchange, so the reply to initialize is the first write to
  // hit the broken pipe.
  ChildProcess child(SORVANE_BINARY);
  child.close_stdout();
  // The initialize request is written by hand, since no reply can be read back.
  child.write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n");
  // At this stage the failure ends the program: exit status 1 and exactly this one line on stderr.
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(
      child.stderr_text(),
      "Error: Send message error Broken pipe (os error 32), when sending initialize response\n");
}

// A service answering with nesting that no reader should follow gets the reader's own text.
struct DeepReplyCase {
  std::string_view name;
  std::string body;
  // The exact error text the call's answer must carry for this body.
  std::string_view message;
};

// Each body nests 100000 levels deep; the first two are never closed, and the third is balanced
// but sits under the error member.
const DeepReplyCase kDeepReplyCases[] = {
    {"Arrays", repeat("[", 100000), "recursion limit exceeded at line 1 column 128"},
    {"ObjectsInAChoice",
     R"({"created":1,"model":"m","choices":[{"index":0,"message":)" + repeat(R"({"a":)", 100000),
     "recursion limit exceeded at line 1 column 678"},
    {"UnderTheErrorMember", R"({"error":)" + repeat("[", 100000) + repeat("]", 100000) + "}",
     "recursion limit exceeded at line 1 column 136"},
};

class DeepReplyTest : public HostileClientTest,
                      public ::testing::WithParamInterface<DeepReplyCase> {};

TEST_P(DeepReplyTest, FailsTheCallWithTheReaderText) {
  // The service answers with status 200 and the deep body.
  service_.reply_with(200, GetParam().body);
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  child.write(tool_call(1, "q", {}));
  // The parser's own message must come back as the error text of the call.
  EXPECT_EQ(child.read_line(), error_line(1, -32700, GetParam().message));
  expect_clean_exit(child);
}

INSTANTIATE_TEST_SUITE_P(All, DeepReplyTest, ::testing::ValuesIn(kDeepReplyCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Hostile servers ---------------------------------------------------------------------------

enum class Fault {
  // Each value names one way FaultyServer fails; make_server, fault_name, failure_message and
  // expected_requests all switch on it.
  RedirectForever,
  SelfSigned,
  Expired,
  WrongHost,
  BodyCutShort,
  RedirectToFile,
  RedirectToFtp,
  RedirectToDict,
};

// The name is used in test instance names and in SCOPED_TRACE. The empty return after the switch
// only covers values outside the enum.
std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::RedirectForever:
      return "RedirectForever";
    case Fault::SelfSigned:
      return "SelfSigned";
    case Fault::Expired:
      return "Expired";
    case Fault::WrongHost:
      return "WrongHost";
    case Fault::BodyCutShort:
      return "BodyCutShort";
    case Fault::RedirectToFile:
      return "RedirectToFile";
    case Fault::RedirectToFtp:
      return "RedirectToFtp";
    case Fault::RedirectToDict:
      return "RedirectToDict";
  }
  return "";
}

// All eight faults, combined below with both targets for 16 test instances.
constexpr Fault kFaults[] = {Fault::RedirectForever, Fault::SelfSigned,    Fault::Expired,
                             Fault::WrongHost,       Fault::BodyCutShort,  Fault::RedirectToFile,
                             Fault::RedirectToFtp,   Fault::RedirectToDict};

// Where the faulty server sits: behind an image URL, or at the service's base URL.
enum class Target { Image, Service };

// A loopback server that fails every request in one way, and the text the client must read.
class FaultyServer {
 public:
  // fault_ is declared before server_, so it is set first; make_server is static and needs only
  // the fault.
  explicit FaultyServer(Fault fault) : fault_(fault), server_(make_server(fault)) {}

  // The image URL, or the base URL to which "/chat/completions" is appended.
  std::string url(Target target) const {
    // For RedirectForever the path gets a /hop/0 prefix, so the service base becomes
    // /hop/0/api/paas/v4.
    std::string path = target == Target::Image ? "/image.png" : "/api/paas/v4";
    if (fault_ == Fault::RedirectForever) path = "/hop/0" + path;
    return server_->url(path);
  }
  std::string failure_message(Target target) const {
    // For the service, the requested URL is the base plus /chat/completions, for example
    // .../hop/0/api/paas/v4/chat/completions.
    std::string requested = url(target) + (target == Target::Service ? "/chat/completions" : "");
    switch (fault_) {
      case Fault::RedirectForever:
        // Nine redirects are followed; the tenth ends the request at the URL that sent it.
        return "error following redirect for url (" +
               std::regex_replace(requested, std::regex("/hop/0/"), "/hop/9/") + ")";
      // A cut body gives a decoding error whose text names no URL.
      case Fault::BodyCutShort:
        return "error decoding response body";
      // Certificate faults and redirects to other schemes all give the sending error, naming the
      // URL first requested.
      default:
        return "error sending request for url (" + requested + ")";
    }
  }
  // Requests that reached the handler: none through a refused certificate, one before a
  // refused redirect, ten in a redirect loop.
  std::size_t expected_requests() const {
    switch (fault_) {
      case Fault::RedirectForever:
        return 10;
      case Fault::SelfSigned:
      case Fault::Expired:
      case Fault::WrongHost:
        return 0;
      default:
        return 1;
    }
  }
  // Returns the requests the loopback server recorded.
  std::vector<httplib::Request> requests() const { return server_->requests(); }

 private:
  static std::unique_ptr<LoopbackServer> make_server(Fault fault) {
    // Handler that serves a normal completion with content "served"; the three certificate faults
    // put it behind their TLS setup.
    auto answer = [](const httplib::Request&, httplib::Response& response) {
      response.set_content(reply_body("served"), "application/json");
    };
    // Makes a handler that answers every request with a 302 to one fixed location.
    auto redirect_to = [](std::string location) {
      return [location](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(location, 302);
      };
    };
    // The test data directory holds the expired and wrong-host certificate and key pairs.
    const std::string data = SORVANE_TEST_DATA_DIR;
    switch (fault) {
      case Fault::RedirectForever:
        return std::make_unique<LoopbackServer>(
            [](const httplib::Request& request, httplib::Response& response) {
              std::smatch hop;
              // Captures the hop number and the rest of the path; /hop/3/image.png gives 3 and
              // /image.png, and the redirect goes to /hop/4/image.png.
              std::regex_match(request.path, hop, std::regex("/hop/(\\d+)(/.*)"));
              // 307 keeps the POST a POST all along the loop.
              response.set_redirect("/hop/" + std::to_string(std::stoi(hop[1]) + 1) + hop[2].str(),
                                    307);
            });
      case Fault::SelfSigned:
        return std::make_unique<LoopbackServer>(SORVANE_SELF_SIGNED_DIR "/self_signed_cert.pem",
                                                SORVANE_SELF_SIGNED_DIR "/self_signed_key.pem",
                                                answer);
      case Fault::Expired:
        return std::make_unique<LoopbackServer>(data + "/expired_cert.pem",
                                                data + "/expired_key.pem", answer);
      case Fault::WrongHost:
        return std::make_unique<LoopbackServer>(data + "/wrong_host_cert.pem",
                                                data + "/wrong_host_key.pem", answer);
      case Fault::BodyCutShort:
        return std::make_unique<LoopbackServer>(
            [](const httplib::Request&, httplib::Response& response) {
              // Promises 1000 bytes, sends 20 and drops the connection.
              response.set_content_provider(1000, "application/json",
                                            [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              // Writes the whole 20-byte literal; returning false
                                              // then ends the provider, leaving 980 of the
                                              // promised 1000 bytes unsent.
                                              sink.write(R"({"id":"r1","created")", 20);
                                              return false;
                                            });
            });
      case Fault::RedirectToFile:
        // The redirect handlers answer once with a location in another scheme, which the child
        // must not follow.
        return std::make_unique<LoopbackServer>(redirect_to("file:///etc/passwd"));
      case Fault::RedirectToFtp:
        return std::make_unique<LoopbackServer>(redirect_to("ftp://127.0.0.1/image.png"));
      case Fault::RedirectToDict:
        return std::make_unique<LoopbackServer>(redirect_to("dict://127.0.0.1:1/d:image"));
    }
    // Reached only for a value outside the enum.
    return nullptr;
  }

  Fault fault_;
  std::unique_ptr<LoopbackServer> server_;
};

// Fixture holding only a fake service and a key; each test sets the base URL itself, pointing at
// either the faulty server or the fake service.
class NetworkFaultTest : public ::testing::TestWithParam<std::tuple<Fault, Target>> {
 protected:
  FakeService service_;
  ChildEnv key_{"API_KEY", "network-fault-key"};
};

TEST_P(NetworkFaultTest, FailsTheCallWithTheClientText) {
  auto [fault, target] = GetParam();
  FaultyServer faulty(fault);
  // With the service as target, the faulty server is the base URL. With the image as target, the
  // fake service is the base URL and the image URL points at the faulty server.
  ChildEnv base_url("SORVANE_BASE_URL",
                    target == Target::Service ? faulty.url(Target::Service) : service_.base_url());
  std::vector<std::string> images;
  if (target == Target::Image) images.push_back(faulty.url(Target::Image));

  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  child.write(tool_call(1, "q", images));
  // The HTTP client's text for the fault must come back as the call's error.
  EXPECT_EQ(child.read_line(), error_line(1, -32700, faulty.failure_message(target)));
  expect_clean_exit(child);

  // Request counts: ten for the redirect loop, one before a refused redirect or a cut body, none
  // through a refused certificate.
  EXPECT_EQ(faulty.requests().size(), faulty.expected_requests());
  // Whichever target failed, the fake service must receive no POST.
  EXPECT_TRUE(service_.posts().empty()) << "a failed image must stop the question";
}

INSTANTIATE_TEST_SUITE_P(All, NetworkFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Target::Image, Target::Service)),
                         [](const auto& test_case) {
                           // Instance names join the fault and the target, for example
                           // SelfSignedBehindImage or RedirectForeverAtService.
                           return std::string(fault_name(std::get<0>(test_case.param))) +
                                  (std::get<1>(test_case.param) == Target::Image ? "BehindImage"
                                                                                 : "AtService");
                         });

// Secrets -----------------------------------------------------------------------------------

struct KeyCase {
  std::string_view name;
  std::string key;
  std::vector<std::string> traces;  // pieces that must never show on either stream
};

// Traces are pieces of the key; the line-feed key also carries a header-like tail that must not
// surface either.
const KeyCase kKeyCases[] = {
    {"Plain", "sk-SECRET-5f0c9a71e3", {"SECRET-5f0c9a71e3"}},
    // Cannot be carried in a header: refused before anything is sent.
    {"WithLineFeed", "sk-SECRET-5f0c9a71e3\nX-Tail: TAIL-b27d", {"SECRET-5f0c9a71e3", "TAIL-b27d"}},
};

class SecretKeyTest : public ::testing::TestWithParam<KeyCase> {
 protected:
  // Runs one call with `base_url` and `images`; checks that no trace of the key shows on
  // standard output or standard error, and that the call was answered.
  void expect_no_trace(const std::string& base_url, const std::vector<std::string>& images) {
    // For this one call, the base URL comes from the argument.
    ChildEnv base("SORVANE_BASE_URL", base_url);
    ChildProcess child(SORVANE_BINARY);
    ASSERT_TRUE(child.handshake());
    child.write(tool_call(1, "q", images));
    auto answer = child.read_line();
    ASSERT_TRUE(answer);
    // Any answer for id 1, result or error, is accepted; only the leak checks below decide the
    // test.
    EXPECT_TRUE(answer->starts_with(R"({"jsonrpc":"2.0","id":1,)")) << *answer;
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    // Standard output is the first answer plus anything still unread after exit.
    std::string out = *answer + child.drain_stdout();
    for (const std::string& trace : GetParam().traces) {
      EXPECT_EQ(out.find(trace), std::string::npos) << out;
      EXPECT_EQ(child.stderr_text().find(trace), std::string::npos) << child.stderr_text();
    }
  }

  FakeService service_;
  // GetParam is usable while the fixture's members are built, so each instance gets its own key.
  ChildEnv key_{"API_KEY", GetParam().key};
};

// The service's bodies never repeat the key, so any trace of it would be the program's own.
TEST_P(SecretKeyTest, NeverShowsOnEitherStream) {
  struct Reply {
    std::string_view name;
    int status;
    std::string body;
  };
  // Five replies: a success, statuses 401, 418 and 500 with JSON, plain text and HTML bodies, and
  // a 200 whose body is an error object.
  const Reply replies[] = {
      {"Answered", 200, reply_body("fine")},
      {"Unauthorized", 401, R"({"error":{"code":"1000","message":"bad key"}})"},
      {"Teapot", 418, "teapot"},
      {"ServerError", 500, "<html>down</html>"},
      {"ServiceReportedError", 200, R"({"error":{"code":"1113","message":"no quota"}})"},
  };
  for (const Reply& reply : replies) {
    SCOPED_TRACE(reply.name);
    // Each reply_with replaces the previous reply, and each run starts its own child.
    service_.reply_with(reply.status, reply.body);
    expect_no_trace(service_.base_url(), {});
  }
  {
    SCOPED_TRACE("MissingImage");
    // The image URL asks the fake service for missing.png.
    expect_no_trace(service_.base_url(), {service_.image_url("missing.png")});
  }
  // Three of the faults, each with a fresh FaultyServer placed at the service URL.
  for (Fault fault : {Fault::RedirectForever, Fault::SelfSigned, Fault::BodyCutShort}) {
    SCOPED_TRACE(fault_name(fault));
    FaultyServer faulty(fault);
    expect_no_trace(faulty.url(Target::Service), {});
  }
  {
    SCOPED_TRACE("Refused");
    // Bound but not listening: connections are refused, and the port stays ours.
    asio::io_context context;
    // The acceptor is opened and bound to an ephemeral loopback port but never listens; it stays
    // bound until the end of the block.
    asio::ip::tcp::acceptor closed(context);
    closed.open(asio::ip::tcp::v4());
    closed.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    expect_no_trace("http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()), {});
  }

  // The key did reach the process: it went out where it belongs, or nowhere at all.
  auto posts = service_.posts();
  // A key with a line feed must never go out, so the service sees no POST at all.
  if (GetParam().key.find('\n') != std::string::npos) {
    EXPECT_TRUE(posts.empty());
  } else {
    // Otherwise every POST, from all the runs above, carries exactly the bearer header.
    ASSERT_FALSE(posts.empty());
    for (const auto& post : posts) {
      EXPECT_EQ(post.get_header_value("Authorization"), "Bearer " + GetParam().key);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, SecretKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct RedirectCase {
  std::string_view name;
  int status;
  std::string_view host;    // the host name the redirect names; empty: a path on the same server
  std::string_view method;  // what arrives after the redirect
  bool keeps_key;
};

// 307 and 308 keep the POST, while 302 arrives as GET; only the same-origin case keeps the
// Authorization header.
const RedirectCase kRedirectCases[] = {
    {"OtherHostName", 307, "localhost", "POST", false},
    {"OtherPort", 308, "127.0.0.1", "POST", false},
    {"OtherHostNameAsGet", 302, "localhost", "GET", false},
    // The counterpart that shows the header is there to be seen: one origin keeps it.
    {"SameOrigin", 307, "", "POST", true},
};

class RedirectedKeyTest : public ::testing::TestWithParam<RedirectCase> {
 protected:
  static constexpr std::string_view kKey = "sk-redirected-31d7";
  ChildEnv key_{"API_KEY", std::string(kKey)};
};

TEST_P(RedirectedKeyTest, GoesOnlyToTheOriginItWasMeantFor) {
  auto answer = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(reply_body("moved"), "application/json");
  };
  // The second server answers every path with "moved" and is the target for the other-host cases.
  LoopbackServer second(answer);
  const bool same_server = GetParam().host.empty();
  // For the same server the target is a bare path; otherwise it is a full URL on the second server
  // under the case's host name.
  const std::string target = same_server ? "/moved/chat/completions"
                                         : second.url("/moved/chat/completions", GetParam().host);
  const int status = GetParam().status;
  // The first server redirects everything except /moved/ paths, which it answers itself, so a
  // same-origin redirect lands back here.
  LoopbackServer first([&](const httplib::Request& request, httplib::Response& response) {
    if (request.path.starts_with("/moved/")) return answer(request, response);
    response.set_redirect(target, status);
  });

  ChildEnv base_url("SORVANE_BASE_URL", first.url("/api/paas/v4"));
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  child.write(tool_call(1, "q", {}));
  EXPECT_EQ(child.read_line(), answer_line(1, "moved"));
  expect_clean_exit(child);

  // The first recorded request is the original POST, which must carry the key.
  auto sent = first.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].get_header_value("Authorization"), "Bearer " + std::string(kKey));
  // On the same server, the redirected request is everything after the first; otherwise it is
  // whatever the second server recorded.
  auto received = same_server ? std::vector(sent.begin() + 1, sent.end()) : second.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/moved/chat/completions");
  EXPECT_EQ(received[0].method, GetParam().method);
  // The Authorization header must be present exactly when the case keeps the key.
  EXPECT_EQ(received[0].has_header("Authorization"), GetParam().keeps_key);
  if (!GetParam().keeps_key) {
    // When the key is dropped, no header value of any name may contain it.
    for (const auto& [name, value] : received[0].headers) {
      EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
  }
}

// Instance names come from the case names, for example
// All/RedirectedKeyTest.GoesOnlyToTheOriginItWasMeantFor/SameOrigin.
INSTANTIATE_TEST_SUITE_P(All, RedirectedKeyTest, ::testing::ValuesIn(kRedirectCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace sorvane
