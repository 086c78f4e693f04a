/*
 * Checks which requests the HTTP client sends through a proxy, judged from the proxy environment
 * variables alone. HttpProxyTest runs two loopback servers: a proxy that answers every GET itself
 * with "via proxy" and records the request target, and an origin that answers /hello with
 * "direct". Each route case writes its variables, makes a client and sends one GET to the origin.
 * The body and the recorded targets then show which way the request went. The last two tests
 * capture stderr while a client is made in a CGI setting and look for the warning about
 * HTTP_PROXY.
 */
#include "common/log.hpp"
#include "http/http_client.hpp"
#include "test_support.hpp"
#include "test_support/stderr_capture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {
namespace {

// A loopback proxy that answers every request itself and records its absolute-form target.
class HttpProxyTest : public LoopbackTest {
 protected:
  HttpProxyTest() {
    proxy_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      // Handlers run on the servers' threads while the test reads proxied_ from its own, hence the
      // lock.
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
  // Declared after the servers, so both server threads are stopped and joined before either
  // httplib::Server is destroyed.
  std::optional<ServerThread> running_proxy_, running_origin_;
};

struct ProxyRouteCase {
  std::string_view name;
  std::vector<std::pair<const char*, std::string>> environment;  // "PROXY" is the proxy's address
  bool proxied;
};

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
  // The structured binding by value copies each pair, so the replacement below edits a copy and
  // the shared case table keeps its PROXY marker for every run.
  for (auto [name, value] : GetParam().environment) {
    if (auto at = value.find("PROXY"); at != std::string::npos) value.replace(at, 5, proxy_address);
    environment_.set(name, value);
  }
  auto response = perform(*make_client(), get(running_origin_->url("/hello")));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  if (GetParam().proxied) {
    EXPECT_EQ(response->body, "via proxy");
    // A proxied request carries the origin's full URL as its target, and exactly one request
    // reached the proxy.
    EXPECT_EQ(proxied(), std::vector<std::string>{running_origin_->url("/hello")});
  } else {
    EXPECT_EQ(response->body, "direct");
    EXPECT_TRUE(proxied().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(All, HttpProxyRouteTest, ::testing::ValuesIn(kProxyRouteCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(HttpProxyTest, CgiWarnsThatHttpProxyIsIgnored) {
  common::init_log();
  environment_.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(running_proxy_->port()));
  environment_.set("REQUEST_METHOD", "POST");
  test_support::StderrCapture capture;
  // The capture spans only the client's creation, so the warning must be logged while the client
  // is created rather than when it sends.
  auto client = make_client();
  std::string logged = capture.take();

  EXPECT_NE(logged.find("[\x1b[1;33mWARN\x1b[0m] - HTTP_PROXY environment variable ignored in "
                        "CGI\n"),
            std::string::npos)
      << logged;
}

TEST_F(HttpProxyTest, CgiWarnsAlsoWhenHttpProxyIsEmpty) {
  common::init_log();
  environment_.set("HTTP_PROXY", "");
  environment_.set("REQUEST_METHOD", "GET");
  test_support::StderrCapture capture;
  auto client = make_client();
  std::string logged = capture.take();

  EXPECT_NE(logged.find("HTTP_PROXY environment variable ignored in CGI\n"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace http
