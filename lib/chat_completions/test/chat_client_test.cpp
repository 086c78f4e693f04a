/*
 * Tests ChatClient end to end against local HTTP servers on 127.0.0.1. ChatClientTest runs an
 * httplib server on a background thread. The server records each request under a mutex and answers
 * through a replaceable respond_ function. exchange builds a fresh ChatClient with a base URL and
 * HTTP client and drives create_completion through run. Parameterised fixtures cover API-key
 * handling and how status and body map to ExchangeErrorKind. ChatClientRedirectTest serves chains
 * of redirects, and RawCapture reads one request from a bare socket to check the bytes on the
 * wire.
 */
#include "chat_completions/chat_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace chat_completions {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using ExchangeResult = common::Result<CompletionReply, ExchangeError>;

// A minimal successful reply with one assistant choice. Tests check its model, its plain-text
// content and its id "r1".
constexpr std::string_view kReply =
    R"({"id":"r1","object":"chat.completion","created":1700000000,"model":"glm-4v-flash",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"一只猫"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";

// Runs the exchange on a pool thread and waits for it. The result travels in an optional
// because co_spawn's future wants a default-constructible value.
template <class T>
T run(asio::awaitable<T> task) {
  // One thread is enough: a single exchange runs on it while this thread waits on the future.
  asio::thread_pool pool(1);
  // The coroutine captures task by reference. run does not return before the future is ready, so
  // task outlives the coroutine.
  auto wrapped = [&task]() -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(task));
  };
  auto future = asio::co_spawn(pool, wrapped, asio::use_future);
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not finish within 30 s";
    // Aborting, instead of returning, keeps task and pool from being destroyed while the coroutine
    // may still use them.
    std::abort();
  }
  return *future.get();
}

// Image parts come first and the prompt comes last. response_format "text" and stream false match
// the bodies the tests expect.
CompletionRequest vision_request(std::string prompt, std::vector<std::string> images = {}) {
  RequestMessage message{.role = "user", .content = {}};
  for (std::string& image : images) {
    message.content.push_back(ImagePart{.image_url = {.url = std::move(image)}});
  }
  message.content.push_back(TextPart{.text = std::move(prompt)});
  CompletionRequest request;
  request.messages.push_back(std::move(message));
  request.model = "glm-4v-flash";
  request.response_format = ResponseFormat{"text"};
  request.stream = false;
  return request;
}

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// Stands in for the chat-completions service on 127.0.0.1: records every request and answers
// with `respond`, by default a 200 with kReply.
class ChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // respond_ is copied under the lock and called outside it. A respond_with call from the test
    // thread therefore cannot race the call, and a slow response does not hold the mutex.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::function<void(const httplib::Request&, httplib::Response&)> respond;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({request.method, request.path, request.headers, request.body});
        respond = respond_;
      }
      respond(request, response);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The socket already listens, so requests queue until the accept loop starts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    // stop() is ignored until the accept loop has started.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the accept loop to start. A test that finishes before then would
    // otherwise send stop() unheard and block in join().
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string base_url() const { return origin() + "/api/paas/v4"; }

  void respond_with(std::function<void(const httplib::Request&, httplib::Response&)> respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
  }
  // The lambda captures status and body by value, so it can answer any number of requests after
  // this call returns.
  void respond_with(int status, std::string body, std::string content_type = "application/json") {
    respond_with([=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, content_type);
    });
  }

  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // A new ChatClient for each call, so no client state carries over between calls in a loop. If
  // the HTTP client cannot be created, the test is marked failed and SendFailed comes back in
  // place of a reply.
  ExchangeResult exchange(CompletionRequest request, std::string api_key = "test-key",
                          std::optional<std::string> base = std::nullopt) {
    ChatClient client(std::move(api_key));
    client.use_base_url(base.value_or(base_url()));
    auto http_client = http::HttpClient::create({.connect_timeout = 10s});
    if (!http_client) {
      ADD_FAILURE() << http_client.error().message;
      return ExchangeError{ExchangeErrorKind::SendFailed, http_client.error().message};
    }
    client.use_http_client(std::move(*http_client));
    return run(client.create_completion(std::move(request)));
  }
  ExchangeResult exchange() { return exchange(vision_request("what is this?")); }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  // By default every request is answered with kReply as JSON.
  std::function<void(const httplib::Request&, httplib::Response&)> respond_ =
      [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(kReply), "application/json");
      };
  std::vector<ReceivedRequest> received_;
};

