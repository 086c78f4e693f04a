#pragma once

#include "chat_completions/completion_types.hpp"
#include "chat_completions/debug_render.hpp"
#include "common/result.hpp"
#include "http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace chat_completions {

enum class ExchangeErrorKind {
  SendFailed,              // not formed, not sent, or no response head
  StatusBadRequest,        // 400
  StatusUnauthorized,      // 401
  StatusForbidden,         // 403
  StatusNotFound,          // 404
  StatusGone,              // 410
  StatusTooManyRequests,   // 429
  StatusOtherClientError,  // any other 4xx; `status` holds it
  ServiceReportedError,    // the body was an object whose only member is "error"
  ReplyUnreadable,         // body not received whole, not JSON, or not shaped like a reply
};

// The failure of one exchange. `message` is the failing step's own text: the HTTP client's,
// the JSON reader's, or the service's body as it came.
struct ExchangeError {
  ExchangeErrorKind kind;
  std::string message;
  long status = 0;  // set for StatusOtherClientError only

  // The message; for StatusOtherClientError the status, ": " and the message ("418: teapot").
  std::string display_text() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// A client of an OpenAI-compatible chat-completions service, for one question at a time: use it
// from one task, then drop it.
class ChatClient {
 public:
  // Starts with the public OpenAI base URL and no HTTP client; one with default settings is
  // made by the first create_completion that needs it.
  explicit ChatClient(std::string api_key);

  // Requests go to base_url + "/chat/completions", concatenated as given: nothing is trimmed,
  // checked or normalised.
  void use_base_url(std::string base_url);
  // Replaces the HTTP client; the previous one is released.
  void use_http_client(std::shared_ptr<http::HttpClient> client);

  // One POST of the request, then the parsed reply or the reason there is none. Suspends while
  // the transfer runs; the request is held until the response has arrived, since the body is
  // sent straight from its strings. Abandoning the coroutine drops the transfer.
  asio::awaitable<common::Result<CompletionReply, ExchangeError>> create_completion(
      CompletionRequest request);

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<http::HttpClient> http_client_;
};

}  // namespace chat_completions
