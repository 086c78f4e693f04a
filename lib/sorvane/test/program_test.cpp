// The sorvane binary as an MCP client runs it: real pipes, real exit statuses.
#include "child_process.hpp"
#include "common/json.hpp"
#include "fake_service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sorvane {
namespace {

using sorvane::testing::ChildEnv;
using sorvane::testing::ChildProcess;
using sorvane::testing::FakeService;

// Each message ends in a newline because the binary reads one JSON message per line. line_of
// strips the newline for run_exchange, which adds its own.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Matches the prefix of each info log line: a bracketed timestamp with milliseconds, then INFO
// between the terminal escape codes for bold green and reset.
const std::string kInfoLine =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - )";

class ProgramTest : public ::testing::Test {
 protected:
  // Declared first so its base URL exists when base_url_ is built. The two ChildEnv members give
  // the child the service address and a key the tests can search for.
  FakeService service_;
  ChildEnv base_url_{"SORVANE_BASE_URL", service_.base_url()};
  ChildEnv key_{"API_KEY", "program-test-key"};
};

TEST_F(ProgramTest, EmptyInputFailsTheHandshake) {
  // With no input at all, the handshake's first read meets end of input. The process exits 1 with
  // that reason and writes nothing to standard output.
  ChildProcess child(SORVANE_BINARY);
  child.close_stdin();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "Error: connection closed: initialized request\n");
  EXPECT_EQ(child.drain_stdout(), "");
}

TEST_F(ProgramTest, InputClosedBeforeInitializedNotificationFails) {
  ChildProcess child(SORVANE_BINARY);
  // The initialize request is answered, but input ends before the notification, so the handshake
  // fails at its second step.
  child.write(kInitialize);
  auto answer = child.read_line();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << *answer;
  child.close_stdin();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "Error: connection closed: initialize notification\n");
}

TEST_F(ProgramTest, ServesUntilInputEndsAndIgnoresArguments) {
  // The arguments must not change the session. The first line read is the initialize answer, and
  // regex_match over all of standard error allows exactly the started and stopped lines.
  ChildProcess child(SORVANE_BINARY, {"--help", "-v"});
  child.write(kInitialize);
  child.write(kInitialized);
  child.write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  ASSERT_TRUE(child.read_line());
  EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(
      std::regex_match(child.stderr_text(), std::regex(kInfoLine + "sorvane mcp server started\n" +
                                                       kInfoLine + "sorvane mcp server stopped\n")))
      << child.stderr_text();
}

TEST_F(ProgramTest, AnswersAQuestionAboutLocalAndDownloadedImages) {
  auto local =
      std::filesystem::temp_directory_path() / ("sorvane_program_" + std::to_string(::getpid()));
  std::ofstream(local, std::ios::binary) << "local";
  service_.add_image("remote.png", "remote");
  // The reply content is a JSON string with an escaped newline, which comes back escaped in the
  // tool result below.
  service_.reply_with_content(R"("一只猫\n")");

  ChildProcess child(SORVANE_BINARY);
  child.write(kInitialize);
  child.write(kInitialized);
  nlohmann::json call = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"method", "tools/call"},
      {"params",
       {{"name", "chat_to_image"},
        {"arguments",
         {{"prompt", "这是什么？"},
          {"image_paths", {local.string(), service_.image_url("remote.png")}}}}}}};
  child.write(common::write_json(call) + "\n");
  ASSERT_TRUE(child.read_line());
  EXPECT_EQ(
      child.read_line(),
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"一只猫\n"}],"isError":false}})");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  std::filesystem::remove(local);

  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The key reaches the service only in this header. The last check shows it never appears in the
  // log, though the prompt and paths do.
  EXPECT_EQ(posts[0].get_header_value("Authorization"), "Bearer program-test-key");
  auto body = common::read_json(posts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0]["content"],
            nlohmann::json::parse(R"([{"type":"image_url","image_url":{"url":"bG9jYWw="}},)"
                                  R"({"type":"image_url","image_url":{"url":"cmVtb3Rl"}},)"
                                  R"({"type":"text","text":"这是什么？"}])"));
  EXPECT_NE(child.stderr_text().find("[sorvane]prompt: 这是什么？, image_paths: [\""),
            std::string::npos);
  EXPECT_EQ(child.stderr_text().find("program-test-key"), std::string::npos);
}

