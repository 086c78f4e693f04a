#include "sorvane/image_to_text.hpp"

#include "common/ascii.hpp"
#include "common/file_reader.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "http/http_client.hpp"
#include "large_buffer.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/media_type.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

// GCC 12 misreads asio's awaitable frames, which pair their own operator new and delete, as a
// mismatched pair once enough of them are inlined here (a false positive).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace sorvane::image_to_text {
namespace {

using common::Error;
using common::Result;
using http::HttpClient;
using http::HttpRequest;

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

bool is_network_source(std::string_view source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

// An image's base64 text and its first bytes, kept to name its media type.
struct LoadedImage {
  std::string text;
  std::string head;          // at most kMediaTypeSniffLength bytes
  std::string content_type;  // of a download, else empty

  // Encodes the next bytes and keeps the first few.
  void update(Base64Encoder& encoder, std::string_view bytes) {
    if (head.size() < kMediaTypeSniffLength) {
      head.append(bytes.substr(0, kMediaTypeSniffLength - head.size()));
    }
    encoder.update(bytes, text);
  }
};

// Reads the file in chunks and encodes each chunk straight into the text, so the whole file is
// never in memory next to its base64 form.
Result<LoadedImage> load_file(std::string_view source) {
  auto file = common::FileReader::open(source);
  if (!file) return std::move(file).error();
  LoadedImage image;
  std::string& text = image.text;
  if (auto size = file->size_hint()) {
    // Sized once from the file's size; a file that grows meanwhile still fits, in a few steps.
    text.reserve(Base64Encoder::encoded_size(static_cast<std::size_t>(*size)));
    advise_huge_pages(text);
  }
  auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
  Base64Encoder encoder;
  for (;;) {
    auto count = file->read(std::span<char>(chunk.get(), kReadChunk));
    if (!count) return std::move(count).error();
    if (*count == 0) break;
    image.update(encoder, std::string_view(chunk.get(), *count));
  }
  encoder.finish(text);
  return image;
}

// HTTP reason phrases for the statuses an image download can fail with.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// An error page is not an image: a client or server error status (4xx, 5xx) fails the
// download. Statuses of 600 and above are no errors: their bytes are the image.
std::string status_error_text(long status, std::string_view url) {
  std::string_view kind = status < 500 ? "client" : "server";
  std::string_view reason = reason_phrase(status);
  if (reason.empty())
    return fmt::format("HTTP status {} error ({}) for url ({})", kind, status, url);
  return fmt::format("HTTP status {} error ({} {}) for url ({})", kind, status, reason, url);
}

asio::awaitable<Result<LoadedImage>> download(std::string_view source) {
  auto client = HttpClient::create();
  if (!client) co_return Error{std::move(client).error().message};

  LoadedImage image;
  Base64Encoder encoder;
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(source);
  request.on_body = [&](std::string_view chunk) { image.update(encoder, chunk); };
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return Error{std::move(response).error().message};
  if (response->status >= 400 && response->status < 600)
    co_return Error{status_error_text(response->status, response->url)};
  encoder.finish(image.text);
  for (const auto& [name, value] : response->headers) {
    if (name.size() == 12 && common::ascii::equals_ignoring_case(name, "content-type")) {
      image.content_type = value;  // the last one counts, as for the body's charset
    }
  }
  co_return image;
}

asio::awaitable<Result<LoadedImage>> load_image(
    std::string_view source, std::optional<asio::any_io_executor> file_executor = std::nullopt) {
  if (is_network_source(source)) co_return co_await download(source);
  if (!file_executor) co_return load_file(source);
  // Moves this coroutine onto the pool for the read, then back to where it ran before.
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(*file_executor, asio::use_awaitable));
  auto image = load_file(source);
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return image;
}

constexpr std::string_view kImageFormError =
    "SORVANE_IMAGE_FORM must be raw or data-url, or unset (raw: bare base64 text; data-url: "
    "data:<media type>;base64,<text>)";

Result<ImageForm> image_form_of(const Settings& settings) {
  if (!settings.image_form || *settings.image_form == "raw") return ImageForm::Raw;
  if (*settings.image_form == "data-url") return ImageForm::DataUrl;
  return Error{std::string(kImageFormError)};
}

// The service answered in a form we cannot show as text.
constexpr std::string_view kWrongFormat = "返回格式错误";

// Only the first choice counts. Its message must be the assistant's, with text or no content.
Answer first_answer(const chat_completions::CompletionReply& reply) {
  // An empty choice list is a malformed answer like the others, not a crash.
  if (reply.choices.empty()) return Error{std::string(kWrongFormat)};
  const auto* assistant =
      std::get_if<chat_completions::AssistantMessage>(&reply.choices.front().message);
  if (assistant == nullptr) return Error{std::string(kWrongFormat)};
  if (!assistant->content) return std::optional<std::string>();
  const auto* text = std::get_if<chat_completions::PlainText>(&*assistant->content);
  if (text == nullptr) return Error{std::string(kWrongFormat)};
  return std::optional<std::string>(*text);
}

}  // namespace

