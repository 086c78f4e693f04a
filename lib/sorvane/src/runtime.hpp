#pragma once

#include "common/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace sorvane {

// The program's asynchronous runtime: one I/O context run by a fixed number of worker threads.
// Building it starts every worker or none, so a process that cannot get its threads reports
// that at once instead of hanging on a half-built pool.
class Runtime {
 public:
  // Starts `workers` threads (at least one). On failure the threads already started are
  // stopped and joined, and the Error carries the system's text.
  static common::Result<std::unique_ptr<Runtime>> start(unsigned workers);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers and joins them: pending work is dropped.
  ~Runtime();

  // Runs the coroutine that task makes on the workers and blocks the calling thread, which must
  // not be a worker, until it has finished. One that throws, or cannot even be started, ends
  // with an Error describing the failure.
  common::Result<void> run(asio::awaitable<common::Result<void>> (*task)());

  // Makes the workers leave at their next chance, dropping pending work; does not wait.
  void stop();

 private:
  Runtime();

  asio::io_context context_;
  std::vector<std::thread> workers_;
};

}  // namespace sorvane
