#include "large_buffer.hpp"
#include "sorvane/image_to_text.hpp"
#include "sorvane/sorvane.hpp"
#include "stdio_streams.hpp"

#include "common/log.hpp"
#include "common/result.hpp"
#include "mcp_session/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// Serves one MCP session on the standard streams until the client goes away.
asio::awaitable<common::Result<void>> serve(sorvane::image_to_text::Settings settings) {
  common::init_log();
  auto input = std::make_unique<sorvane::StdinStream>();
  auto output = std::make_unique<sorvane::StdoutStream>();
  auto server = std::make_unique<sorvane::Sorvane>(std::move(settings));
  std::stop_source cancel;
  auto session = co_await mcp_session::start_session(std::move(server), std::move(input),
                                                     std::move(output), cancel);
  if (!session) co_return std::move(session).error();
  common::log(common::LogLevel::Info, "sorvane", "sorvane mcp server started");
  auto end = co_await std::move(*session).wait_for_end();
  if (!end) co_return std::move(end).error();
  common::log(common::LogLevel::Info, "sorvane", "sorvane mcp server stopped");
  co_return common::Result<void>{};
}

// Writes the whole report in one call so it cannot interleave with anything else.
void report(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {  // Command-line arguments are ignored.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a client that closed its end must not kill us mid-write
#endif
  sorvane::return_large_blocks_to_system();
  // Read once, before any thread starts; API_KEY alone is read again at every question.
  auto settings = sorvane::image_to_text::settings_from_environment();
  std::optional<asio::thread_pool> runtime;
  // Blocking work (reading and encoding local images) runs here, off the runtime's workers. One
  // thread: a burst of images then never holds every core, so protocol work stays responsive.
  std::optional<asio::thread_pool> blocking;
  try {
    unsigned workers = std::thread::hardware_concurrency();
    runtime.emplace(workers > 0 ? workers : 1);
    blocking.emplace(1);
    settings.file_executor = blocking->get_executor();
  } catch (const std::system_error& error) {
    report(std::string("Failed building the Runtime: ") + error.what() + "\n");
    return 101;
  }

  common::Result<void> outcome =
      asio::co_spawn(*runtime, serve(std::move(settings)), asio::use_future).get();

  // Pending work (a tool call still running, a transfer still open, a read blocked on standard
  // input) is dropped, not waited for: stop the runtime and leave without joining anything.
  runtime->stop();
  blocking->stop();
  int status = 0;
  if (!outcome) {
    report("Error: " + outcome.error().message + "\n");
    status = 1;
  }
  std::_Exit(status);
}
