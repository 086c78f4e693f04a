#pragma once

#include "http/url.hpp"
#include "http_curl.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace http {

// A parsed absolute URL. Its text is the form a URL parser writes back: for http and https the
// URL Standard's serialisation, for other schemes (proxies) libcurl's normalised form.
class HttpUrl {
 public:
  // Any scheme is accepted; std::nullopt when the text is not an absolute URL with a host, or
  // an http(s) URL that the URL Standard's parser refuses.
  static std::optional<HttpUrl> parse(std::string_view text);

  // Resolves a Location value (absolute or relative) against this URL; std::nullopt when
  // the result is not a URL.
  std::optional<HttpUrl> resolve(std::string_view reference) const;

  const std::string& text() const { return text_; }
  // What goes to libcurl: the text without its fragment, which is never sent.
  const std::string& request_text() const { return request_text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The explicit port, or the scheme's default one.
  long port() const { return port_; }
  bool is_http_or_https() const { return scheme_ == "http" || scheme_ == "https"; }
  bool same_origin(const HttpUrl& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
  }

 private:
  static std::optional<HttpUrl> from_handle(CurlUrl handle);
  static HttpUrl from_standard(http::Url url);

  std::optional<http::Url> standard_;  // set for the URL Standard's schemes
  CurlUrl handle_;                     // set otherwise
  std::string text_;
  std::string request_text_;
  std::string scheme_;
  std::string host_;
  long port_ = 0;
};

}  // namespace http
