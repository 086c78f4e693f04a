#include "platform/stderr.hpp"

#include <cerrno>
#include <unistd.h>

namespace common::platform {

void prepare_stderr_console() {}

void write_stderr(std::string_view line) {
  // Standard error is unbuffered: a complete write is the flush.
  while (!line.empty()) {
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace common::platform
