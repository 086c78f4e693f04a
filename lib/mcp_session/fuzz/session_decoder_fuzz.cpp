// Reads arbitrary bytes as the session's input stream. The first byte sets the size of the
// chunks fed to the line splitter; the lines it hands out must be those of a plain split of the
// whole stream. Each line is then decoded: a decoded message must be valid UTF-8 and its
// diagnostic rendering must decode again to the same message; a dropped line must be valid
// UTF-8 carrying the notification marker; only a cancellation names a request id.
#include "fuzz_check.hpp"
#include "incoming_message.hpp"
#include "line_splitter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using mcp_session::detail::Batch;
using mcp_session::detail::BatchElement;
using mcp_session::detail::ClientResponse;
using mcp_session::detail::DecodedLine;
using mcp_session::detail::Dropped;
using mcp_session::detail::LineSplitter;
using mcp_session::detail::Message;
using mcp_session::detail::Notification;
using mcp_session::detail::Request;

using fuzz_check::fail;
using fuzz_check::valid_utf8;

// The lines of the whole stream: cut at each line feed, one carriage return removed from the
// end; the rest after the last line feed is a line unless it is nothing or a lone carriage return.
std::vector<std::string> plain_split(std::string_view stream) {
  std::vector<std::string> lines;
  auto strip = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
  };
  std::size_t start = 0;
  for (std::size_t at = stream.find('\n'); at != std::string_view::npos;
       at = stream.find('\n', start)) {
    lines.push_back(strip(stream.substr(start, at - start)));
    start = at + 1;
  }
  const std::string_view rest = stream.substr(start);
  if (!rest.empty() && rest != "\r") lines.push_back(strip(rest));
  return lines;
}

std::vector<std::string> split_in_chunks(std::string_view stream, std::size_t chunk) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    splitter.append(stream.substr(at, chunk));
    while (auto line = splitter.next_line()) lines.push_back(std::move(*line));
  }
  if (auto last = splitter.take_last_line()) lines.push_back(std::move(*last));
  if (splitter.next_line() || splitter.take_last_line()) fail("splitter not emptied", stream);
  return lines;
}

bool same_element(const BatchElement& a, const BatchElement& b) {
  if (a.index() != b.index()) return false;
  if (const auto* request = std::get_if<Request>(&a)) {
    const auto& other = std::get<Request>(b);
    return request->id == other.id && request->method == other.method &&
           request->params == other.params && request->kind == other.kind;
  }
  const auto& notification = std::get<Notification>(a);
  const auto& other = std::get<Notification>(b);
  return notification.method == other.method && notification.params == other.params;
}

bool same_message(const Message& a, const Message& b) {
  if (a.index() != b.index()) return false;
  if (const auto* request = std::get_if<Request>(&a)) {
    return same_element(BatchElement(*request), BatchElement(std::get<Request>(b)));
  }
  if (const auto* notification = std::get_if<Notification>(&a)) {
    return same_element(BatchElement(*notification), BatchElement(std::get<Notification>(b)));
  }
  if (const auto* response = std::get_if<ClientResponse>(&a)) {
    return response->value == std::get<ClientResponse>(b).value;
  }
  const auto& batch = std::get<Batch>(a).elements;
  const auto& other = std::get<Batch>(b).elements;
  if (batch.size() != other.size()) return false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!same_element(batch[i], other[i])) return false;
  }
  return true;
}

void check_notification(const Notification& notification) {
  const bool names_id = mcp_session::detail::cancelled_request_id(notification).has_value();
  if (names_id != (notification.method == "notifications/cancelled")) {
    fail("cancelled request id out of step with the method", notification.method);
  }
}

void check_line(const std::string& line) {
  const DecodedLine decoded = mcp_session::detail::decode_line(line);
  if (std::holds_alternative<Dropped>(decoded)) {
    if (!valid_utf8(line)) fail("dropped line is not UTF-8", line);
    if (line.find(R"("method":"notifications/)") == std::string::npos) {
      fail("dropped line without the marker", line);
    }
    return;
  }
  const auto* message = std::get_if<Message>(&decoded);
  if (message == nullptr) return;
  if (!valid_utf8(line)) fail("decoded line is not UTF-8", line);

  if (const auto* notification = std::get_if<Notification>(message)) {
    check_notification(*notification);
  } else if (const auto* batch = std::get_if<Batch>(message)) {
    if (batch->elements.empty()) fail("empty batch", line);
    for (const BatchElement& element : batch->elements) {
      if (const auto* inner = std::get_if<Notification>(&element)) check_notification(*inner);
    }
  }

  const std::string described = mcp_session::detail::describe_message(*message);
  if (described.find('\n') != std::string::npos) fail("description spans lines", described);
  const DecodedLine again = mcp_session::detail::decode_line(described);
  const auto* again_message = std::get_if<Message>(&again);
  if (again_message == nullptr) fail("description does not decode", described);
  if (!same_message(*message, *again_message)) fail("description decodes differently", described);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<std::string> lines = split_in_chunks(stream, chunk);
  if (lines != plain_split(stream)) fail("chunked split differs from plain split", stream);
  for (const std::string& line : lines) check_line(line);
  return 0;
}