TEST_F(ProgramTest, InputEndingWhileACallWaitsExitsWithoutItsAnswer) {
  // Held replies leave the POST unanswered, so the call is still waiting when input ends.
  service_.hold_replies();
  ChildProcess child(SORVANE_BINARY);
  child.write(kInitialize);
  child.write(kInitialized);
  child.write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chat_to_image","arguments":{"prompt":"q","image_paths":[]}}})"
      "\n");
  ASSERT_TRUE(child.read_line());
  // Waiting for the POST makes sure the call has reached the service before input is closed.
  ASSERT_TRUE(service_.wait_for_posts(1));
  child.close_stdin();
  // The session must stop within 5 seconds without writing the pending answer.
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(child.drain_stdout(), "");
  EXPECT_TRUE(std::regex_search(child.stderr_text(),
                                std::regex(kInfoLine + "sorvane mcp server stopped\n$")))
      << child.stderr_text();
}

// A call whose image is a named pipe that nobody writes blocks in the file system; the session
// answers other requests meanwhile.
TEST_F(ProgramTest, AnswersWhileACallIsBlockedReadingAFile) {
  auto fifo = std::filesystem::temp_directory_path() /
              ("sorvane_program_fifo_" + std::to_string(::getpid()));
  // A pipe left by an earlier run would make mkfifo fail, so any old one is removed first.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  service_.reply_with_content(R"("ok")");
  ChildProcess child(SORVANE_BINARY);
  ASSERT_TRUE(child.handshake());
  nlohmann::json call = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params",
                          {{"name", "chat_to_image"},
                           {"arguments", {{"prompt", "q"}, {"image_paths", {fifo.string()}}}}}}};
  child.write(common::write_json(call) + "\n");
  // A writer can open the pipe without blocking only once the call has it open for reading;
  // holding it open without writing leaves the call blocked in its read.
  int writer = -1;
  // A non-blocking open for writing fails while no reader has the pipe open. The loop therefore
  // polls until the call opens it, for at most 2000 tries of 5 ms, about 10 seconds.
  for (int attempt = 0; attempt < 2000 && writer < 0; ++attempt) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling, not syncing
  }
  ASSERT_GE(writer, 0) << "the call never opened the pipe";
  child.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
              "\n");
  EXPECT_EQ(child.read_line(std::chrono::seconds(5)), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  child.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
              "\n");
  auto list = child.read_line(std::chrono::seconds(5));
  ASSERT_TRUE(list);
  EXPECT_TRUE(
      list->starts_with(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"chat_to_image")"))
      << *list;
  // The four bytes and then the close give the call its data and an end of file, so its read
  // finishes and its answer follows.
  EXPECT_EQ(::write(writer, "pipe", 4), 4);
  ::close(writer);
  EXPECT_EQ(
      child.read_line(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  std::filesystem::remove(fifo);
}

// The client may send its first call in the same write as the initialized notification; the
// call is still served only after the opening line.
TEST_F(ProgramTest, WritesTheOpeningLineBeforeServingTheFirstCall) {
  // The ordering can differ from run to run, so the exchange is repeated 25 times.
  constexpr int kRuns = 25;
  for (int run = 0; run < kRuns; ++run) {
    ChildProcess child(SORVANE_BINARY);
    child.write(kInitialize);
    ASSERT_TRUE(child.read_line());
    // The notification and the call go out in one write, so the binary may receive both in a
    // single read.
    child.write(std::string(kInitialized) +
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chat_to_image",)"
                R"("arguments":{"prompt":"q","image_paths":["/nonexistent/sorvane.png"]}}})"
                "\n");
    ASSERT_TRUE(child.read_line());
    child.close_stdin();
    ASSERT_EQ(child.wait(), 0);
    const std::string& log = child.stderr_text();
    // The call's log line must come after the started line. The path does not exist, so the call
    // ends without a post.
    const auto started = log.find("sorvane mcp server started");
    const auto call = log.find("[sorvane]prompt: q");
    ASSERT_NE(call, std::string::npos) << log;
    ASSERT_LT(started, call) << "run " << run << ":\n" << log;
  }
}

// Under an address-space limit the process either builds its runtime and serves, or says that
// it cannot and exits with 101; it never hangs and never dies of a signal.
class AddressSpaceLimitTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(AddressSpaceLimitTest, ServesOrFailsToBuildTheRuntime) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space before main";
#endif
  // ulimit -v takes kilobytes. exec replaces the shell with the binary, so the limit applies to it
  // and the exit status is its own.
  const std::string script = "ulimit -v " + std::to_string(GetParam()) + " && exec " SORVANE_BINARY;
  ChildProcess child("/bin/sh", {"-c", script});
  child.write(kInitialize);
  child.write(kInitialized);
  child.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
              "\n");
  // Both answers, or the end of the output when the process could not serve.
  std::string out;
  // Reads at most the initialize and ping answers, each with a 10-second timeout. A missing line
  // means the process stopped serving.
  for (int i = 0; i < 2; ++i) {
    auto line = child.read_line(std::chrono::seconds(10));
    if (!line) break;
    out += *line + "\n";
  }
  child.close_stdin();
  auto status = child.wait(std::chrono::seconds(10));
  // An empty status means the process was still running after the timeout.
  ASSERT_TRUE(status) << "hung at " << GetParam() << " kB";
  const std::string& log = child.stderr_text();
  out += child.drain_stdout();
  // Exit 101 means the runtime could not be built, and then nothing may reach standard output.
  if (*status == 101) {
    EXPECT_TRUE(log.starts_with("Failed building the Runtime: ")) << log;
    EXPECT_EQ(out, "");
  } else if (*status == 1) {
    // The runtime was built but the session's own threads could not be started.
    EXPECT_TRUE(log.starts_with("Error: ")) << log;
  } else {
    ASSERT_EQ(*status, 0) << log;
    EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":1,"result":{}})"), std::string::npos) << out;
    EXPECT_NE(log.find("sorvane mcp server stopped"), std::string::npos) << log;
  }
}

