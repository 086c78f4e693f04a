/*
 * Runs HttpClient against loopback servers and checks what it sends and how it reports each
 * outcome. RawServer handlers read the request as raw text and write exact reply bytes, so tests
 * can assert the request head line by line and feed truncated or odd replies. The tests cover
 * header order and defaults, URL normalisation, requests refused before any connection, Send
 * versus Body errors and their messages, the reach of connect_timeout, connection reuse and
 * trailers. httplib servers are used where a full server is needed, for TLS and for reporting the
 * client's source port.
 */
#include "http/http_client.hpp"

#include "test_support.hpp"

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

class HttpRoundTripTest : public LoopbackTest {
 protected:
  // Reads one request, hands its raw text to received_, then replies 201 with two X-Reply fields,
  // the second padded with spaces, and a 5-byte body.
  RawServer server_{[this](tcp::socket& socket) -> asio::awaitable<void> {
    std::string request = co_await read_request(socket);
    // A promise can be set only once, so each test on this fixture must let only one request reach
    // the server; a second set_value would throw std::future_error.
    received_.set_value(request);
    co_await asio::async_write(
        socket,
        asio::buffer(std::string_view("HTTP/1.1 201 Created\r\nX-Reply: a\r\n"
                                      "X-Reply:  b \r\nContent-Length: 5\r\n\r\nhello")),
        asio::use_awaitable);
  }};
  std::promise<std::string> received_;
};

TEST_F(HttpRoundTripTest, GetSendsOnlyAcceptAndOurHeadersInOrder) {
  auto client = make_client();
  HttpRequest request = get(server_.url("/path?q=1"));
  request.headers = {{"X-Second", "2"}, {"X-First", "a\tb"}, {"X-Empty", ""}};
  auto response = perform(*client, std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->url, server_.url("/path?q=1"));
  // Duplicate response fields stay separate and in order, and " b " comes back trimmed to "b".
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
  std::string first = "{\"a\":", second(70'000, 'x'), third = "}";
  HttpRequest request;
  request.method = "POST";
  request.url = server_.url("/chat/completions");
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
  // Everything after the first blank line must be the pieces joined in order, with nothing added
  // or dropped.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body);
}

// A POST with no headers and no body still gets the default Accept and "Content-Length: 0", but no
// Content-Type.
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

// Backslashes count as slashes and the dot segments cancel the first segment, leaving /p.png.
// Non-ASCII bytes, the space and the apostrophe in the query are percent-encoded. The fragment
// stays in response->url but is left out of the request line.
TEST_F(HttpRoundTripTest, SendsTheUrlAsTheUrlStandardWritesItAndNoFragment) {
  auto client = make_client();
  auto response = perform(
      *client, get(server_.url("/\xE5\x9B\xBE\\..\\./p.png?q=\xE4\xB8\xAD \xE6\x96\x87'#a b")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->url, server_.url("/p.png?q=%E4%B8%AD%20%E6%96%87%27#a%20b"));
  EXPECT_EQ(head_lines(received_.get_future().get()).front(),
            "GET /p.png?q=%E4%B8%AD%20%E6%96%87%27 HTTP/1.1");
}

struct BuilderCase {
  std::string_view name;
  // The literal "SERVER" is swapped for the running server's URL by the test body.
  std::string url;  // "SERVER" stands for the test server
  std::string header_name;
  std::string header_value;
};

// Every row must fail as a Builder error: a missing host, unparsable or empty URL, non-HTTP
// scheme, CR, LF, NUL or DEL in a value, or a space in or empty name. The NUL row builds its
// std::string with an explicit length of 3 so the NUL is kept.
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
  // Counts accepted connections; zero proves the request was refused before the client touched the
  // network.
  std::atomic<int> connections_{0};
  RawServer server_{[this](tcp::socket&) -> asio::awaitable<void> {
    ++connections_;
    co_return;
  }};
};

TEST_P(HttpBuilderErrorTest, FailsBeforeAnythingIsSent) {
  const BuilderCase& c = GetParam();
  auto client = make_client();
  // URL rows pair a bad URL with a second harmless X-Ok header, while header rows point at the
  // live server, so a zero count shows header checks run before connecting.
  HttpRequest request = get(c.url == "SERVER" ? server_.url("/") : c.url);
  request.headers = {{"X-Ok", "1"}, {c.header_name, c.header_value}};
  auto response = perform(*client, std::move(request));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Builder);
  // The message is a fixed text with no detail about which part was rejected.
  EXPECT_EQ(response.error().message, "builder error");
  EXPECT_EQ(connections_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, HttpBuilderErrorTest, ::testing::ValuesIn(kBuilderCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Only exact "GET" and "POST" pass; lower-case "get" and an empty method are refused like HEAD and
// PUT, each with a fresh client.
TEST_F(HttpBuilderErrorTest, SendsNoMethodButGetAndPost) {
  for (const char* method : {"HEAD", "PUT", "get", ""}) {
    HttpRequest request = get(server_.url("/"));
    request.method = method;
    auto response = perform(*make_client(), std::move(request));

    ASSERT_FALSE(response.has_value()) << method;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Builder) << method;
  }
  EXPECT_EQ(connections_.load(), 0);
}

class HttpSendErrorTest : public LoopbackTest {};

TEST_F(HttpSendErrorTest, RefusedConnectionNamesTheNormalisedUrl) {
  // Bound but not listening: connections to the port are refused, and it stays ours.
  asio::io_context context;
  tcp::acceptor closed(context);
  closed.open(tcp::v4());
  closed.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string port = std::to_string(closed.local_endpoint().port());

  auto response = perform(*make_client(), get("HTTP://127.0.0.1:" + port));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Send);
  EXPECT_EQ(response.error().message,
            "error sending request for url (http://127.0.0.1:" + port + "/)");
}

// The server presents a self-signed certificate, so the handshake must fail; served staying at 0
// shows the request was never delivered.
TEST_F(HttpSendErrorTest, SelfSignedCertificateIsRefused) {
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
  EXPECT_EQ(served.load(), 0);
}

TEST_F(HttpSendErrorTest, ConnectTimeOutCoversTheTlsHandshake) {
  // Accepts and then says nothing, so the handshake never ends on its own.
  RawServer silent([](tcp::socket& socket) -> asio::awaitable<void> {
    char byte;
    for (;;) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
  });
  // substr(4) drops "http" from the plain URL so the same host and port are reached over https.
  std::string url = "https" + silent.url("/").substr(4);

  // The 200 ms connect_timeout must cut off the stalled handshake and report Send instead of
  // hanging.
  auto response = perform(*make_client({.connect_timeout = 200ms}), get(url));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Send);
  EXPECT_EQ(response.error().message, "error sending request for url (" + url + ")");
}

