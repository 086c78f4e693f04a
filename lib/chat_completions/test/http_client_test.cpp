/*
 * Exercises HttpClient::send end to end against loopback servers. cpp-httplib servers on their own
 * threads cover well-formed exchanges such as redirects, proxies and connection reuse, and a raw
 * asio server covers replies a normal server would not send. Each test builds a client through
 * make_client, drives one request through perform on a private io_context, and checks either the
 * response or the HttpError's kind and exact message. Every fixture derives from LoopbackTest,
 * which clears the proxy variables first, so routing depends only on what a test sets. The file
 * also covers URL normalisation, builder errors, cancellation, concurrency and process exit.
 */
#include "chat_completions/http_client.hpp"
#include "common/log.hpp"
#include "http_url.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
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

#include <unistd.h>

namespace chat_completions {
namespace {

using namespace std::chrono_literals;
using SendResult = common::Result<HttpResponse, HttpError>;
using asio::ip::tcp;

// The upper bound on every wait in this file, so a client that hangs fails its test instead of
// blocking the whole run.
constexpr auto kTestDeadline = 30s;

// Runs one request to completion on a context of its own.
SendResult perform(HttpClient& client, HttpRequest request) {
  // A fresh context per call means run_for returns as soon as the spawned coroutine finishes and
  // the context runs out of work, or else when the deadline passes.
  asio::io_context context;
  std::optional<SendResult> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { result.emplace(co_await client.send(std::move(request))); },
      asio::detached);
  context.run_for(kTestDeadline);
  // If the deadline passes before send completes, result is still empty, so a Send error with its
  // own message is returned and the test fails on its assertions.
  if (!result) return HttpError{HttpErrorKind::Send, "test deadline passed"};
  return std::move(*result);
}

// When create fails, the expectation records the failure and nullptr is returned instead of
// aborting here.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A cpp-httplib server on 127.0.0.1 and an ephemeral port, serving from its own thread.
// Routes are added before construction starts it.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server) : server_(server) {
    // Binding to port 0 lets the OS pick a free port. Because binding happens before the thread
    // starts, port() and url() are valid at once and early connections wait in the listen queue.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound sockets already queue connections; stop() needs the loop to have begun.
    auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    // The spin is bounded by kTestDeadline, so a server that never starts cannot hang the
    // constructor.
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  // stop() must come first, because listen_after_bind only returns once the server is stopped, and
  // joining earlier would block forever.
  ~ServerThread() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback server that hands each accepted connection to a coroutine, for exchanges that a
// well-behaved HTTP server will not produce (raw heads, bodies cut short, silence).
class RawServer {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket&)>;

