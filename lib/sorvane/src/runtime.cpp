/*
 * Runs asio work on two io_contexts, a main one and one for blocking jobs, whose threads all sit
 * in workers_. start() builds the object and then starts both pools; on any failure it returns an
 * Error and drops the runtime, whose destructor stops and joins the threads already running. run()
 * spawns one coroutine on the main context and blocks its caller until the completion handler
 * stores an outcome. stop() and the destructor both stop the two contexts.
 */
#include "runtime.hpp"

#include "common/os_error.hpp"
#include "common/task_failure.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace sorvane {

Runtime::Runtime() : context_(1), blocking_(1) {}

common::Result<std::unique_ptr<Runtime>> Runtime::start(unsigned workers,
                                                        unsigned blocking_threads) {
  std::unique_ptr<Runtime> runtime;
  try {
    // Constructing the contexts can throw; that failure becomes an Error before any thread exists.
    runtime.reset(new Runtime());
  } catch (const std::system_error& error) {
    return common::Error{common::os_error_text(error.code().value())};
  } catch (const std::exception& error) {
    return common::Error{error.what()};
  }
  auto start_threads = [&runtime](asio::io_context& context, unsigned count) {
    // A count of 0 still starts one thread.
    for (unsigned i = 0; i < (count > 0 ? count : 1); ++i) {
      // The thread holds the context by reference, which stays valid because the destructor joins
      // every thread before the members are destroyed.
      runtime->workers_.emplace_back([&context] {
        // Kept busy until stop(): the threads wait for work instead of leaving when idle.
        auto work = asio::make_work_guard(context);
        for (;;) {
          try {
            context.run();
            // run() returns normally only once the context is stopped, so that ends the thread.
            return;
          } catch (...) {
            // A handler that throws loses its own work only; the thread runs on.
          }
        }
      });
    }
  };
  try {
    // Reserving both counts up front means the only failure expected in the loops is a thread that
    // cannot be created.
    runtime->workers_.reserve((workers > 0 ? workers : 1) +
                              (blocking_threads > 0 ? blocking_threads : 1));
    start_threads(runtime->context_, workers);
    start_threads(runtime->blocking_, blocking_threads);
  } catch (const std::system_error& error) {
    // The destructor stops and joins the threads already running.
    return common::Error{common::os_error_text(error.code().value())};
  } catch (const std::exception& error) {
    return common::Error{error.what()};
  }
  return runtime;
}

Runtime::~Runtime() {
  context_.stop();
  blocking_.stop();
  // Joins the threads of both pools, since all of them live in workers_.
  for (std::thread& worker : workers_) worker.join();
}

common::Result<void> Runtime::run(
    const std::function<asio::awaitable<common::Result<void>>()>& task) {
  // A plain condition variable, not a future: nothing here may need a thread of its own.
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<common::Result<void>> outcome;
  try {
    asio::co_spawn(
        context_, task(), [&](const std::exception_ptr& error, common::Result<void> result) {
          std::lock_guard lock(mutex);
          if (error) {
            outcome.emplace(common::Error{common::task_failure_text("the top-level task", error)});
          } else {
            outcome.emplace(std::move(result));
          }
          finished.notify_one();
        });
  } catch (...) {
    // Reached when task() or co_spawn throws, so nothing has been queued and no handler will run.
    return common::Error{common::task_failure_text("the top-level task", std::current_exception())};
  }
  std::unique_lock lock(mutex);
  // The predicate covers spurious wakeups and a handler that finished before this wait began.
  finished.wait(lock, [&] { return outcome.has_value(); });
  return std::move(*outcome);
}

void Runtime::stop() {
  context_.stop();
  blocking_.stop();
}

}  // namespace sorvane
