#pragma once

#include "http_curl.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace http {

// A parsed absolute URL. Its text is the form a URL parser writes back: scheme and host in
// lower case, the scheme's default port dropped, "/" as the path of a bare host.
class HttpUrl {
 public:
  // Any scheme is accepted; std::nullopt when the text is not an absolute URL with a host.
  static std::optional<HttpUrl> parse(std::string_view text);

  // Resolves a Location value (absolute or relative) against this URL; std::nullopt when
  // the result is not a URL.
  std::optional<HttpUrl> resolve(std::string_view reference) const;

  const std::string& text() const { return text_; }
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

  CurlUrl handle_;
  std::string text_;
  std::string scheme_;
  std::string host_;
  long port_ = 0;
};

}  // namespace http