  // context_ is declared before acceptor_, so it is built first and the acceptor can be bound to
  // it on a loopback port that the OS picks.
  explicit RawServer(Session session)
      : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        session_(std::move(session)) {
    // The accept loop is queued before the thread runs the context, so a client that connects
    // right after construction is already awaited.
    asio::co_spawn(context_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  // Stopping the context and joining its thread ensures no coroutine still runs against the
  // members that are about to be destroyed.
  ~RawServer() { stop(); }

  // Ends serving; connections still open are dropped with the context.
  void stop() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

 private:
  // The raw self pointer stays valid because the destructor joins the thread that runs these
  // coroutines before any member goes away.
  static asio::awaitable<void> accept_loop(RawServer* self) {
    for (;;) {
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so a session that never ends, as in the silent,
      // cancellation and concurrency tests, does not block later accepts.
      asio::co_spawn(self->context_, serve(self, std::move(socket)), asio::detached);
    }
  }
  // The socket is owned by this coroutine frame, so the reference the session receives stays valid
  // until the session returns or throws.
  static asio::awaitable<void> serve(RawServer* self, tcp::socket socket) {
    try {
      co_await self->session_(socket);
    } catch (const std::exception&) {
      // The peer went away; the test looks at what the session recorded.
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  Session session_;
  std::thread thread_;
};

// Reads one request head and its Content-Length body; returns the raw bytes.
asio::awaitable<std::string> read_request(tcp::socket& socket) {
  // async_read_until may read past the blank line, so data can already hold some or all of the
  // body. head counts the bytes up to and including "\r\n\r\n". For example, with head 40,
  // Content-Length 5 and 42 bytes read, exactly 3 more bytes are read.
  std::string data;
  auto buffer = asio::dynamic_buffer(data);
  std::size_t head =
      co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
  std::size_t length = 0;
  std::string_view head_text(data.data(), head);
  if (auto at = head_text.find("Content-Length: "); at != std::string_view::npos) {
    // The search is case-sensitive, and 16 is the length of "Content-Length: ". stoul stops at the
    // first non-digit, so the trailing CRLF and any later headers are ignored. A head without that
    // exact spelling gets a length of 0.
    length = std::stoul(std::string(head_text.substr(at + 16)));
  }
  // The read only happens when bytes are missing. Bytes read beyond head plus length stay in the
  // returned string.
  if (data.size() < head + length) {
    co_await asio::async_read(socket, buffer, asio::transfer_exactly(head + length - data.size()),
                              asio::use_awaitable);
  }
  co_return data;
}

// The request line and header lines of a raw request, without the Host line's port check.
std::vector<std::string> head_lines(std::string_view raw) {
  // The text is cut at the first blank line and then split on CRLF. A last line without a CRLF is
  // taken whole, so "GET / HTTP/1.1\r\nHost: h" yields two lines.
  std::vector<std::string> lines;
  raw = raw.substr(0, raw.find("\r\n\r\n"));
  while (!raw.empty()) {
    auto end = raw.find("\r\n");
    lines.emplace_back(raw.substr(0, end));
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
  }
  return lines;
}

// Clears the proxy variables for a test and puts the process's values back afterwards, so
// that loopback requests go straight to their servers whatever the machine's settings.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    // Every name is unset whether or not it was present, but only the names that were set are
    // saved, so the destructor restores exactly the process's original set.
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    // Unsetting everything first removes whatever a test added with set() before the saved values
    // are written back.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The final argument 1 overwrites any existing value. The destructor undoes it either way.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Both letter cases are listed because the route cases set both spellings. REQUEST_METHOD is
  // cleared as well, because the proxy cases show that its presence changes how HTTP_PROXY is
  // treated.
  static constexpr const char* kNames[] = {"ALL_PROXY",  "all_proxy",   "HTTP_PROXY",
                                           "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// As a base-class member, environment_ is set up before any derived fixture's servers or clients
// exist and is restored only after they are gone.
class LoopbackTest : public ::testing::Test {
 protected:
  ScopedEnvironment environment_;
};

class HttpRoundTripTest : public LoopbackTest {
 protected:
  // The session reads one request, hands its raw bytes to received_, and replies with 201 and a
  // repeated X-Reply header whose second value is padded with spaces. A promise takes one value,
  // so each test here sends exactly one request.
  RawServer server_{[this](tcp::socket& socket) -> asio::awaitable<void> {
    std::string request = co_await read_request(socket);
    received_.set_value(request);
    co_await asio::async_write(
        socket,
        asio::buffer(std::string_view("HTTP/1.1 201 Created\r\nX-Reply: a\r\n"
                                      "X-Reply:  b \r\nContent-Length: 5\r\n\r\nhello")),
        asio::use_awaitable);
  }};
  std::promise<std::string> received_;
};

// The expected head shows the client adds only Host and a default Accept, then writes the caller's
// headers in the given order. A tab inside a value is passed through, and an empty value becomes
// "X-Empty:" with nothing after the colon. The expected response headers keep duplicates in
// arrival order with surrounding whitespace trimmed, so "  b " becomes "b".
TEST_F(HttpRoundTripTest, GetSendsOnlyAcceptAndOurHeadersInOrder) {
  auto client = make_client();
  HttpRequest request = get(server_.url("/path?q=1"));
  request.headers = {{"X-Second", "2"}, {"X-First", "a\tb"}, {"X-Empty", ""}};
  auto response = perform(*client, std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->url, server_.url("/path?q=1"));
  std::vector<std::pair<std::string, std::string>> expected_headers = {
      {"X-Reply", "a"}, {"X-Reply", "b"}, {"Content-Length", "5"}};
  EXPECT_EQ(response->headers, expected_headers);

  std::string raw = received_.get_future().get();
  std::string host = server_.url("").substr(7);
  EXPECT_EQ(head_lines(raw),
            (std::vector<std::string>{"GET /path?q=1 HTTP/1.1", "Host: " + host, "Accept: */*",
                                      "X-Second: 2", "X-First: a\tb", "X-Empty:"}));
}

TEST_F(HttpRoundTripTest, PostStreamsBodyPiecesWithoutExpectOrInventedHeaders) {
  auto client = make_client();
  // The pieces total 5 + 70000 + 1 = 70006 bytes, and the server must receive them concatenated in
  // order under a single Content-Length.
  std::string first = "{\"a\":", second(70'000, 'x'), third = "}";
  HttpRequest request;
  request.method = "POST";
  request.url = server_.url("/chat/completions");
  // Because the caller supplies its own Accept, the expected head contains no default Accept, no
  // Expect line, and nothing beyond Host and Content-Length.
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer key", true},
                     {"Accept", "application/json"}};
  request.body = {first, second, third};
  auto response = perform(*client, std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  std::string raw = received_.get_future().get();
  std::string host = server_.url("").substr(7);
  std::string body = first + second + third;
  EXPECT_EQ(head_lines(raw),
            (std::vector<std::string>{"POST /chat/completions HTTP/1.1", "Host: " + host,
                                      "Content-Type: application/json", "Authorization: Bearer key",
                                      "Accept: application/json",
                                      "Content-Length: " + std::to_string(body.size())}));
  // read_request reads exactly Content-Length bytes after the head, so everything after the blank
  // line is the whole body.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body);
}

// With no headers and no body, a POST still gets the default Accept and "Content-Length: 0", but
// no Content-Type.
TEST_F(HttpRoundTripTest, PostWithoutContentTypeGetsNoneFromCurl) {
  auto client = make_client();
  HttpRequest request;
  request.method = "POST";
  request.url = server_.url("/");
  auto response = perform(*client, std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  std::string host = server_.url("").substr(7);
  EXPECT_EQ(head_lines(received_.get_future().get()),
            (std::vector<std::string>{"POST / HTTP/1.1", "Host: " + host, "Accept: */*",
                                      "Content-Length: 0"}));
}

// The expectations show that backslashes are treated as path separators and dot segments are
// removed, leaving /p.png. Non-ASCII bytes, the space and the apostrophe in the query are
// percent-encoded byte by byte. The fragment is kept in response->url but never sent on the
// request line.
TEST_F(HttpRoundTripTest, SendsTheUrlAsTheUrlStandardWritesItAndNoFragment) {
  auto client = make_client();
  auto response = perform(
      *client, get(server_.url("/\xE5\x9B\xBE\\..\\./p.png?q=\xE4\xB8\xAD \xE6\x96\x87'#a b")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->url, server_.url("/p.png?q=%E4%B8%AD%20%E6%96%87%27#a%20b"));
  EXPECT_EQ(head_lines(received_.get_future().get()).front(),
            "GET /p.png?q=%E4%B8%AD%20%E6%96%87%27 HTTP/1.1");
}

// The chunk stream ends with a trailer that repeats Content-Type. The expected headers list only
// the three fields from the head, in order, and the body is just the chunk data "ok".
TEST(HttpTrailerTest, TrailerFieldsAreNotResponseHeaders) {
  RawServer server([](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_request(socket);
    co_await asio::async_write(
        socket,
        asio::buffer(std::string_view(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
            "Trailer: Content-Type\r\n\r\n2\r\nok\r\n0\r\n"
            "Content-Type: text/plain; charset=utf-16le\r\n\r\n")),
        asio::use_awaitable);
  });
  auto response = perform(*make_client(), get(server.url("/")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  std::vector<std::pair<std::string, std::string>> expected_headers = {
      {"Content-Type", "text/plain"},
      {"Transfer-Encoding", "chunked"},
      {"Trailer", "Content-Type"}};
  EXPECT_EQ(response->headers, expected_headers);
}

struct UrlCase {
  std::string_view name;
  std::string_view base;  // empty: the reference is parsed alone
  std::string_view reference;
  // The case's name doubles as its generated test name through the generator passed to
  // INSTANTIATE_TEST_SUITE_P.
  std::string_view expected;  // empty: not a URL
};

constexpr UrlCase kUrlCases[] = {
    {"LowerCasesSchemeAndHostDropsDefaultPort", "", "HTTP://LocalHost:80", "http://localhost/"},
    {"KeepsPathQueryAndFragment", "", "https://Example.COM:443/A?b=C#d",
     "https://example.com/A?b=C#d"},
    {"KeepsOtherPorts", "", "http://h:8080", "http://h:8080/"},
    {"BracketsIpv6", "", "http://[::1]:80/x", "http://[::1]/x"},
    {"EncodesSpaces", "", "http://h/a b", "http://h/a%20b"},
    {"NoHost", "", "http://", ""},
    {"NoScheme", "", "example.com/x", ""},
    {"ResolvesRelativePath", "http://h/a/b", "../c?d", "http://h/c?d"},
    {"ResolvesSchemeRelative", "https://h/a", "//Other:8443/x", "https://other:8443/x"},
    {"ResolvesAbsolute", "http://h/a", "HTTPS://Other:443", "https://other/"},
    {"ResolvesOtherScheme", "http://h/a", "ftp://h/x", "ftp://h/x"},
};

class HttpUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlTest, WritesBackLikeAUrlParser) {
  const UrlCase& c = GetParam();
  std::optional<HttpUrl> url;
  // Cases without a base parse the reference directly. The others first parse the base and then
  // resolve the reference against it.
  if (c.base.empty()) {
    url = HttpUrl::parse(c.reference);
  } else {
    auto base = HttpUrl::parse(c.base);
    ASSERT_TRUE(base.has_value());
    url = base->resolve(c.reference);
  }
  if (c.expected.empty()) {
    // gtest evaluates the streamed message only when the expectation fails, that is, when url does
    // hold a value, so dereferencing it there is valid.
    EXPECT_FALSE(url.has_value()) << url->text();
  } else {
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(All, HttpUrlTest, ::testing::ValuesIn(kUrlCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct BuilderCase {
  std::string_view name;
  std::string url;  // "SERVER" stands for the test server
  std::string header_name;
  std::string header_value;
};

// The URL cases carry a valid header, so the URL alone must trigger the error. The header cases
// point at the test server, so the header alone must trigger it.
const BuilderCase kBuilderCases[] = {
    {"NoHost", "http://", "X-Ok", "1"},
    {"NotAUrl", "not a url", "X-Ok", "1"},
    {"EmptyUrl", "", "X-Ok", "1"},
    {"FtpScheme", "ftp://127.0.0.1/file", "X-Ok", "1"},
    {"FileScheme", "file:///etc/hosts", "X-Ok", "1"},
    {"LineFeedInValue", "SERVER", "Authorization", "Bearer key\n"},
    {"CarriageReturnInValue", "SERVER", "X-Bad", "a\rb"},
    {"NulInValue", "SERVER", "X-Bad", std::string("a\0b", 3)},
    {"DeleteInValue", "SERVER", "X-Bad", "a\x7f"},
    {"SpaceInName", "SERVER", "X Bad", "1"},
    {"EmptyName", "SERVER", "", "1"},
};

class HttpBuilderErrorTest : public LoopbackTest,
                             public ::testing::WithParamInterface<BuilderCase> {
 protected:
  // Counting connections in the session proves the request failed before any connection was made.
  std::atomic<int> connections_{0};
  RawServer server_{[this](tcp::socket&) -> asio::awaitable<void> {
    ++connections_;
    co_return;
  }};
};

TEST_P(HttpBuilderErrorTest, FailsBeforeAnythingIsSent) {
  const BuilderCase& c = GetParam();
  auto client = make_client();
  HttpRequest request = get(c.url == "SERVER" ? server_.url("/") : c.url);
  // The valid X-Ok comes first, so a bad field must be caught even when it is not the first
  // header.
  request.headers = {{"X-Ok", "1"}, {c.header_name, c.header_value}};
  auto response = perform(*client, std::move(request));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Builder);
  // The message is the same fixed text for every builder failure, whichever check tripped.
  EXPECT_EQ(response.error().message, "builder error");
  EXPECT_EQ(connections_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, HttpBuilderErrorTest, ::testing::ValuesIn(kBuilderCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

class HttpSendErrorTest : public LoopbackTest {};

TEST_F(HttpSendErrorTest, RefusedConnectionNamesTheNormalisedUrl) {
  // Bound but not listening: connections to the port are refused, and it stays ours.
  asio::io_context context;
  // The acceptor is opened and bound but listen is never called, so connects to the port are
  // refused while the bound socket keeps the port from going to anyone else.
  tcp::acceptor closed(context);
  closed.open(tcp::v4());
  closed.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string port = std::to_string(closed.local_endpoint().port());

  // The upper-case scheme and missing path check that the error message uses the normalised form,
  // with a lower-case scheme and a trailing "/".
  auto response = perform(*make_client(), get("HTTP://127.0.0.1:" + port));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Send);
  EXPECT_EQ(response.error().message,
            "error sending request for url (http://127.0.0.1:" + port + "/)");
}

TEST_F(HttpSendErrorTest, SelfSignedCertificateIsRefused) {
  // The data directory comes from a compile-time definition. The server presents a certificate the
  // client has no reason to trust, so the handshake must fail before any request reaches the
  // handler.
  httplib::SSLServer server(SORVANE_TEST_DATA_DIR "/self_signed_cert.pem",
                            SORVANE_TEST_DATA_DIR "/self_signed_key.pem");
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++served;
    response.set_content("secret", "text/plain");
  });
  ServerThread running(server);
  std::string url = "https://127.0.0.1:" + std::to_string(running.port()) + "/";

  auto response = perform(*make_client(), get(url));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Send);
  EXPECT_EQ(response.error().message, "error sending request for url (" + url + ")");
  // served staying at 0 confirms the handler never ran.
  EXPECT_EQ(served.load(), 0);
}

TEST_F(HttpSendErrorTest, ConnectTimeOutCoversTheTlsHandshake) {
  // Accepts and then says nothing, so the handshake never ends on its own.
  RawServer silent([](tcp::socket& socket) -> asio::awaitable<void> {
    char byte;
    for (;;) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
  });
  // Swapping "http" for "https" makes the client start TLS with a server that never writes. Only
  // the 200ms connect timeout can end the exchange before the test deadline.
  std::string url = "https" + silent.url("/").substr(4);

  auto response = perform(*make_client({.connect_timeout = 200ms}), get(url));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Send);
  EXPECT_EQ(response.error().message, "error sending request for url (" + url + ")");
}

TEST_F(HttpSendErrorTest, ConnectTimeOutDoesNotBoundTheResponse) {
  // After the head and 2 of the 4 body bytes, the server pauses 300ms, which is longer than the
  // 100ms connect timeout. Success shows that this timeout no longer applies once the connection
  // is up.
  RawServer slow([](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_request(socket);
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsl")),
        asio::use_awaitable);
    asio::steady_timer later(socket.get_executor(), 300ms);
    co_await later.async_wait(asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("ow")), asio::use_awaitable);
  });

  auto response = perform(*make_client({.connect_timeout = 100ms}), get(slow.url("/")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "slow");
}

// How a raw server answers after reading the request, and what the client must make of it.
struct BrokenReplyCase {
  std::string_view name;
  std::string_view reply;  // written, then the connection is closed
  HttpErrorKind kind;
};

constexpr BrokenReplyCase kBrokenReplyCases[] = {
    {"ClosedBeforeHead", "", HttpErrorKind::Send},
    {"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Le", HttpErrorKind::Send},
    {"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
     HttpErrorKind::Body},
    {"ChunkedBodyCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
     HttpErrorKind::Body},
    {"ErrorStatusBodyCutShort", "HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\nabc",
     HttpErrorKind::Body},
};

class HttpBrokenReplyTest : public LoopbackTest,
                            public ::testing::WithParamInterface<BrokenReplyCase> {
 protected:
  // The lambda captures nothing. GetParam is a static member of WithParamInterface, so the session
  // can call it from the server's thread.
  RawServer server_{[](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_request(socket);
    co_await asio::async_write(socket, asio::buffer(GetParam().reply), asio::use_awaitable);
  }};
};

TEST_P(HttpBrokenReplyTest, ReportsTheStageThatFailed) {
  auto response = perform(*make_client(), get(server_.url("/x")));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, GetParam().kind);
  // Body errors carry a fixed message without the URL, while Send errors name the requested URL.
  EXPECT_EQ(response.error().message,
            GetParam().kind == HttpErrorKind::Body
                ? "error decoding response body"
                : "error sending request for url (" + server_.url("/x") + ")");
}

INSTANTIATE_TEST_SUITE_P(All, HttpBrokenReplyTest, ::testing::ValuesIn(kBrokenReplyCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A server of redirects: /hop/N redirects N times before answering, /to/STATUS redirects once
// with that status to /echo, which tells what arrived.
class HttpRedirectTest : public LoopbackTest {
 protected:
  // Routes must be registered before running_ is emplaced, because ServerThread starts serving in
  // its constructor. For example, /hop/2 redirects to /hop/1, which redirects to /hop/0, which
  // answers "arrived".
  HttpRedirectTest() {
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      int left = std::stoi(request.matches[1]);
      if (left == 0) return response.set_content("arrived", "text/plain");
      response.set_redirect("/hop/" + std::to_string(left - 1));
      response.set_content("moved", "text/plain");
    });
    // The status is taken from the path and no body is set, so each redirect code is checked on
    // its own.
    auto redirect = [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_header("Location", "/echo");
    };
    server_.Get(R"(/to/(\d+))", redirect);
    server_.Post(R"(/to/(\d+))", redirect);
    // The three values are joined with spaces, so a GET with no Content-Type and no body echoes
    // "GET  ", with two trailing spaces.
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(
          request.method + " " + request.get_header_value("Content-Type") + " " + request.body,
          "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    // The Location is copied from the request's X-Location header, which lets a test choose any
    // redirect target.
    server_.Get("/elsewhere", [](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect(request.get_header_value("X-Location"));
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& response) {
      // The provider writes all three parts and then ends the stream in a single call.
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (std::string_view part : {"part1,", "part2,", "part3"})
          sink.write(part.data(), part.size());
        sink.done();
        return true;
      });
    });
    server_.Get("/to-stream", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/stream");
      // This redirect has a body of its own, which must not reach the caller's on_body.
      response.set_content("redirect body", "text/plain");
    });
    running_.emplace(server_);
  }

  httplib::Server server_;
  std::optional<ServerThread> running_;
};

TEST_F(HttpRedirectTest, FollowsNineRedirectsInARow) {
  auto response = perform(*make_client(), get(running_->url("/hop/9")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "arrived");
  // response->url is the URL that finally answered, not the one requested.
  EXPECT_EQ(response->url, running_->url("/hop/0"));
}

// The chain from /hop/10 produces ten redirects, and the tenth comes from /hop/1. The error names
// that URL, so nine redirects are followed and the tenth is refused.
TEST_F(HttpRedirectTest, TenthRedirectEndsTheRequestAtTheUrlThatSentIt) {
  auto response = perform(*make_client(), get(running_->url("/hop/10")));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(response.error().message,
            "error following redirect for url (" + running_->url("/hop/1") + ")");
}

TEST_F(HttpRedirectTest, EmptyLocationResolvesToTheSameUrl) {
  // The expected message shows that an empty Location resolves to the request's own URL with the
  // fragment "#f" dropped.
  HttpRequest request = get(running_->url("/elsewhere?x#f"));
  request.headers = {{"X-Location", ""}};
  auto response = perform(*make_client(), std::move(request));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message,
            "error following redirect for url (" + running_->url("/elsewhere?x") + ")");
}

// With on_body set, only the final response's chunks are delivered to it and response->body is
// left empty.
TEST_F(HttpRedirectTest, StreamsOnlyTheFinalBody) {
  std::string streamed;
  HttpRequest request = get(running_->url("/to-stream"));
  request.on_body = [&](std::string_view chunk) { streamed.append(chunk); };
  auto response = perform(*make_client(), std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(streamed, "part1,part2,part3");
  EXPECT_EQ(response->body, "");
}

struct RedirectMethodCase {
  int status;
  std::string_view echoed;  // method, Content-Type and body that reached /echo
};

// 301, 302 and 303 turn the POST into a GET without body or Content-Type. 307 and 308 resend the
// method, the Content-Type and both body pieces joined.
constexpr RedirectMethodCase kRedirectMethodCases[] = {
    {301, "GET  "},
    {302, "GET  "},
    {303, "GET  "},
    {307, "POST application/json {\"big\":true}"},
    {308, "POST application/json {\"big\":true}"},
};

class HttpRedirectMethodTest : public HttpRedirectTest,
                               public ::testing::WithParamInterface<RedirectMethodCase> {};

TEST_P(HttpRedirectMethodTest, KeepsTheBodyOnlyFor307And308) {
  HttpRequest request;
  request.method = "POST";
  request.url = running_->url("/to/" + std::to_string(GetParam().status));
  request.headers = {{"Content-Type", "application/json"}};
  request.body = {"{\"big\"", ":true}"};
  auto response = perform(*make_client(), std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, GetParam().echoed);
}

INSTANTIATE_TEST_SUITE_P(All, HttpRedirectMethodTest, ::testing::ValuesIn(kRedirectMethodCases),
                         [](const auto& test_case) {
                           return "Status" + std::to_string(test_case.param.status);
                         });

class HttpRedirectSchemeTest : public HttpRedirectTest,
                               public ::testing::WithParamInterface<std::string_view> {};

// A Location with another scheme fails as a Send error rather than a Redirect error, and the
// message names the URL that sent the redirect.
TEST_P(HttpRedirectSchemeTest, RefusesSchemesOtherThanHttp) {
  HttpRequest request = get(running_->url("/elsewhere"));
  request.headers = {{"X-Location", std::string(GetParam())}};
  auto response = perform(*make_client(), std::move(request));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Send);
  EXPECT_EQ(response.error().message,
            "error sending request for url (" + running_->url("/elsewhere") + ")");
}

INSTANTIATE_TEST_SUITE_P(All, HttpRedirectSchemeTest,
                         ::testing::Values("file:///etc/passwd", "ftp://127.0.0.1/x",
                                           "gopher://127.0.0.1/", "data:text/plain,hi"));

// Two servers on two host names: 127.0.0.1 and localhost.
class HttpRedirectCredentialsTest : public LoopbackTest {
 protected:
  HttpRedirectCredentialsTest() {
    auto seen = [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("Authorization=" + request.get_header_value("Authorization") +
                               " Cookie=" + request.get_header_value("Cookie"),
                           "text/plain");
    };
    first_.Get("/seen", seen);
    second_.Get("/seen", seen);
    running_second_.emplace(second_);
    first_.Get("/same-host", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/seen");
    });
    std::string other = "http://localhost:" + std::to_string(running_second_->port()) + "/seen";
    // other is captured by value because the handler outlives the constructor.
    first_.Get("/other-host", [other](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(other);
    });
    running_first_.emplace(first_);
  }

  SendResult fetch(std::string_view path) {
    HttpRequest request = get(running_first_->url(path));
    // Each fetch uses a fresh client, so the only state carried from hop to hop is what the client
    // keeps within one request.
    request.headers = {{"Authorization", "Bearer key", true}, {"Cookie", "c=1"}};
    return perform(*make_client(), std::move(request));
  }

  httplib::Server first_, second_;
  std::optional<ServerThread> running_second_, running_first_;
};

TEST_F(HttpRedirectCredentialsTest, KeepsThemOnTheSameHost) {
  auto response = fetch("/same-host");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "Authorization=Bearer key Cookie=c=1");
}

TEST_F(HttpRedirectCredentialsTest, DropsThemForAnotherHost) {
  auto response = fetch("/other-host");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // /seen reports empty values, showing that both Authorization and Cookie were dropped once the
  // host name changed.
  EXPECT_EQ(response->body, "Authorization= Cookie=");
}

class HttpConnectionTest : public LoopbackTest {
 protected:
  HttpConnectionTest() {
    // The server reports the client's source port. Seeing the same port twice means the same TCP
    // connection was reused.
    server_.Get("/port", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    running_.emplace(server_);
  }

  std::string client_port(HttpClient& client) {
    auto response = perform(client, get(running_->url("/port")));
    EXPECT_TRUE(response.has_value()) << response.error().message;
    return response ? response->body : "";
  }

  httplib::Server server_;
  std::optional<ServerThread> running_;
};

// The first client's second request reuses its connection, while a second client opens its own, so
// the connection pool belongs to a single client.
TEST_F(HttpConnectionTest, ReusesConnectionsOnlyWithinOneClient) {
  auto first = make_client();
  auto second = make_client();
  std::string port = client_port(*first);

  EXPECT_EQ(client_port(*first), port);
  EXPECT_NE(client_port(*second), port);
}

// A server that answers nothing until it holds `count` requests at once.
class HttpConcurrencyTest : public LoopbackTest {
 protected:
  static constexpr int kTransfers = 200;

  // The timer lives on the server's context: it must go after the server stops serving and
  // before the context itself goes.
  ~HttpConcurrencyTest() override {
    server_.stop();
    all_arrived_.reset();
  }

  int arrived_ = 0;  // touched only on the server's thread
  // The first session creates the timer on the server's executor with an expiry of
  // time_point::max(), so it completes only when it is cancelled.
  std::optional<asio::steady_timer> all_arrived_;
  RawServer server_{[this](tcp::socket& socket) -> asio::awaitable<void> {
    if (!all_arrived_)
      all_arrived_.emplace(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await read_request(socket);
    // The 200th arriving request cancels the timer, waking every waiting session at once. as_tuple
    // turns the abort into an ordinary result, so the woken sessions go on to write their replies.
    // The test can therefore pass only if all 200 transfers are open at the same time.
    if (++arrived_ == kTransfers) {
      all_arrived_->cancel();
    } else {
      co_await all_arrived_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
        asio::use_awaitable);
  }};
};

TEST_F(HttpConcurrencyTest, HundredsOfTransfersAreInFlightOnTwoThreads) {
  auto client = make_client();
  asio::thread_pool pool(2);
  std::atomic<int> succeeded{0}, finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kTransfers; ++i) {
    // All 200 coroutines share one client on a two-thread pool. The atomic counter ensures exactly
    // one of them, the last to finish, sets all_done.
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto response = co_await client->send(get(server_.url("/many")));
          if (response && response->body == "ok") ++succeeded;
          if (++finished == kTransfers) all_done.set_value();
        },
        asio::detached);
  }

  ASSERT_EQ(all_done.get_future().wait_for(kTestDeadline), std::future_status::ready);
  EXPECT_EQ(succeeded.load(), kTransfers);
  pool.join();
}

// The server holds each request unanswered and reports when its client hangs up.
class HttpCancellationTest : public LoopbackTest {
 protected:
  std::promise<void> request_seen_;
  std::promise<void> connection_closed_;
  // The client never sends more after the request, so the one-byte read completes only with an
  // error once the client closes the connection, and that error is what signals
  // connection_closed_.
  RawServer server_{[this](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_request(socket);
    request_seen_.set_value();
    char byte;
    auto [error, count] = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    if (error) connection_closed_.set_value();
  }};
};

TEST_F(HttpCancellationTest, SignalRemovesTheTransferAndClosesItsConnection) {
  auto client = make_client();
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::optional<SendResult> result;
  // Binding the signal's slot to the spawned coroutine lets emit cancel the send in flight.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await client->send(get(server_.url("/"))));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // The context runs on its own thread so the main thread can block on the server's futures.
  std::thread runner([&] { context.run_for(kTestDeadline); });

  ASSERT_EQ(request_seen_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  // emit is posted so that it runs on the context's thread, the same thread as the operation it
  // cancels.
  asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(connection_closed_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The result must still be produced, as a Send error, rather than the coroutine being dropped.
  EXPECT_EQ(result->error().kind, HttpErrorKind::Send);
}

TEST_F(HttpCancellationTest, LosingAnAwaitableRaceCancelsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  auto client = make_client();
  asio::io_context context;
  // The timer never expires on its own, so this branch can only finish through the cancel posted
  // below.
  asio::steady_timer other_branch(context, asio::steady_timer::time_point::max());
  std::optional<std::size_t> winner;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto other = [&]() -> asio::awaitable<void> {
          co_await other_branch.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        };
        // || runs both branches and completes with the first one to finish, cancelling the other.
        // outcome is a variant whose index tells which branch won.
        auto outcome = co_await (client->send(get(server_.url("/"))) || other());
        winner = outcome.index();
      },
      [](std::exception_ptr) {});
  std::thread runner([&] { context.run_for(kTestDeadline); });

  ASSERT_EQ(request_seen_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  // The other branch wins; || then cancels the transfer.
  asio::post(context, [&] { other_branch.cancel(); });
  EXPECT_EQ(connection_closed_.get_future().wait_for(kTestDeadline), std::future_status::ready);
  runner.join();
  EXPECT_EQ(winner, 1u);
}

// Transfers still in flight when the process ends must neither crash nor hang it.
class HttpExitTest : public LoopbackTest {
 protected:
  // Starts a request that the server reads and never answers; returns once it is in flight.
  static void start_unanswered_request(asio::thread_pool& pool) {
    // The listener, its context and the accepted socket are static, so they outlive this function
    // and the connection stays open, unanswered, until exit. Under the threadsafe style each
    // EXPECT_EXIT body runs in a child process, so the statics are set up once in each child.
    static asio::io_context server_context;
    static tcp::acceptor listener(server_context,
                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = make_client();
    std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
    asio::co_spawn(
        pool, [client, url]() -> asio::awaitable<void> { (void)co_await client->send(get(url)); },
        asio::detached);
    // The blocking accept waits for the pool's coroutine to connect, and read_until then waits for
    // the whole head, so returning means the request has been sent.
    static tcp::socket accepted = listener.accept();
    std::string request;
    asio::read_until(accepted, asio::dynamic_buffer(request), "\r\n\r\n");
  }
};

TEST_F(HttpExitTest, ExitWithATransferPendingOnALiveContext) {
  // The threadsafe style runs the death-test child from a fresh start, which is needed because
  // this process already has server threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Never destroyed: its transfer is still pending when static destruction begins.
        auto* pool = new asio::thread_pool(1);
        start_unanswered_request(*pool);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpExitTest, ExitAfterTheContextWithAPendingTransferIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          asio::thread_pool pool(1);
          start_unanswered_request(pool);
          pool.stop();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A loopback proxy that answers every request itself and records its absolute-form target.
class HttpProxyTest : public LoopbackTest {
 protected:
  HttpProxyTest() {
    // The ".*" pattern makes the proxy answer every GET itself. A forward proxy receives the
    // absolute URL as its target, which is recorded under the mutex because the handler runs on
    // the server's thread.
    proxy_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      proxied_.push_back(request.target);
      response.set_content("via proxy", "text/plain");
    });
    origin_.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("direct", "text/plain");
    });
    running_proxy_.emplace(proxy_);
    running_origin_.emplace(origin_);
  }

  std::vector<std::string> proxied() {
    std::lock_guard lock(mutex_);
    return proxied_;
  }

  std::mutex mutex_;
  std::vector<std::string> proxied_;  // guarded by mutex_
  httplib::Server proxy_, origin_;
  std::optional<ServerThread> running_proxy_, running_origin_;
};

struct ProxyRouteCase {
  std::string_view name;
  // Each name is set to its value after the placeholder is replaced, with or without a scheme
  // prefix.
  std::vector<std::pair<const char*, std::string>> environment;  // "PROXY" is the proxy's address
  bool proxied;
};

// HTTPS_PROXY must not affect http URLs, and NO_PROXY lists both loopback host names. A
// REQUEST_METHOD value makes HTTP_PROXY ignored while ALL_PROXY is still used.
const ProxyRouteCase kProxyRouteCases[] = {
    {"HttpProxy", {{"HTTP_PROXY", "PROXY"}}, true},
    {"LowerCaseHttpProxy", {{"http_proxy", "http://PROXY"}}, true},
    {"AllProxy", {{"ALL_PROXY", "PROXY"}}, true},
    {"HttpsProxyIsNotForHttp", {{"HTTPS_PROXY", "PROXY"}}, false},
    {"NoProxyNamesTheHost", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
    {"CgiIgnoresHttpProxy", {{"HTTP_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}}, false},
    {"CgiStillUsesAllProxy", {{"ALL_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}}, true},
};

class HttpProxyRouteTest : public HttpProxyTest,
                           public ::testing::WithParamInterface<ProxyRouteCase> {};

TEST_P(HttpProxyRouteTest, SendsThroughTheProxyOnlyWhenTheEnvironmentSaysSo) {
  std::string proxy_address = "127.0.0.1:" + std::to_string(running_proxy_->port());
  // The pair is bound by value, so the replacement edits a copy and the shared case table stays
  // unchanged. 5 is the length of "PROXY".
  for (auto [name, value] : GetParam().environment) {
    if (auto at = value.find("PROXY"); at != std::string::npos) value.replace(at, 5, proxy_address);
    environment_.set(name, value);
  }
  auto response = perform(*make_client(), get(running_origin_->url("/hello")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  if (GetParam().proxied) {
    EXPECT_EQ(response->body, "via proxy");
    // The proxy saw exactly one request, and its target was the origin's full URL.
    EXPECT_EQ(proxied(), std::vector<std::string>{running_origin_->url("/hello")});
  } else {
    EXPECT_EQ(response->body, "direct");
    EXPECT_TRUE(proxied().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(All, HttpProxyRouteTest, ::testing::ValuesIn(kProxyRouteCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    // fd 2 is pointed at the pipe's write end, the original is saved in saved_, and the pipe's own
    // write descriptor is closed. Once standard error is restored, no writer is left, so reads
    // reach end of file instead of blocking.
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    ::close(pipe_[1]);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { restore(); }

  // Puts standard error back and returns what was written meanwhile.
  std::string finish() {
    // Restoring first closes the pipe's last write end, so the read loop ends at end of file after
    // draining what was captured.
    restore();
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(pipe_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

 private:
  void restore() {
    // A negative saved_ means standard error was already restored, so the destructor after
    // finish() does nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(HttpProxyTest, CgiWarnsThatHttpProxyIsIgnored) {
  // The logger is initialised before the capture starts, and the client is created inside it,
  // which shows the warning is written when the client is created rather than on a request.
  common::init_log();
  environment_.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(running_proxy_->port()));
  environment_.set("REQUEST_METHOD", "POST");
  StderrCapture capture;
  auto client = make_client();
  std::string logged = capture.finish();

  // The exact level tag, including the logger's terminal escape sequences, and the trailing
  // newline must both appear.
  EXPECT_NE(logged.find("[\x1b[1;33mWARN\x1b[0m] - HTTP_PROXY environment variable ignored in "
                        "CGI\n"),
            std::string::npos)
      << logged;
}

// An empty HTTP_PROXY still triggers the warning. Only the message text is matched here, not the
// level tag.
TEST_F(HttpProxyTest, CgiWarnsAlsoWhenHttpProxyIsEmpty) {
  common::init_log();
  environment_.set("HTTP_PROXY", "");
  environment_.set("REQUEST_METHOD", "GET");
  StderrCapture capture;
  auto client = make_client();
  std::string logged = capture.finish();

  EXPECT_NE(logged.find("HTTP_PROXY environment variable ignored in CGI\n"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace chat_completions
