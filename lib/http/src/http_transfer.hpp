#pragma once

#include "http/http_client.hpp"
#include "http_curl.hpp"
#include "http_url.hpp"
#include "proxy_settings.hpp"
#include "transfer_engine.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// What the transfers of one HttpClient share. Immutable after creation, except the
// connection cache, which only the transfer thread touches.
struct ClientCore {
  ClientCore(std::shared_ptr<TransferEngine> engine_in, HttpClientOptions options_in,
             ProxySettings proxies_in, CurlShare connections_in)
      : engine(std::move(engine_in)),
        options(options_in),
        proxies(std::move(proxies_in)),
        connections(std::move(connections_in)) {}
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore() { engine->release_share(std::move(connections)); }

  std::shared_ptr<TransferEngine> engine;
  HttpClientOptions options;
  ProxySettings proxies;
  // This client's own connection cache: connections are never reused across clients.
  CurlShare connections;
};

// The error texts users read.
HttpError builder_error();
HttpError send_error(std::string_view url);
HttpError redirect_error(std::string_view url);
HttpError body_error();

// Whether a header can be sent as given: a token name and a value without control characters
// other than horizontal tab.
bool is_valid_header(std::string_view name, std::string_view value);

// One request and the redirects it leads to, on one easy handle.
class HttpTransfer final : public Transfer {
 public:
  // Checks the request and prepares the handle; "builder error" when it cannot be formed,
  // before anything is sent.
  static common::Result<std::unique_ptr<HttpTransfer>, HttpError> create(
      std::shared_ptr<const ClientCore> client, HttpRequest request);

  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() override = default;

  CURL* easy_handle() override { return easy_.get(); }
  bool attach() override;
  std::optional<TransferResult> finish(CURLcode code) override;
  TransferResult cancelled() override;

 private:
  // What the last complete response head means for the transfer.
  enum class Head { None, Final, Redirect, RefusedScheme, TooManyRedirects };

  HttpTransfer(std::shared_ptr<const ClientCore> client, HttpUrl url, HttpRequest request);

  bool set_fixed_options();
  bool prepare_request();
  void follow_redirect();
  bool on_header_line(std::string_view line);
  bool on_head_end();
  bool on_body_bytes(std::string_view bytes);
  std::size_t read_body(char* buffer, std::size_t size);
  bool seek_body(curl_off_t offset);

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* self);
  static int seek_callback(void* self, curl_off_t offset, int origin);

  // Declared first so that it goes last: the easy handle must be gone before its client's
  // connection cache is released.
  std::shared_ptr<const ClientCore> client_;
  CurlEasy easy_;
  CurlList header_list_;

  HttpUrl url_;
  std::string method_;
  std::vector<HttpHeader> headers_;
  std::vector<std::string_view> body_;
  curl_off_t body_size_ = 0;
  std::size_t body_piece_ = 0;
  std::size_t body_offset_ = 0;
  std::function<void(std::string_view chunk)> on_body_;
  int redirects_ = 0;

  // The response to the request now on the wire.
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  std::string response_body_;
  Head head_ = Head::None;
  std::optional<HttpUrl> location_;
};

}  // namespace http