// "<absent>" stands for a missing header, so one EXPECT_EQ checks both presence and value.
std::string header(const ReceivedRequest& request, const std::string& name) {
  auto found = request.headers.find(name);
  return found == request.headers.end() ? "<absent>" : found->second;
}

TEST_F(ChatClientTest, PostsRequestAndParsesReply) {
  // The prompt's line break and quotes test escaping. Both images are shorter than
  // kMinBorrowedLength, so they take the copied path.
  auto reply = exchange(vision_request("第一行\n他说 \"你好\"", {"aGVsbG8=", "d29ybGQ="}));

  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->model, "glm-4v-flash");
  ASSERT_EQ(reply->choices.size(), 1u);
  const auto& answer = std::get<AssistantMessage>(reply->choices[0].message);
  EXPECT_EQ(std::get<PlainText>(answer.content.value()), "一只猫");

  auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer test-key");
  EXPECT_EQ(header(requests[0], "Accept"), "*/*");
  EXPECT_EQ(header(requests[0], "OpenAI-Organization"), "<absent>");
  EXPECT_EQ(header(requests[0], "OpenAI-Project"), "<absent>");
  // The newline and quotes are escaped and the non-ASCII text stays raw. Members appear in the
  // writer's order.
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"aGVsbG8="}},)"
            R"({"type":"image_url","image_url":{"url":"d29ybGQ="}},)"
            R"({"type":"text","text":"第一行\n他说 \"你好\""}]}],)"
            R"("model":"glm-4v-flash","response_format":{"type":"text"},"stream":false})");
}

TEST_F(ChatClientTest, ConcatenatesBaseUrlAsGiven) {
  // The base URL is joined as given: a trailing slash yields a double slash in the path.
  auto reply = exchange(vision_request("x"), "test-key", base_url() + "/");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].path, "/api/paas/v4//chat/completions");
}

