#include "common/log.hpp"
#include "common/result.hpp"
#include "large_buffer.hpp"
#include "mcp_session/session.hpp"
#include "runtime.hpp"
#include "sorvane/image_to_text.hpp"
#include "sorvane/sorvane.hpp"
#include "stdio_streams.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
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
  // Written before the session serves its first request: serving starts in wait_for_end.
  common::log(common::LogLevel::Info, "sorvane", "sorvane mcp server started");
  auto end = co_await std::move(*session).wait_for_end();
  if (!end) co_return std::move(end).error();
  common::log(common::LogLevel::Info, "sorvane", "sorvane mcp server stopped");
  co_return common::Result<void>{};
}

// Writes the whole report in one call so it cannot interleave with anything else, or in two
// when there is no memory left to join them.
void report(std::string_view prefix, std::string_view text) {
  try {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  }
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
  const unsigned workers = std::thread::hardware_concurrency();
  // One thread for blocking work: a burst of large local images then never holds every core,
  // so protocol work stays responsive.
  auto runtime = sorvane::Runtime::start(workers > 0 ? workers : 1, 1);
  if (!runtime) {
    report("Failed building the Runtime: ", runtime.error().message);
    std::_Exit(101);
  }
  settings.file_executor = (*runtime)->blocking_executor();

  common::Result<void> outcome =
      (*runtime)->run([&settings] { return serve(std::move(settings)); });

  // Pending work (a tool call still running, a transfer still open, a read blocked on standard
  // input) is dropped, not waited for: stop the runtime and leave without joining anything.
  (*runtime)->stop();
  int status = 0;
  if (!outcome) {
    report("Error: ", outcome.error().message);
    status = 1;
  }
  std::_Exit(status);
}
