#pragma once

#include "http/http_client.hpp"
#include "http_curl.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace http {

using TransferResult = common::Result<HttpResponse, HttpError>;

// One request as the transfer thread drives it. Every member function runs on that thread.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual CURL* easy_handle() = 0;
  // Called just before the handle first joins the multi handle; false fails the transfer.
  // Whatever the transfer shares with others (a client's connection cache) is attached here,
  // so that only the transfer thread ever touches it.
  virtual bool attach() = 0;
  // curl finished with the handle, which is out of the multi handle again. std::nullopt means
  // the handle was set up for a further request (a redirect) and goes back in.
  virtual std::optional<TransferResult> finish(CURLcode code) = 0;
  // The result of a transfer stopped by its caller.
  virtual TransferResult cancelled() = 0;
};

// Hands a result to the operation waiting for it.
class TransferCompletion {
 public:
  virtual ~TransferCompletion() = default;
  // Called once, on the transfer thread; the waiter resumes on its own executor.
  virtual void complete(TransferResult result) = 0;
};

class TransferService;

// The one libcurl multi handle of the process and the one thread that drives it. Transfers
// from any thread are queued to it; results go back through each transfer's completion.
class TransferEngine {
 public:
  // The process-wide engine, started on first use; nullptr when it could not start. At exit it
  // stops: transfers still running are dropped and their waiters never resume.
  static std::shared_ptr<TransferEngine> instance();

  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;
  ~TransferEngine();

  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // These may be called from any thread.
  void start(std::uint64_t id, std::unique_ptr<Transfer> transfer,
             std::unique_ptr<TransferCompletion> completion, TransferService* service);
  // Stops a transfer at once and closes its connection; it completes with cancelled(). A
  // transfer that has already completed is left alone.
  void cancel(std::uint64_t id);
  // Removes every transfer started for the service and returns their completions without
  // completing them. Blocks until the transfer thread lets go of them.
  std::vector<std::unique_ptr<TransferCompletion>> abandon(TransferService* service);
  // Cleans a connection cache up on the transfer thread, once no transfer uses it.
  void release_share(CurlShare share);

 private:
  struct Running {
    std::uint64_t id;
    std::unique_ptr<Transfer> transfer;
    std::unique_ptr<TransferCompletion> completion;
    TransferService* service;
  };
  struct StartCommand {
    std::uint64_t id;
    std::unique_ptr<Transfer> transfer;
    std::unique_ptr<TransferCompletion> completion;
    TransferService* service;
  };
  struct CancelCommand {
    std::uint64_t id;
  };
  struct AbandonCommand {
    TransferService* service;
    std::promise<std::vector<std::unique_ptr<TransferCompletion>>>* done;
  };
  struct ReleaseShareCommand {
    CurlShare share;
  };
  using Command = std::variant<StartCommand, CancelCommand, AbandonCommand, ReleaseShareCommand>;

  TransferEngine() = default;
  bool open();
  void shut_down();
  void push(Command command);
  void run(std::stop_token stop);
  void execute(Command& command);
  // Takes the service's transfers off the multi handle, their connections closed, and answers
  // the command with their completions.
  void remove_service(AbandonCommand& abandon);
  void read_messages();
  void complete(std::unordered_map<std::uint64_t, Running>::iterator entry, TransferResult result);

  struct Holder;

  CurlMulti multi_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool stopped_ = false;           // guarded by mutex_

  // Touched only by the transfer thread, and by shut_down() once that thread has ended.
  std::unordered_map<std::uint64_t, Running> running_;

  std::jthread thread_;
};

// Ties the transfers started from one execution context to that context's life: when the
// context shuts down, its transfers are removed and their handlers destroyed with it, as Asio
// does with its own pending operations. Nothing then completes onto a destroyed executor.
class TransferService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TransferService(asio::execution_context& context);

 private:
  void shutdown() override;

  std::shared_ptr<TransferEngine> engine_;
};

namespace detail {

template <class Handler>
class HandlerCompletion final : public TransferCompletion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(TransferResult result) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler>;
  using Work = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                  asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  Work work_;  // keeps the waiter's context running while the transfer is in flight
};

// Installed in the waiter's cancellation slot; safe to run on any thread, and after the
// transfer has completed.
struct CancelTransfer {
  std::weak_ptr<TransferEngine> engine;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto locked = engine.lock()) locked->cancel(id);
  }
};

}  // namespace detail

// Runs one transfer on the engine and completes with its result, as void(TransferResult).
// Cancellation through the handler's cancellation slot removes the transfer at once.
template <class CompletionToken>
auto async_transfer(std::shared_ptr<TransferEngine> engine, std::unique_ptr<Transfer> transfer,
                    CompletionToken&& token) {
  auto initiation = [](auto handler, std::shared_ptr<TransferEngine> on,
                       std::unique_ptr<Transfer> job) {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    auto& service = asio::use_service<TransferService>(context);
    std::uint64_t id = on->next_id();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::CancelTransfer>(detail::CancelTransfer{on, id});
    }
    on->start(id, std::move(job),
              std::make_unique<detail::HandlerCompletion<Handler>>(std::move(handler)), &service);
  };
  return asio::async_initiate<CompletionToken, void(TransferResult)>(
      initiation, token, std::move(engine), std::move(transfer));
}

}  // namespace http
