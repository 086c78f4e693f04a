#include "http/http_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {
namespace {

// A server of redirects: /hop/N redirects N times before answering, /to/STATUS redirects once
// with that status to /echo, which tells what arrived.
class HttpRedirectTest : public LoopbackTest {
 protected:
  HttpRedirectTest() {
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      int left = std::stoi(request.matches[1]);
      // Returning the void set_content ends the chain at /hop/0. Every other step redirects to the
      // next lower number and carries a body the client must not keep.
      if (left == 0) return response.set_content("arrived", "text/plain");
      response.set_redirect("/hop/" + std::to_string(left - 1));
      response.set_content("moved", "text/plain");
    });
    // Sets only the status from the path and a Location, with no body. It is registered for both
    // GET and POST so the method under test reaches it.
    auto redirect = [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_header("Location", "/echo");
    };
    server_.Get(R"(/to/(\d+))", redirect);
    server_.Post(R"(/to/(\d+))", redirect);
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      // Joins method, Content-Type and body with single spaces, so a GET with neither header nor
      // body reads "GET" followed by two spaces.
      response.set_content(
          request.method + " " + request.get_header_value("Content-Type") + " " + request.body,
          "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Get("/elsewhere", [](const httplib::Request& request, httplib::Response& response) {
      // The target comes from the request's own X-Location header, so each test picks its
      // Location, an empty one included.
      response.set_redirect(request.get_header_value("X-Location"));
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (std::string_view part : {"part1,", "part2,", "part3"})
          sink.write(part.data(), part.size());
        sink.done();
        return true;
      });
    });
    server_.Get("/to-stream", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/stream");
      // This body belongs to the redirect and must not reach on_body.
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
  // response->url is the URL that answered last, not the one requested.
  EXPECT_EQ(response->url, running_->url("/hop/0"));
}

TEST_F(HttpRedirectTest, TenthRedirectEndsTheRequestAtTheUrlThatSentIt) {
  // /hop/10 needs ten redirects. The tenth is sent by /hop/1, so the client stops there and names
  // that URL.
  auto response = perform(*make_client(), get(running_->url("/hop/10")));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(response.error().message,
            "error following redirect for url (" + running_->url("/hop/1") + ")");
}

TEST_F(HttpRedirectTest, EmptyLocationResolvesToTheSameUrl) {
  // The empty Location keeps sending the client back to the same address until it gives up. The
  // URL its error names has lost the fragment.
  HttpRequest request = get(running_->url("/elsewhere?x#f"));
  request.headers = {{"X-Location", ""}};
  auto response = perform(*make_client(), std::move(request));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message,
            "error following redirect for url (" + running_->url("/elsewhere?x") + ")");
}

TEST_F(HttpRedirectTest, StreamsOnlyTheFinalBody) {
  std::string streamed;
  HttpRequest request = get(running_->url("/to-stream"));
  request.on_body = [&](std::string_view chunk) { streamed.append(chunk); };
  auto response = perform(*make_client(), std::move(request));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(streamed, "part1,part2,part3");
  // With on_body set, the body arrives only through the callback and response->body stays empty.
  EXPECT_EQ(response->body, "");
}

struct RedirectMethodCase {
  int status;
  std::string_view echoed;  // method, Content-Type and body that reached /echo
};

// 301, 302 and 303 resend as GET with neither Content-Type nor body, while 307 and 308 repeat the
// POST as sent.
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
  // The body is given in two pieces and must reach /echo joined.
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

TEST_P(HttpRedirectSchemeTest, RefusesSchemesOtherThanHttp) {
  HttpRequest request = get(running_->url("/elsewhere"));
  request.headers = {{"X-Location", std::string(GetParam())}};
  auto response = perform(*make_client(), std::move(request));

  ASSERT_FALSE(response.has_value());
  // A refused scheme fails as a Send error naming the URL whose redirect pointed there, not as a
  // Redirect error.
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
    // The second server starts first because the /other-host route below needs its port.
    running_second_.emplace(second_);
    first_.Get("/same-host", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/seen");
    });
    std::string other = "http://localhost:" + std::to_string(running_second_->port()) + "/seen";
    first_.Get("/other-host", [other](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(other);
    });
    running_first_.emplace(first_);
  }

  SendResult fetch(std::string_view path) {
    HttpRequest request = get(running_first_->url(path));
    request.headers = {{"Authorization", "Bearer key", true}, {"Cookie", "c=1"}};
    return perform(*make_client(), std::move(request));
  }

  httplib::Server first_, second_;
  // Declared after the servers, so both threads are stopped and joined before either server is
  // destroyed.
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
  // get_header_value gives empty text for missing headers, so both Authorization and Cookie were
  // left out for the other host.
  EXPECT_EQ(response->body, "Authorization= Cookie=");
}

}  // namespace
}  // namespace http