// The key is read at every question; a key that is unset or not valid Unicode is empty, and
// the service's refusal then tells the user.
std::string read_api_key() {
  const char* value = std::getenv("API_KEY");
  if (value == nullptr || !common::is_valid_utf8(value)) return {};
  return value;
}

namespace {

// A setting's value, or nullptr when it is unset or empty: clients that offer a form for the
// optional settings pass a field the user left blank as the empty text.
const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Settings settings_from_environment() {
  Settings settings;
  if (const char* value = setting("SORVANE_BASE_URL")) settings.base_url = value;
  if (const char* value = setting("SORVANE_MODEL")) settings.model = value;
  if (const char* value = setting("SORVANE_IMAGE_FORM")) settings.image_form = value;
  return settings;
}

asio::awaitable<Result<std::string>> image_url_to_base64(std::string_view source) {
  auto image = co_await load_image(source);
  if (!image) co_return std::move(image).error();
  co_return std::move(image->text);
}

asio::awaitable<Result<std::vector<chat_completions::RequestMessage>>> build_messages(
    std::string_view prompt, std::vector<std::string> image_paths, ImageForm form,
    std::optional<asio::any_io_executor> file_executor) {
  chat_completions::RequestMessage message;
  message.role = "user";
  message.content.reserve(image_paths.size() + 1);
  for (std::string& source : image_paths) {
    auto image = co_await load_image(source, file_executor);
    if (!image) co_return std::move(image).error();
    std::string().swap(source);  // a source is not needed once its image is loaded
    chat_completions::ImagePart part;
    if (form == ImageForm::DataUrl) {
      // The prefix travels beside the text and is written in front of it in the body.
      part.image_url.url_prefix =
          "data:" + media_type(image->head, image->content_type) + ";base64,";
    }
    part.image_url.url = std::move(image->text);
    message.content.emplace_back(std::move(part));
  }
  chat_completions::TextPart text;
  text.text = std::string(prompt);
  message.content.emplace_back(std::move(text));
  std::vector<chat_completions::RequestMessage> messages;
  messages.push_back(std::move(message));
  co_return messages;
}

asio::awaitable<Answer> extra(const Settings& settings, std::string prompt,
                              std::vector<std::string> image_paths) {
  CallMemoryScope memory;  // gives a burst's memory back once the last question ends
  auto form = image_form_of(settings);
  if (!form) co_return std::move(form).error();
  chat_completions::ChatClient client(settings.api_key());
  client.use_base_url(settings.base_url);
  auto http = HttpClient::create({.connect_timeout = kConnectTimeout});
  if (!http) co_return Error{std::move(http).error().message};
  client.use_http_client(std::move(*http));

  chat_completions::CompletionRequest request;
  request.model = settings.model;
  auto messages =
      co_await build_messages(prompt, std::move(image_paths), *form, settings.file_executor);
  if (!messages) co_return std::move(messages).error();
  request.messages = std::move(*messages);
  request.response_format = chat_completions::ResponseFormat{"text"};
  request.stream = false;

  auto reply = co_await client.create_completion(std::move(request));
  if (!reply) co_return Error{reply.error().display_text()};
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, "sorvane::image_to_text", "[sorvane]model response: {}",
                chat_completions::debug_render(*reply));
  }
  co_return first_answer(*reply);
}

}  // namespace sorvane::image_to_text