TEST_F(ChatClientTest, SendsMegabytesOfImageTextIntact) {
  // 2 MiB of 'Q' ending in "==" needs no escaping and is long, so each copy is sent from the
  // request's memory as its own piece.
  std::string image(2 * 1024 * 1024, 'Q');
  image.replace(image.size() - 2, 2, "==");
  auto reply = exchange(vision_request("describe", {image, image}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(received().size(), 1u);
  std::string part = R"({"type":"image_url","image_url":{"url":")" + image + R"("}})";
  std::string expected = R"({"messages":[{"role":"user","content":[)" + part + "," + part +
                         R"(,{"type":"text","text":"describe"}]}],"model":"glm-4v-flash",)"
                         R"("response_format":{"type":"text"},"stream":false})";
  // Compared without printing: a mismatch would dump megabytes.
  EXPECT_EQ(received()[0].body.size(), expected.size());
  EXPECT_TRUE(received()[0].body == expected);
}

struct ApiKeyCase {
  std::string_view name;
  std::string_view key;
  bool sendable;
};

// Keys holding CR, LF, NUL, ESC or DEL must fail before sending, while tab and the empty key are
// sent. The NUL case is split into two literals so that \0 is not read together with the digits as
// one octal escape. The sv suffix keeps all 6 bytes, NUL included.
constexpr ApiKeyCase kApiKeyCases[] = {
    {"TrailingLineFeed", "sk-123\n", false},
    {"CarriageReturn", "sk\r123", false},
    {"Nul",
     "sk\0"
     "123"sv,
     false},
    {"Escape", "sk\x1b", false},
    {"Delete", "sk\x7f", false},
    {"Tab", "sk\t123", true},
    {"Empty", "", true},
};

class ChatClientApiKeyTest : public ChatClientTest,
                             public ::testing::WithParamInterface<ApiKeyCase> {};

// Unsendable keys fail as SendFailed with "builder error" and reach no server. Sendable keys get
// the 401 answer, classified by status with the raw body as display text.
TEST_P(ChatClientApiKeyTest, SendsOnlyKeysAHeaderCanCarry) {
  respond_with(401, R"({"error":{"code":"1000","message":"身份验证失败。"}})");
  auto reply = exchange(vision_request("x"), std::string(GetParam().key));

  ASSERT_FALSE(reply.has_value());
  if (!GetParam().sendable) {
    EXPECT_EQ(reply.error().kind, ExchangeErrorKind::SendFailed);
    EXPECT_EQ(reply.error().display_text(), "builder error");
    EXPECT_TRUE(received().empty()) << "a request left the client";
    return;
  }
  EXPECT_EQ(reply.error().kind, ExchangeErrorKind::StatusUnauthorized);
  EXPECT_EQ(reply.error().display_text(),
            R"({"error":{"code":"1000","message":"身份验证失败。"}})");
  ASSERT_EQ(received().size(), 1u);
  // The test server drops trailing blanks, so an empty key shows as "Bearer".
  EXPECT_EQ(header(received()[0], "Authorization"),
            GetParam().key.empty() ? "Bearer" : "Bearer " + std::string(GetParam().key));
}

INSTANTIATE_TEST_SUITE_P(All, ChatClientApiKeyTest, ::testing::ValuesIn(kApiKeyCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// error_status stays 0 except in the StatusOtherClientError cases, which carry their status code.
struct OutcomeCase {
  std::string name;
  int status;
  std::string content_type;
  std::string body;
  ExchangeErrorKind kind;
  std::string display_text;
  long error_status = 0;
};

std::vector<OutcomeCase> outcome_cases() {
  using enum ExchangeErrorKind;
  // The spaces and trailing newline show that a 4xx body is reported byte for byte, even though it
  // is an error object.
  const std::string refusal = "{ \"error\": {\"message\": \"余额不足\", \"code\": \"1113\"} }\n";
  const std::string error_object = R"({"error":{"message":"图片输入格式/解析错误","code":"1210"}})";
  // 4xx statuses are classified by status before any parsing, so the same error object yields
  // different kinds on 400 and 200. Bodies are converted from a declared charset to UTF-8. Other
  // statuses go through parse_reply: HTML and empty bodies fail with the reader's message, a lone
  // "error" member is re-serialised, and an "error" beside "id" is judged as a reply missing
  // "choices". The UTF-16 body is built with an explicit length of 4 so that its NUL bytes are
  // kept.
  return {
      {"BadRequest", 400, "application/json", refusal, StatusBadRequest, refusal},
      {"Unauthorized", 401, "application/json", refusal, StatusUnauthorized, refusal},
      {"Forbidden", 403, "text/plain", "no", StatusForbidden, "no"},
      {"NotFound", 404, "text/html", "<h1>404</h1>", StatusNotFound, "<h1>404</h1>"},
      {"Gone", 410, "text/plain", "", StatusGone, ""},
      {"TooManyRequests", 429, "application/json", refusal, StatusTooManyRequests, refusal},
      {"Teapot", 418, "text/plain", "teapot", StatusOtherClientError, "418: teapot", 418},
      {"PaymentRequiredEmpty", 402, "text/plain", "", StatusOtherClientError, "402: ", 402},
      {"Latin1Refusal", 400, "text/plain; charset=ISO-8859-1", "caf\xe9", StatusBadRequest,
       "caf\xc3\xa9"},
      {"Utf16Refusal", 400, "text/plain; charset=utf-16le", std::string("o\0k\0", 4),
       StatusBadRequest, "ok"},
      {"ServerErrorHtml", 500, "text/html", "<html><body>Internal Server Error</body></html>",
       ReplyUnreadable, "expected value at line 1 column 1"},
      {"UnavailableEmpty", 503, "text/plain", "", ReplyUnreadable,
       "EOF while parsing a value at line 1 column 0"},
      {"ErrorObjectOn200", 200, "application/json", error_object, ServiceReportedError,
       R"({"code":"1210","message":"图片输入格式/解析错误"})"},
      {"ErrorObjectOn500", 500, "application/json", error_object, ServiceReportedError,
       R"({"code":"1210","message":"图片输入格式/解析错误"})"},
      {"ErrorString", 200, "application/json", R"({"error":"overloaded"})", ServiceReportedError,
       R"("overloaded")"},
      {"ErrorBesideId", 200, "application/json", R"({"error":{"message":"m"},"id":"x"})",
       ReplyUnreadable, "missing field `choices`"},
      {"UnknownFinishReason", 200, "application/json",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"x"},)"
       R"("finish_reason":"sensitive"}],"created":1,"model":"glm-4v-flash"})",
       ReplyUnreadable,
       "unknown variant `sensitive`, expected one of `STOP`, `stop`, `MAX_TOKENS`, `length`, "
       "`BLOCKLIST`, `PROHIBITED_CONTENT`, `RECITATION`, `SAFETY`, `SPII`, `content_filter`, "
       "`tool_calls`, `end_turn`, `FINISH_REASON_UNSPECIFIED`, `MALFORMED_FUNCTION_CALL`, "
       "`OTHER`"},
      {"FractionalCreated", 200, "application/json",
       R"({"choices":[],"created":1.5,"model":"glm-4v-flash"})", ReplyUnreadable,
       "invalid type: floating point `1.5`, expected u32"},
  };
}

class ChatClientOutcomeTest : public ChatClientTest,
                              public ::testing::WithParamInterface<OutcomeCase> {};

// Each case sets the server's answer, sends the default vision request and compares kind, display
// text and status.
TEST_P(ChatClientOutcomeTest, ClassifiesByStatusThenBody) {
  const OutcomeCase& expected = GetParam();
  respond_with(expected.status, expected.body, expected.content_type);
  auto reply = exchange();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, expected.kind);
  EXPECT_EQ(reply.error().display_text(), expected.display_text);
  EXPECT_EQ(reply.error().status, expected.error_status);
}

INSTANTIATE_TEST_SUITE_P(All, ChatClientOutcomeTest, ::testing::ValuesIn(outcome_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

TEST_F(ChatClientTest, ParsesReplyWhateverItsStatusOutside4xx) {
  // 201, 300, 500 and 503 all still parse kReply successfully. Status decides the outcome only
  // inside 4xx.
  for (int status : {201, 300, 500, 503}) {
    respond_with(status, std::string(kReply));
    auto reply = exchange();
    ASSERT_TRUE(reply.has_value()) << status << ": " << reply.error().message;
    EXPECT_EQ(reply->id, "r1") << status;
  }
}

TEST_F(ChatClientTest, ReportsBodyCutShortAsUnreadable) {
  for (int status : {200, 401}) {
    // The provider promises 1000 bytes, writes 11 and then stops. A short body is reported as
    // ReplyUnreadable under both 200 and 401, so truncation is caught before the status is used.
    respond_with([status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content_provider(1000, "application/json",
                                    [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(R"({"choices":)", 11);
                                      return false;  // closes the connection mid-body
                                    });
    });
    auto reply = exchange();
    ASSERT_FALSE(reply.has_value()) << status;
    EXPECT_EQ(reply.error().kind, ExchangeErrorKind::ReplyUnreadable) << status;
    EXPECT_EQ(reply.error().display_text(), "error decoding response body") << status;
  }
}

TEST_F(ChatClientTest, ReportsRefusedConnectionWithFullUrl) {
  asio::io_context context;
  // The acceptor takes a free port and is closed again, so nothing listens there and the
  // connection is refused.
  asio::ip::tcp::acceptor closed(context, {asio::ip::make_address("127.0.0.1"), 0});
  std::string base =
      "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/api/paas/v4";
  closed.close();

  auto reply = exchange(vision_request("x"), "test-key", base);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ExchangeErrorKind::SendFailed);
  // The message carries the full URL, base plus "/chat/completions".
  EXPECT_EQ(reply.error().display_text(),
            "error sending request for url (" + base + "/chat/completions)");
}

// /hops/N/chat/completions redirects to /hops/N-1/...; /hops/0/... is the service.
class ChatClientRedirectTest : public ChatClientTest {
 protected:
  void SetUp() override {
    ChatClientTest::SetUp();
    respond_with([](const httplib::Request& request, httplib::Response& response) {
      // The prefix "/hops/" is 6 characters long. std::stoi reads the digits that follow and stops
      // at the next '/'.
      int hops = std::stoi(request.path.substr(std::string_view("/hops/").size()));
      if (hops == 0) {
        response.set_content(std::string(kReply), "application/json");
        return;
      }
      response.set_redirect("/hops/" + std::to_string(hops - 1) + "/chat/completions", 302);
    });
  }
};

// Nine redirects plus the final request make 10 requests.
TEST_F(ChatClientRedirectTest, FollowsNineRedirects) {
  auto reply = exchange(vision_request("x"), "test-key", origin() + "/hops/9");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(received().size(), 10u);
}

// Starting at 10, the server sees the 10 requests /hops/10 down to /hops/1, each answered by a
// redirect, and the client gives up without requesting /hops/0. The client therefore follows at
// most nine redirects.
TEST_F(ChatClientRedirectTest, StopsAtTenthRedirect) {
  auto reply = exchange(vision_request("x"), "test-key", origin() + "/hops/10");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ExchangeErrorKind::SendFailed);
  EXPECT_TRUE(reply.error().display_text().starts_with("error following redirect for url (" +
                                                       origin() + "/hops/"))
      << reply.error().display_text();
  EXPECT_EQ(received().size(), 10u);
}

// Reads one request's raw head and body, as the wire carries them, and answers with a fixed
// response. Header order and trailing blanks are invisible through httplib's parsed headers.
class RawCapture {
 public:
  // The thread accepts one connection and reads up to the blank line, then reads a body of
  // Content-Length bytes. It records the raw text and then writes the fixed response.
  explicit RawCapture(std::string response)
      : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, response = std::move(response)] {
      asio::ip::tcp::socket socket(context_);
      asio::error_code error;
      acceptor_.accept(socket, error);
      if (error) return;
      std::string data;
      std::size_t head_end =
          asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", error);
      if (error) return;
      std::string head = data.substr(0, head_end);
      std::size_t length_at = head.find("\r\nContent-Length: ");
      // "\r\nContent-Length: " is 18 characters long, so the number starts right after it. The
      // match is case-sensitive, and an absent header means a body of 0 bytes.
      std::size_t length =
          length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 18));
      // read_until may already have read past the head, and head_end includes the delimiter, so
      // only the remaining body bytes are read.
      if (data.size() < head_end + length) {
        asio::read(socket, asio::dynamic_buffer(data),
                   asio::transfer_exactly(head_end + length - data.size()), error);
      }
      // The request is recorded before the response is written, so the test sees it even if the
      // write fails.
      captured_.set_value(data);
      asio::write(socket, asio::buffer(response), error);
    });
  }
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;
  ~RawCapture() {
    // Unblocks accept() if no client came.
    asio::ip::tcp::socket poke(context_);
    asio::error_code ignored;
    poke.connect(acceptor_.local_endpoint(), ignored);
    poke.close();
    thread_.join();
  }

  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v4";
  }
  std::future<std::string> captured() { return captured_.get_future(); }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<std::string> captured_;
  std::thread thread_;
};

