#include "http_transfer.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace http {
namespace {

// Nine redirects in a row are followed; the tenth redirect response ends the request.
constexpr int kMaxRedirects = 9;
// Idle connections stay in a client's cache this long.
constexpr long kIdleConnectionSeconds = 90;

using common::ascii::equals_ignoring_case;
using common::ascii::trim;

// RFC 9110 token characters, the alphabet of methods and header names.
bool is_token(std::string_view text) {
  constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

// RFC 9110 15.4: the redirects that carry a Location to follow.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme a URI reference names (RFC 3986 3.1), in lower case; empty for a relative one.
std::string scheme_of(std::string_view reference) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (reference.empty() || !is_alpha(reference.front())) return {};
  for (std::size_t i = 1; i < reference.size(); ++i) {
    char c = reference[i];
    if (c == ':') {
      std::string scheme(reference.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), common::ascii::lower);
      return scheme;
    }
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Credentials that must not reach another origin after a redirect.
bool is_credential(const HttpHeader& header) {
  return header.sensitive || equals_ignoring_case(header.name, "authorization") ||
         equals_ignoring_case(header.name, "proxy-authorization") ||
         equals_ignoring_case(header.name, "cookie");
}

// Headers that describe a request body, dropped when a redirect turns the request into a GET.
bool describes_body(const HttpHeader& header) {
  return equals_ignoring_case(header.name, "content-type") ||
         equals_ignoring_case(header.name, "content-length") ||
         equals_ignoring_case(header.name, "content-encoding") ||
         equals_ignoring_case(header.name, "transfer-encoding");
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return equals_ignoring_case(h.name, name); });
}

bool append(CurlList& list, const std::string& line) {
  curl_slist* appended = curl_slist_append(list.get(), line.c_str());
  if (appended == nullptr) return false;
  (void)list.release();
  list.reset(appended);
  return true;
}

}  // namespace

HttpError builder_error() { return {HttpErrorKind::Builder, "builder error"}; }

HttpError send_error(std::string_view url) {
  return {HttpErrorKind::Send, "error sending request for url (" + std::string(url) + ")"};
}

HttpError redirect_error(std::string_view url) {
  return {HttpErrorKind::Redirect, "error following redirect for url (" + std::string(url) + ")"};
}

HttpError body_error() { return {HttpErrorKind::Body, "error decoding response body"}; }

bool is_valid_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

common::Result<std::unique_ptr<HttpTransfer>, HttpError> HttpTransfer::create(
    std::shared_ptr<const ClientCore> client, HttpRequest request) {
  if (request.method != "GET" && request.method != "POST") return builder_error();
  for (const HttpHeader& header : request.headers) {
    if (!is_valid_header(header.name, header.value)) return builder_error();
  }
  auto url = HttpUrl::parse(request.url);
  if (!url || !url->is_http_or_https()) return builder_error();

  std::unique_ptr<HttpTransfer> transfer(
      new HttpTransfer(std::move(client), std::move(*url), std::move(request)));
  if (!transfer->easy_ || !transfer->set_fixed_options() || !transfer->prepare_request()) {
    return builder_error();
  }
  return transfer;
}

HttpTransfer::HttpTransfer(std::shared_ptr<const ClientCore> client, HttpUrl url,
                           HttpRequest request)
    : client_(std::move(client)),
      easy_(curl_easy_init()),
      url_(std::move(url)),
      method_(std::move(request.method)),
      headers_(std::move(request.headers)),
      body_(std::move(request.body)),
      on_body_(std::move(request.on_body)) {
  for (std::string_view piece : body_) body_size_ += static_cast<curl_off_t>(piece.size());
}

