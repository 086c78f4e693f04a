#pragma once

#include "common/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Which stage of a transfer failed; the exchange maps these to its own error kinds.
enum class HttpErrorKind {
  Builder,   // "builder error": client or request could not be formed; nothing was sent
  Send,      // "error sending request for url (URL)": no response head arrived
  Redirect,  // "error following redirect for url (URL)": a tenth redirect in a row
  Body,      // "error decoding response body": the body was not received to its end
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // the display text, exactly as users read it
};

struct HttpClientOptions {
  // Bounds the whole connection set-up: name resolution, TCP connect, proxy tunnel, TLS.
  // No other time-out exists: sending, waiting and reading the body may take any time.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpHeader {
  std::string name;
  std::string value;
  // Never shown by any diagnostic output (the Authorization header).
  bool sensitive = false;
};

struct HttpRequest {
  std::string method = "GET";       // "GET" or "POST"; any other is a Builder error
  std::string url;                  // http:// or https:// only
  std::vector<HttpHeader> headers;  // sent in this order
  // The body as consecutive pieces, sent in order without being copied or joined: the caller
  // keeps the bytes alive until send() completes. Requests can be hundreds of megabytes.
  std::vector<std::string_view> body;
  // When set, body bytes of the final response are handed here as they arrive instead of being
  // collected in HttpResponse::body. Runs on the transfer thread that serves every request of
  // the process, so it must be quick and must not block; an exception from it fails the body.
  std::function<void(std::string_view chunk)> on_body;
};

struct HttpResponse {
  long status = 0;
  std::string url;  // the URL of the final response, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;  // empty when HttpRequest::on_body took the bytes
};

// An HTTP client with the program's fixed settings: redirects followed (at most nine in a row),
// "Accept: */*" unless the request brings its own, no User-Agent, no compression, TLS verified
// against the system trust store, proxies from the environment, only http and https.
// Connections are reused only by the transfers of one client. Safe to share between tasks.
class HttpClient {
 public:
  // Reads the proxy settings now. Fails with "builder error" (kind Builder).
  static common::Result<std::shared_ptr<HttpClient>, HttpError> create(
      HttpClientOptions options = {});

  virtual ~HttpClient() = default;

  // Performs one request and completes when the whole response has arrived, resuming the
  // caller on its own executor. Takes no worker thread while waiting: every transfer of the
  // process runs on one event loop. Abandoning the awaiting coroutine (cancellation through
  // its cancellation slot) removes the transfer and closes its connection; send() then
  // completes with a Send error. When the caller's execution context shuts down first, the
  // transfer is removed and the waiting coroutine destroyed with the context's other work.
  virtual asio::awaitable<common::Result<HttpResponse, HttpError>> send(HttpRequest request) = 0;
};

}  // namespace http
