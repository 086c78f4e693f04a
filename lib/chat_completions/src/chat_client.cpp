#include "chat_completions/chat_client.hpp"

#include "common/ascii.hpp"
#include "http/body_text.hpp"
#include "reply_parser.hpp"
#include "request_writer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace chat_completions {
namespace {

constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

// The Content-Type value of the final response, or empty. Field names are case-insensitive.
std::string_view content_type(const http::HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (common::ascii::equals_ignoring_case(name, "content-type")) return value;
  }
  return {};
}

// A refusal that the service states with its status: 400 to 499.
std::optional<ExchangeErrorKind> refusal_kind(long status) {
  if (status < 400 || status > 499) return std::nullopt;
  switch (status) {
    case 400:
      return ExchangeErrorKind::StatusBadRequest;
    case 401:
      return ExchangeErrorKind::StatusUnauthorized;
    case 403:
      return ExchangeErrorKind::StatusForbidden;
    case 404:
      return ExchangeErrorKind::StatusNotFound;
    case 410:
      return ExchangeErrorKind::StatusGone;
    case 429:
      return ExchangeErrorKind::StatusTooManyRequests;
    default:
      return ExchangeErrorKind::StatusOtherClientError;
  }
}

}  // namespace

std::string ExchangeError::display_text() const {
  if (kind != ExchangeErrorKind::StatusOtherClientError) return message;
  return std::to_string(status) + ": " + message;
}

ChatClient::ChatClient(std::string api_key)
    : api_key_(std::move(api_key)), base_url_(kDefaultBaseUrl) {}

void ChatClient::use_base_url(std::string base_url) { base_url_ = std::move(base_url); }

void ChatClient::use_http_client(std::shared_ptr<http::HttpClient> client) {
  http_client_ = std::move(client);
}

asio::awaitable<common::Result<CompletionReply, ExchangeError>> ChatClient::create_completion(
    CompletionRequest request) {
  // Made here rather than in the constructor so that a failing TLS set-up surfaces as this
  // exchange's error instead of an unusable client.
  if (!http_client_) {
    auto created = http::HttpClient::create();
    if (!created) co_return ExchangeError{ExchangeErrorKind::SendFailed, created.error().message};
    http_client_ = std::move(*created);
  }

  http::HttpResponse response;
  {
    // The body's pieces point into `request`, which this frame keeps until send() is done; both
    // are released before the reply is parsed, as the images can be large.
    RequestBody body = write_request_body(request);
    http::HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = base_url_ + "/chat/completions";
    http_request.headers = {
        {"Content-Type", "application/json", false},
        {"Authorization", "Bearer " + api_key_, true},
    };
    http_request.body = body.pieces;
    auto sent = co_await http_client_->send(std::move(http_request));
    request = {};
    if (!sent) {
      auto kind = sent.error().kind == http::HttpErrorKind::Body
                      ? ExchangeErrorKind::ReplyUnreadable
                      : ExchangeErrorKind::SendFailed;
      co_return ExchangeError{kind, std::move(sent.error().message)};
    }
    response = std::move(*sent);
  }

  std::string text = http::body_text(std::move(response.body), content_type(response));
  if (auto kind = refusal_kind(response.status)) {
    long status = *kind == ExchangeErrorKind::StatusOtherClientError ? response.status : 0;
    co_return ExchangeError{*kind, std::move(text), status};
  }
  co_return parse_reply(text);
}

}  // namespace chat_completions