// Each limit may land in any of the three accepted outcomes; none may hang or die of a signal.
INSTANTIATE_TEST_SUITE_P(Kilobytes, AddressSpaceLimitTest,
                         ::testing::Values(8000, 16000, 20000, 24000, 30000, 40000, 1000000));

// One exchange with the binary: each line sent, with the line it must answer (empty: none),
// then the end of input, the exit status and the whole of standard error.
struct ExchangeCase {
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> steps;
  int status;
  std::string stderr_pattern;  // a regular expression
};

const std::string kInitializeAnswer =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"mcp_session","version":"0.1.0"}}})";
const std::string kStartedAndStopped =
    kInfoLine + "sorvane mcp server started\n" + kInfoLine + "sorvane mcp server stopped\n";
const std::string kUnknown = R"({"jsonrpc":"2.0","id":"u","method":"tools/delete","params":{}})";
const std::string kUnknownAnswer =
    R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"tools/delete"}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPingAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// Drops the last character, the newline of kInitialize or kInitialized, so text must not be empty.
std::string line_of(std::string_view text) { return std::string(text.substr(0, text.size() - 1)); }

// An unknown method gets a -32601 answer whether or not the handshake has happened, and it does
// not take the handshake's place. A known method sent before initialize still fails the handshake.
const ExchangeCase kUnknownMethodCases[] = {
    {"AnsweredBeforeTheHandshake",
     {{kUnknown, kUnknownAnswer},
      {line_of(kInitialize), kInitializeAnswer},
      {line_of(kInitialized), ""},
      {kPing, kPingAnswer}},
     0,
     kStartedAndStopped},
    {"AnsweredWhileServing",
     {{line_of(kInitialize), kInitializeAnswer},
      {line_of(kInitialized), ""},
      {kUnknown, kUnknownAnswer},
      {kPing, kPingAnswer}},
     0,
     kStartedAndStopped},
    {"KnownMethodBeforeInitializeStillFails",
     {{kUnknown, kUnknownAnswer}, {kPing, ""}},
     1,
     R"(Error: expect initialized request, but received: \{"jsonrpc":"2\.0","id":1,"method":"ping"\}\n)"},
    {"InputEndingAfterItStillFailsTheHandshake",
     {{kUnknown, kUnknownAnswer}},
     1,
     R"(Error: connection closed: initialized request\n)"},
};

class UnknownMethodProgramTest : public ProgramTest,
                                 public ::testing::WithParamInterface<ExchangeCase> {};

// Sends each step's line, reads its answer when one is expected, then closes the input.
void run_exchange(const ExchangeCase& exchange) {
  ChildProcess child(SORVANE_BINARY);
  for (const auto& [sent, answer] : exchange.steps) {
    child.write(sent + "\n");
    // An empty expected answer means the line gets no reply, so nothing is read for it.
    if (!answer.empty()) {
      EXPECT_EQ(child.read_line(), answer) << "after " << sent;
    }
  }
  child.close_stdin();
  EXPECT_EQ(child.wait(), exchange.status);
  // Anything left on standard output after the last step is an unexpected extra reply.
  EXPECT_EQ(child.drain_stdout(), "");
  EXPECT_TRUE(std::regex_match(child.stderr_text(), std::regex(exchange.stderr_pattern)))
      << child.stderr_text();
}

TEST_P(UnknownMethodProgramTest, AnswersAndEndsAsExpected) { run_exchange(GetParam()); }