// The server sends the head and 2 of the 4 body bytes, pauses 300 ms, then sends the rest. The
// pause exceeds the 100 ms connect_timeout, yet the call must succeed, so that timeout covers
// connecting only.
TEST_F(HttpSendErrorTest, ConnectTimeOutDoesNotBoundTheResponse) {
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

// Failing before the head is complete is a Send error naming the URL. A body cut short after a
// complete head is a Body error, whether sized by Content-Length or chunked, and even with a 500
// status.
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
  // The lambda captures nothing and calls GetParam, which WithParamInterface makes static, so each
  // instance writes its own row's reply.
  RawServer server_{[](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_request(socket);
    co_await asio::async_write(socket, asio::buffer(GetParam().reply), asio::use_awaitable);
  }};
};

TEST_P(HttpBrokenReplyTest, ReportsTheStageThatFailed) {
  auto response = perform(*make_client(), get(server_.url("/x")));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, GetParam().kind);
  EXPECT_EQ(response.error().message,
            GetParam().kind == HttpErrorKind::Body
                ? "error decoding response body"
                : "error sending request for url (" + server_.url("/x") + ")");
}

INSTANTIATE_TEST_SUITE_P(All, HttpBrokenReplyTest, ::testing::ValuesIn(kBrokenReplyCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

class HttpConnectionTest : public LoopbackTest {
 protected:
  // The route is registered before running_ starts the server thread. Members are destroyed in
  // reverse order, so running_ stops before server_ goes away.
  HttpConnectionTest() {
    server_.Get("/port", [](const httplib::Request& request, httplib::Response& response) {
      // Echoes the client's source port, which identifies the TCP connection a request came in on.
      response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    running_.emplace(server_);
  }

  std::string client_port(HttpClient& client) {
    auto response = perform(client, get(running_->url("/port")));
    EXPECT_TRUE(response.has_value()) << response.error().message;
    // On failure the expectation above has already failed the test, and "" is returned so the
    // caller still compares something.
    return response ? response->body : "";
  }

  httplib::Server server_;
  std::optional<ServerThread> running_;
};

// The same port on the first client's second request shows its connection was reused; the second
// client must open its own.
TEST_F(HttpConnectionTest, ReusesConnectionsOnlyWithinOneClient) {
  auto first = make_client();
  auto second = make_client();
  std::string port = client_port(*first);

  EXPECT_EQ(client_port(*first), port);
  EXPECT_NE(client_port(*second), port);
}

// The trailer after the last chunk repeats Content-Type with another charset. It must not appear
// in response->headers, which keep only the head's three fields.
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

}  // namespace
}  // namespace http
