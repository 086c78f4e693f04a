#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "chat_completions/chat_client.hpp"
#include "common/result.hpp"

// Answers one question about a set of images with one chat-completions exchange.
namespace sorvane::image_to_text {

// The model and service used when SORVANE_MODEL / SORVANE_BASE_URL are not set.
inline constexpr std::string_view kModel = "glm-4v-flash";
inline constexpr std::string_view kBaseUrl = "https://open.bigmodel.cn/api/paas/v4";

// The answer: a text (possibly empty), no text at all (nullopt), or the failing step's message.
using Answer = common::Result<std::optional<std::string>>;

// Loads one image source as padded standard base64, without a "data:" prefix. A source that
// begins with "http://" or "https://" (exactly, case-sensitive) is fetched with one GET on a
// fresh HTTP client; anything else is a local file path, read whole with blocking reads.
asio::awaitable<common::Result<std::string>> image_url_to_base64(std::string_view source);

// One user message: an image part per source, in order, then the prompt as a text part.
// Sources load one after another; the first failure ends it and later sources are not touched.
asio::awaitable<common::Result<std::vector<chat_completions::RequestMessage>>> build_messages(
    std::string_view prompt, std::vector<std::string> image_paths);

// Asks the vision model about the images: reads API_KEY, loads the images, posts one request and
// returns the first choice's assistant text. Builds its own clients; shares nothing between calls.
asio::awaitable<Answer> extra(std::string prompt, std::vector<std::string> image_paths);

}  // namespace sorvane::image_to_text
