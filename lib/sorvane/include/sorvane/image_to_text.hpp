#pragma once

#include "chat_completions/chat_client.hpp"
#include "common/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Answers one question about a set of images with one chat-completions exchange.
namespace sorvane::image_to_text {

// The model and service used when SORVANE_MODEL / SORVANE_BASE_URL are not set.
inline constexpr std::string_view kModel = "glm-4v-flash";
inline constexpr std::string_view kBaseUrl = "https://open.bigmodel.cn/api/paas/v4";

// API_KEY now; empty when unset or not valid UTF-8 (the service's refusal then tells the user).
std::string read_api_key();

// The settings of every question, read once when the program starts. The key is not among
// them: it is read again at every question, through `api_key`.
struct Settings {
  std::string base_url = std::string(kBaseUrl);  // SORVANE_BASE_URL
  std::string model = std::string(kModel);       // SORVANE_MODEL
  // SORVANE_IMAGE_FORM as given: unset or "raw" for bare base64 text, "data-url" for data: URLs.
  // Any other value fails every question before an image is read.
  std::optional<std::string> image_form{};
  // Gives the key of one question; by default API_KEY, read at each call (read_api_key).
  std::function<std::string()> api_key = read_api_key;
  // Where local files are read and encoded (a pool for blocking work); unset: on the thread of
  // the question's task.
  std::optional<asio::any_io_executor> file_executor{};
};

// SORVANE_BASE_URL, SORVANE_MODEL and SORVANE_IMAGE_FORM from the environment, defaults for the
// ones that are unset or empty.
Settings settings_from_environment();

// How an image part's "url" carries the image: the bare base64 text, or a data: URL whose media
// type comes from the image's first bytes (else a download's image/ Content-Type).
enum class ImageForm { Raw, DataUrl };

// The answer: a text (possibly empty), no text at all (nullopt), or the failing step's message.
using Answer = common::Result<std::optional<std::string>>;

// Loads one image source as padded standard base64, without a "data:" prefix. A source that
// begins with "http://" or "https://" (exactly, case-sensitive) is fetched with one GET on a
// fresh HTTP client; anything else is a local file path, read whole with blocking reads.
asio::awaitable<common::Result<std::string>> image_url_to_base64(std::string_view source);

// One user message: an image part per source, in order, then the prompt as a text part.
// Sources load one after another; the first failure ends it and later sources are not touched.
asio::awaitable<common::Result<std::vector<chat_completions::RequestMessage>>> build_messages(
    std::string_view prompt, std::vector<std::string> image_paths, ImageForm form = ImageForm::Raw);

// Asks the vision model about the images: reads the key, loads the images, posts one request and
// returns the first choice's assistant text. Builds its own clients; shares nothing between calls.
asio::awaitable<Answer> extra(const Settings& settings, std::string prompt,
                              std::vector<std::string> image_paths);

}  // namespace sorvane::image_to_text