INSTANTIATE_TEST_SUITE_P(All, UnknownMethodProgramTest, ::testing::ValuesIn(kUnknownMethodCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Requests of the 2026-07-28 revision: no handshake, the version in every request's _meta.
std::string modern_request(std::string_view id, std::string_view method, std::string_view params,
                           std::string_view meta =
                               R"("io.modelcontextprotocol/protocolVersion":)"
                               R"("2026-07-28",)"
                               R"("io.modelcontextprotocol/clientCapabilities":{})") {
  // params is pasted in directly before _meta, so a non-empty params string must end with a comma,
  // as the tool-call arguments below do.
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":")" +
         std::string(method) + R"(","params":{)" + std::string(params) + R"("_meta":{)" +
         std::string(meta) + "}}}";
}

const std::string kServerInfoMeta =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"mcp_session","version":"0.1.0"}})";
const std::string kDiscover = modern_request("1", "server/discover", "");
const std::string kDiscoverAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2026-07-28"],)"
    R"("capabilities":{"tools":{}},"ttlMs":3600000,"cacheScope":"public",)" +
    kServerInfoMeta + "}}";
const std::string kModernListAnswer =
    R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","tools":[{"name":"chat_to_image",)"
    R"("description":"可以对图片进行提问，分析图片，提取图片中的文本，生成图片摘要。支持本地图片和网络图片。",)"
    R"("inputSchema":{"$schema":"http://json-schema.org/draft-07/schema#","properties":)"
    R"({"image_paths":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},)"
    R"("required":["prompt","image_paths"],"title":"Req","type":"object"}}],)"
    R"("ttlMs":3600000,"cacheScope":"public",)" +
    kServerInfoMeta + "}}";
// Exactly one prompt line is allowed. Only call 3 reaches the tool; calls 4 and 5 fail their name
// or parameter checks first.
const std::string kStartedWithACall = kInfoLine + "sorvane mcp server started\n" + kInfoLine +
                                      "\\[sorvane\\]prompt: [^\n]*\n" + kInfoLine +
                                      "sorvane mcp server stopped\n";

// Requests in this form carry the version and client capabilities in each _meta and need no
// handshake. The envelope cases cover a missing capability key, an unsupported version, a method
// this form does not answer, and a batch. The last case shows that a discover request does not
// block the older initialize handshake that follows.
const ExchangeCase kModernCases[] = {
    {"DiscoverThenEndOfInput", {{kDiscover, kDiscoverAnswer}}, 0, kStartedAndStopped},
    {"ListAndCallWithoutDiscover",
     {{modern_request("2", "tools/list", ""), kModernListAnswer},
      {modern_request("3", "tools/call",
                      R"("name":"chat_to_image","arguments":{"prompt":"q",)"
                      R"("image_paths":["/nonexistent/x.png"]},)"),
       R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","content":[{"type":"text",)"
       R"j("text":"No such file or directory (os error 2)"}],"isError":true,)j" +
           kServerInfoMeta + "}}"},
      {modern_request("4", "tools/call", R"("name":"nope","arguments":{},)"),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"tool not found"}})"},
      {modern_request("5", "tools/call", R"("name":"chat_to_image","arguments":{},)"),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"failed to deserialize )"
       R"(parameters: missing field `prompt`"}})"}},
     0,
     kStartedWithACall},
    {"EnvelopeErrors",
     {{modern_request("6", "tools/list", "",
                      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: _meta lacks )"
       R"(\"io.modelcontextprotocol/clientCapabilities\""}})"},
      {modern_request("7", "tools/list", "",
                      R"("io.modelcontextprotocol/protocolVersion":"1900-01-01",)"
                      R"("io.modelcontextprotocol/clientCapabilities":{})"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":["2026-07-28"],"requested":"1900-01-01"}}})"},
      {modern_request("8", "ping", ""),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"ping"}})"},
      {"[" + modern_request("9", "tools/list", "") + "]",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request: batches are )"
       R"(not part of protocol version 2026-07-28"}})"}},
     0,
     kStartedAndStopped},
    {"DiscoverThenInitialize",
     {{kDiscover, kDiscoverAnswer},
      {line_of(kInitialize), kInitializeAnswer},
      {line_of(kInitialized), ""},
      {kPing, kPingAnswer}},
     0,
     kStartedAndStopped},
};

class ModernProgramTest : public ProgramTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ModernProgramTest, AnswersAndEndsAsExpected) { run_exchange(GetParam()); }

INSTANTIATE_TEST_SUITE_P(All, ModernProgramTest, ::testing::ValuesIn(kModernCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace sorvane
