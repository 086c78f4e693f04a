/*
 * Builds HttpUrl values from text. The URL Standard's parser is tried first. Only when it fails
 * does libcurl's URL API try, and its result is dropped if it turns out to be http or https, so
 * those schemes follow the standard alone. A URL from the standard keeps it and resolves
 * references with the same parser. One from libcurl keeps its handle and resolves on a copy of it.
 * Both paths fill the text, request text, scheme, host and port.
 */
#include "http_url.hpp"

#include "common/ascii.hpp"

#include <charconv>
#include <string>

namespace http {
namespace {

// Unknown schemes still parse so that the caller can refuse them by name; spaces are
// percent-encoded the way a browser would rather than rejected.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// Copies the part into a std::string and frees libcurl's buffer. Returns nullopt when libcurl
// cannot give the part.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlText owned(raw);
  return std::string(owned.get());
}

void to_lower_ascii(std::string& text) {
  for (char& c : text) c = common::ascii::lower(c);
}

}  // namespace

std::optional<HttpUrl> HttpUrl::parse(std::string_view text) {
  if (auto standard = http::parse_url(text)) return from_standard(std::move(*standard));
  CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), kParseFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  auto url = from_handle(std::move(handle));
  // The URL Standard's parser had the last word on http and https.
  if (url && url->is_http_or_https()) return std::nullopt;
  return url;
}

std::optional<HttpUrl> HttpUrl::resolve(std::string_view reference) const {
  if (standard_) {
    auto target = http::parse_url(reference, &*standard_);
    if (!target) return std::nullopt;
    return from_standard(std::move(*target));
  }
  // A copy, so this URL's handle is untouched; setting a relative reference on a handle that
  // already holds a URL resolves it against that URL.
  CurlUrl handle(curl_url_dup(handle_.get()));
  if (!handle) return std::nullopt;
  std::string owned(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), kParseFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  return from_handle(std::move(handle));
}

std::optional<HttpUrl> HttpUrl::from_handle(CurlUrl handle) {
  auto host = get_part(handle.get(), CURLUPART_HOST);
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!host || host->empty() || !scheme) return std::nullopt;
  // curl keeps the host's case; URL parsers write it in lower case.
  to_lower_ascii(*host);
  // Writes the lower-cased host back so that the URL text agrees with host_.
  if (curl_url_set(handle.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto text = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT | CURLU_PUNYCODE);
  // When the punycode conversion fails, the text is taken without it.
  if (!text) text = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  // CURLU_DEFAULT_PORT yields the scheme's default when no port is given. If from_chars fails,
  // port_ stays 0.
  auto port_text = get_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!text) return std::nullopt;

  HttpUrl url;
  url.handle_ = std::move(handle);
  url.text_ = std::move(*text);
  url.request_text_ = url.text_;
  url.scheme_ = std::move(*scheme);
  url.host_ = std::move(*host);
  if (port_text) {
    std::from_chars(port_text->data(), port_text->data() + port_text->size(), url.port_);
  }
  return url;
}

HttpUrl HttpUrl::from_standard(http::Url standard) {
  HttpUrl url;
  url.text_ = standard.href();
  url.request_text_ = standard.href_without_fragment();
  url.scheme_ = standard.scheme;
  url.host_ = standard.host;
  url.port_ = standard.port_or_default();
  url.standard_ = std::move(standard);
  return url;
}

}  // namespace http
