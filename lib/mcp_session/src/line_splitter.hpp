#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mcp_session::detail {

// Cuts a byte stream into lines. A line ends at a line feed; the line feed and then one
// carriage return before it are removed. Lines may be of any length: a line is copied out of
// the buffer once, or handed over without a copy when it fills the buffer.
class LineSplitter {
 public:
  void append(std::string_view bytes);

  // The next complete line, or std::nullopt when the buffer holds no line feed.
  std::optional<std::string> next_line();

  // At the end of the input: the bytes after the last line feed as a last line, unless they
  // are nothing or a lone carriage return. Empties the buffer.
  std::optional<std::string> take_last_line();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this hold no line feed
};

}  // namespace mcp_session::detail
