#pragma once

#include "mcp_session/streams.hpp"

namespace sorvane {

// The process's standard input as the session's input, read with plain blocking reads.
class StdinStream final : public mcp_session::InputStream {
 public:
  StdinStream();
  std::size_t read_some(std::span<char> buffer) override;
};

// The process's standard output as the session's output. Unbuffered: a complete write is the
// flush. A closed pipe fails the write (EPIPE) instead of killing the process, because main
// ignores SIGPIPE.
class StdoutStream final : public mcp_session::OutputStream {
 public:
  StdoutStream();
  common::Result<void> write_all(std::string_view data) override;
};

}  // namespace sorvane
