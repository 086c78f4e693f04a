#include "line_splitter.hpp"

#include <cstring>
#include <utility>

namespace mcp_session::detail {
namespace {

void remove_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

void LineSplitter::append(std::string_view bytes) {
  // Drop what was handed out before growing, so the buffer holds at most one partial line
  // plus the new bytes, however long the input runs.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next_line() {
  const void* found = scan_ < buffer_.size()
                          ? std::memchr(buffer_.data() + scan_, '\n', buffer_.size() - scan_)
                          : nullptr;
  if (found == nullptr) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  std::string line;
  if (start_ == 0 && end + 1 == buffer_.size()) {
    // The line is the whole buffer: hand the storage over instead of copying it.
    buffer_.pop_back();
    line = std::exchange(buffer_, std::string());
    start_ = 0;
    scan_ = 0;
  } else {
    line.assign(buffer_, start_, end - start_);
    start_ = end + 1;
    scan_ = start_;
  }
  remove_carriage_return(line);
  return line;
}

std::optional<std::string> LineSplitter::take_last_line() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  scan_ = 0;
  if (rest.empty() || rest == "\r") return std::nullopt;
  remove_carriage_return(rest);
  return rest;
}

}  // namespace mcp_session::detail
