#include "transfer_engine.hpp"

#include <cassert>
#include <system_error>

namespace http {
namespace {

// curl_multi_poll also wakes for curl's own timers and for curl_multi_wakeup, so this bound
// only matters when nothing at all happens.
constexpr int kIdlePollMilliseconds = 60'000;

// Completions of transfers still running when the process exits. Their waiters' executors may
// be gone by then, so they are neither completed nor destroyed; they stay reachable here so
// that leak checkers do not count them.
std::vector<std::unique_ptr<TransferCompletion>>* dropped_at_exit() {
  static auto* dropped = new std::vector<std::unique_ptr<TransferCompletion>>();
  return dropped;
}

}  // namespace

struct TransferEngine::Holder {
  std::shared_ptr<TransferEngine> engine;

  Holder() {
    auto created = std::shared_ptr<TransferEngine>(new TransferEngine());
    if (created->open()) engine = std::move(created);
  }
  ~Holder() {
    if (engine) engine->shut_down();
  }
};

std::shared_ptr<TransferEngine> TransferEngine::instance() {
  static Holder holder;
  return holder.engine;
}

bool TransferEngine::open() {
  // Reference-counted inside curl and thread-safe in the curl we build against. Never undone:
  // clients and their connection caches may outlive this engine during exit.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  multi_.reset(curl_multi_init());
  if (!multi_) return false;
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

TransferEngine::~TransferEngine() { shut_down(); }

void TransferEngine::shut_down() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    curl_multi_wakeup(multi_.get());
    thread_.join();
  }
  // Only this thread is left. Commands that arrived after the loop's last pass are honoured
  // without curl: nothing can run any more.
  std::vector<Command> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(commands_);
  }
  std::vector<std::unique_ptr<TransferCompletion>> completions;
  for (Command& command : commands) {
    if (auto* start = std::get_if<StartCommand>(&command)) {
      completions.push_back(std::move(start->completion));
    } else if (auto* abandon = std::get_if<AbandonCommand>(&command)) {
      remove_service(*abandon);
    }
  }
  for (auto& [id, running] : running_) {
    curl_multi_remove_handle(multi_.get(), running.transfer->easy_handle());
    completions.push_back(std::move(running.completion));
  }
  // Transfers release their clients' connection caches, which comes back here as
  // release_share() and is done at once now that the engine is stopped.
  running_.clear();
  commands.clear();
  for (auto& completion : completions) dropped_at_exit()->push_back(std::move(completion));
  multi_.reset();
}

void TransferEngine::push(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      commands_.push_back(std::move(command));
      curl_multi_wakeup(multi_.get());
      return;
    }
  }
  // Stopped: nothing will run the command. A new transfer is dropped like those at exit.
  if (auto* start = std::get_if<StartCommand>(&command)) {
    dropped_at_exit()->push_back(std::move(start->completion));
  }
}

void TransferEngine::start(std::uint64_t id, std::unique_ptr<Transfer> transfer,
                           std::unique_ptr<TransferCompletion> completion,
                           TransferService* service) {
  push(StartCommand{id, std::move(transfer), std::move(completion), service});
}

void TransferEngine::cancel(std::uint64_t id) { push(CancelCommand{id}); }

std::vector<std::unique_ptr<TransferCompletion>> TransferEngine::abandon(TransferService* service) {
  assert(std::this_thread::get_id() != thread_.get_id() &&
         "the transfer thread never owns an execution context");
  std::promise<std::vector<std::unique_ptr<TransferCompletion>>> done;
  auto abandoned = done.get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {};
    commands_.push_back(AbandonCommand{service, &done});
    curl_multi_wakeup(multi_.get());
  }
  return abandoned.get();
}

void TransferEngine::release_share(CurlShare share) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      commands_.push_back(ReleaseShareCommand{std::move(share)});
      curl_multi_wakeup(multi_.get());
      return;
    }
  }
  share.reset();
}

void TransferEngine::run(std::stop_token stop) {
  std::vector<Command> commands;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (Command& command : commands) execute(command);
    commands.clear();

    int still_running = 0;
    curl_multi_perform(multi_.get(), &still_running);
    read_messages();
    curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMilliseconds, nullptr);
  }
}

void TransferEngine::execute(Command& command) {
  if (auto* start = std::get_if<StartCommand>(&command)) {
    auto [entry, inserted] =
        running_.try_emplace(start->id, Running{start->id, std::move(start->transfer),
                                                std::move(start->completion), start->service});
    assert(inserted && "transfer ids are unique");
    CURL* easy = entry->second.transfer->easy_handle();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &entry->second);
    if (!entry->second.transfer->attach() ||
        curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      complete(entry, entry->second.transfer->cancelled());
    }
  } else if (auto* cancel = std::get_if<CancelCommand>(&command)) {
    auto entry = running_.find(cancel->id);
    if (entry == running_.end()) return;
    CURL* easy = entry->second.transfer->easy_handle();
    // A half-sent request must not leave its connection in the cache for a later one.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi_.get(), easy);
    complete(entry, entry->second.transfer->cancelled());
  } else if (auto* abandon = std::get_if<AbandonCommand>(&command)) {
    remove_service(*abandon);
  } else if (auto* release = std::get_if<ReleaseShareCommand>(&command)) {
    release->share.reset();
  }
}

void TransferEngine::remove_service(AbandonCommand& abandon) {
  std::vector<std::unique_ptr<TransferCompletion>> abandoned;
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second.service != abandon.service) {
      ++it;
      continue;
    }
    CURL* easy = it->second.transfer->easy_handle();
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi_.get(), easy);
    abandoned.push_back(std::move(it->second.completion));
    it = running_.erase(it);
  }
  abandon.done->set_value(std::move(abandoned));
}

void TransferEngine::read_messages() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    char* data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    auto* running = reinterpret_cast<Running*>(data);
    auto entry = running_.find(running->id);
    assert(entry != running_.end() && "every handle in the multi handle is running");
    curl_multi_remove_handle(multi_.get(), easy);
    auto result = running->transfer->finish(code);
    if (!result) {
      if (curl_multi_add_handle(multi_.get(), easy) == CURLM_OK) continue;
      result = running->transfer->cancelled();
    }
    complete(entry, std::move(*result));
  }
}

void TransferEngine::complete(std::unordered_map<std::uint64_t, Running>::iterator entry,
                              TransferResult result) {
  auto completion = std::move(entry->second.completion);
  // The easy handle goes before the waiter resumes: the waiter owns the request body that
  // curl reads from.
  running_.erase(entry);
  completion->complete(std::move(result));
}

asio::execution_context::id TransferService::id;

TransferService::TransferService(asio::execution_context& context)
    : asio::execution_context::service(context), engine_(TransferEngine::instance()) {}

void TransferService::shutdown() {
  if (!engine_) return;
  // Destroyed here, on the thread shutting the context down, while the context still exists.
  auto abandoned = engine_->abandon(this);
  abandoned.clear();
}

}  // namespace http