TEST(ChatClientWireTest, WritesHeadersInOrderWithEmptyKeyAsBearerAlone) {
  std::string refusal = R"({"error":{"code":"1001","message":"Header中未收到Authorization参数"}})";
  RawCapture service(
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal);
  auto captured = service.captured();

  // An empty key, and no HTTP client set, so this exchange uses whatever transport the client has
  // without one.
  ChatClient client("");
  client.use_base_url(service.base_url());
  auto reply = run(client.create_completion(vision_request("x")));

  ASSERT_EQ(captured.wait_for(10s), std::future_status::ready);
  std::string raw = captured.get();
  EXPECT_TRUE(raw.starts_with("POST /v4/chat/completions HTTP/1.1\r\n")) << raw;
  std::size_t content_type = raw.find("\r\nContent-Type: application/json\r\n");
  // The empty key must go out as "Bearer " with its trailing space, after Content-Type, and with
  // no User-Agent header.
  std::size_t authorization = raw.find("\r\nAuthorization: Bearer \r\n");
  EXPECT_NE(content_type, std::string::npos) << raw;
  EXPECT_NE(authorization, std::string::npos) << raw;
  EXPECT_LT(content_type, authorization) << raw;
  EXPECT_EQ(raw.find("User-Agent"), std::string::npos) << raw;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ExchangeErrorKind::StatusUnauthorized);
  EXPECT_EQ(reply.error().display_text(), refusal);
}

}  // namespace
}  // namespace chat_completions