bool HttpTransfer::set_fixed_options() {
  CURL* easy = easy_.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  // No signals from curl: we are multi-threaded, with our own time-outs.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here rather than by curl, so that each hop gets the proxy of its
  // own scheme and the hop count and error URL are ours.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  if (client_->options.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_->options.connect_timeout->count()));
  }
  // Bodies are taken as they arrive; no Accept-Encoding is sent either.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
  // The system's trust store rather than a CA file that Windows does not have.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  set(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  set(CURLOPT_HEADERFUNCTION, &HttpTransfer::header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &HttpTransfer::write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_READFUNCTION, &HttpTransfer::read_callback);
  set(CURLOPT_READDATA, static_cast<void*>(this));
  set(CURLOPT_SEEKFUNCTION, &HttpTransfer::seek_callback);
  set(CURLOPT_SEEKDATA, static_cast<void*>(this));
  return ok;
}

bool HttpTransfer::attach() {
  // curl counts a share's users inside the share without a lock, hence the transfer thread.
  return curl_easy_setopt(easy_.get(), CURLOPT_SHARE, client_->connections.get()) == CURLE_OK;
}

bool HttpTransfer::prepare_request() {
  CURL* easy = easy_.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url_.request_text().c_str());
  const bool sends_body = method_ == "POST";
  if (sends_body) {
    // The body streams from the caller's pieces through read_callback, never copied whole.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, body_size_);
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  CurlList list;
  for (const HttpHeader& header : headers_) {
    // curl reads "Name:" as "remove Name"; "Name;" sends it with an empty value.
    ok = ok &&
         append(list, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (sends_body) {
    // curl would otherwise invent a form Content-Type and wait for "100 Continue".
    if (!has_header(headers_, "content-type")) ok = ok && append(list, "Content-Type:");
    ok = ok && append(list, "Expect:");
  }
  set(CURLOPT_HTTPHEADER, list.get());
  header_list_ = std::move(list);

  std::string proxy(client_->proxies.proxy_for(url_.scheme(), url_.host()));
  // Always set, even empty: left unset, curl would read the environment its own way.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, client_->proxies.no_proxy.c_str());

  body_piece_ = 0;
  body_offset_ = 0;
  status_ = 0;
  response_headers_.clear();
  response_body_.clear();
  head_ = Head::None;
  location_.reset();
  return ok;
}

void HttpTransfer::follow_redirect() {
  HttpUrl next = std::move(*location_);
  if (!next.same_origin(url_)) std::erase_if(headers_, is_credential);
  // As browsers do: 303 always, and 301/302 after a POST, continue as a GET without the body.
  bool becomes_get = status_ == 303 || ((status_ == 301 || status_ == 302) && method_ == "POST");
  if (becomes_get) {
    method_ = "GET";
    body_.clear();
    body_size_ = 0;
    std::erase_if(headers_, describes_body);
  }
  url_ = std::move(next);
  ++redirects_;
}

std::optional<TransferResult> HttpTransfer::finish(CURLcode code) {
  switch (head_) {
    case Head::TooManyRedirects:
      return redirect_error(url_.text());
    case Head::RefusedScheme:
      return send_error(url_.text());
    default:
      break;
  }
  if (code != CURLE_OK) {
    // Once the final head is in, any failure is the body's.
    return head_ == Head::Final ? body_error() : send_error(url_.text());
  }
  if (head_ == Head::Redirect) {
    follow_redirect();
    if (!prepare_request()) return send_error(url_.text());
    return std::nullopt;
  }
  if (head_ != Head::Final) return send_error(url_.text());
  HttpResponse response;
  response.status = status_;
  response.url = url_.text();
  response.headers = std::move(response_headers_);
  response.body = std::move(response_body_);
  return response;
}

TransferResult HttpTransfer::cancelled() { return send_error(url_.text()); }

bool HttpTransfer::on_header_line(std::string_view line) {
  // After the final head, curl hands over a chunked body's trailer fields: they are not response
  // headers, and a Content-Type among them must not change how the body is decoded.
  if (head_ == Head::Final) return true;
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim 1xx or the next one.
    response_headers_.clear();
    status_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status_);
    }
    return true;
  }
  std::string_view content = trim(line);
  if (content.empty()) return on_head_end();
  if ((line.front() == ' ' || line.front() == '\t') && !response_headers_.empty()) {
    // An obsolete folded continuation of the previous header (RFC 9112 5.2).
    response_headers_.back().second.append(" ").append(content);
    return true;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return true;
  response_headers_.emplace_back(std::string(trim(content.substr(0, colon))),
                                 std::string(trim(content.substr(colon + 1))));
  return true;
}

