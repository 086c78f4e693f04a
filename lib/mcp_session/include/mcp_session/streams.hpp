#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace mcp_session {

// The client-to-server byte stream. The session calls it from a thread of its own, never from
// a worker of the runtime, so blocking is fine.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Blocks until at least one byte is available and copies up to buffer.size() bytes.
  // Returns 0 at the end of the input or on a read error.
  virtual std::size_t read_some(std::span<char> buffer) = 0;
};

// The server-to-client byte stream, also called from a thread of the session's own.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of data and flushes it. Fails, with a short description of the error, if the
  // bytes could not all be written.
  virtual common::Result<void> write_all(std::string_view data) = 0;
};

}  // namespace mcp_session
