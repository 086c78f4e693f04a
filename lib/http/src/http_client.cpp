#include "http/http_client.hpp"

#include "http_transfer.hpp"
#include "proxy_settings.hpp"
#include "transfer_engine.hpp"

#include <asio/use_awaitable.hpp>

#include <utility>

namespace http {
namespace {

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<const ClientCore> core) : core_(std::move(core)) {}

  asio::awaitable<common::Result<HttpResponse, HttpError>> send(HttpRequest request) override {
    auto transfer = HttpTransfer::create(core_, std::move(request));
    if (!transfer) co_return std::move(transfer).error();
    co_return co_await async_transfer(core_->engine, std::move(*transfer), asio::use_awaitable);
  }

 private:
  std::shared_ptr<const ClientCore> core_;
};

}  // namespace

common::Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(
    HttpClientOptions options) {
  auto engine = TransferEngine::instance();
  if (!engine) return builder_error();
  // The client's own connection and name caches: without a DNS share, curl would keep lookups in
  // the process-wide multi handle for 60 s and carry them from one question to the next.
  CurlShare connections(curl_share_init());
  if (!connections ||
      curl_share_setopt(connections.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(connections.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return builder_error();
  }
  auto core = std::make_shared<const ClientCore>(std::move(engine), options, discover_proxies(),
                                                 std::move(connections));
  return std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>(std::move(core)));
}

}  // namespace http