bool HttpTransfer::on_head_end() {
  if (status_ < 200) return true;  // interim response; the real one follows
  if (is_redirect(status_)) {
    auto location =
        std::find_if(response_headers_.begin(), response_headers_.end(),
                     [](const auto& h) { return equals_ignoring_case(h.first, "location"); });
    if (location != response_headers_.end()) {
      // Stopping here closes the connection instead of reading a body nobody wants.
      std::string scheme = scheme_of(location->second);
      if (!scheme.empty() && scheme != "http" && scheme != "https") {
        head_ = Head::RefusedScheme;
        return false;
      }
      if (auto target = url_.resolve(location->second)) {
        // The URL parser drops leading control characters that the test above did not.
        if (!target->is_http_or_https()) {
          head_ = Head::RefusedScheme;
          return false;
        }
        if (redirects_ >= kMaxRedirects) {
          head_ = Head::TooManyRedirects;
          return false;
        }
        head_ = Head::Redirect;
        location_ = std::move(target);
        return true;
      }
    }
  }
  head_ = Head::Final;
  return true;
}

bool HttpTransfer::on_body_bytes(std::string_view bytes) {
  if (head_ != Head::Final) return true;  // the body of a redirect being followed
  if (!on_body_) {
    response_body_.append(bytes);
    return true;
  }
  try {
    on_body_(bytes);
  } catch (...) {
    // Nothing may unwind through curl's C frames; a failed consumer fails the body.
    return false;
  }
  return true;
}

std::size_t HttpTransfer::read_body(char* buffer, std::size_t size) {
  std::size_t written = 0;
  while (written < size && body_piece_ < body_.size()) {
    std::string_view piece = body_[body_piece_];
    std::size_t count = std::min(size - written, piece.size() - body_offset_);
    std::memcpy(buffer + written, piece.data() + body_offset_, count);
    written += count;
    body_offset_ += count;
    if (body_offset_ == piece.size()) {
      ++body_piece_;
      body_offset_ = 0;
    }
  }
  return written;
}

bool HttpTransfer::seek_body(curl_off_t offset) {
  if (offset < 0 || offset > body_size_) return false;
  auto remaining = static_cast<std::size_t>(offset);
  body_piece_ = 0;
  while (body_piece_ < body_.size() && remaining >= body_[body_piece_].size()) {
    remaining -= body_[body_piece_].size();
    ++body_piece_;
  }
  body_offset_ = remaining;
  return true;
}

std::size_t HttpTransfer::header_callback(char* data, std::size_t size, std::size_t count,
                                          void* self) {
  std::size_t length = size * count;
  bool go_on = static_cast<HttpTransfer*>(self)->on_header_line(std::string_view(data, length));
  return go_on ? length : 0;
}

std::size_t HttpTransfer::write_callback(char* data, std::size_t size, std::size_t count,
                                         void* self) {
  std::size_t length = size * count;
  bool go_on = static_cast<HttpTransfer*>(self)->on_body_bytes(std::string_view(data, length));
  return go_on ? length : 0;
}

std::size_t HttpTransfer::read_callback(char* buffer, std::size_t size, std::size_t count,
                                        void* self) {
  return static_cast<HttpTransfer*>(self)->read_body(buffer, size * count);
}

int HttpTransfer::seek_callback(void* self, curl_off_t offset, int origin) {
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<HttpTransfer*>(self)->seek_body(offset) ? CURL_SEEKFUNC_OK
                                                             : CURL_SEEKFUNC_FAIL;
}

}  // namespace http
