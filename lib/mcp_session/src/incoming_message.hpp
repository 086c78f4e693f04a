#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mcp_session::detail {

// JSON-RPC 2.0 request id as this server accepts it: a non-negative integer or a text.
using RequestId = std::variant<std::uint64_t, std::string>;

enum class RequestKind {
  // The method is one this server answers and params (when present) has the shape MCP defines
  // for it, so the answering code reads the members it needs without checking them again.
  Known,
  // A method this server does not know; params are kept unchecked. Answered with -32601.
  UnknownMethod,
};

// A request from the client.
struct Request {
  RequestId id;
  std::string method;
  std::optional<nlohmann::json> params;
  RequestKind kind = RequestKind::Known;
};

// A notification from the client, of a method this server accepts.
struct Notification {
  std::string method;
  std::optional<nlohmann::json> params;
};

// A response or an error response from the client. The server sends no requests, so these
// are only kept for a diagnostic.
struct ClientResponse {
  nlohmann::json value;
};

using BatchElement = std::variant<Request, Notification>;

// JSON-RPC 2.0 batch of requests and notifications. A batch of responses is a ClientResponse.
struct Batch {
  std::vector<BatchElement> elements;
};

using Message = std::variant<Request, Notification, ClientResponse, Batch>;

// A line that is neither decodable nor droppable ends the input.
struct Undecodable {};
// A line carrying a notification that is not MCP's, which is skipped without an answer.
struct Dropped {};

using DecodedLine = std::variant<Message, Dropped, Undecodable>;

DecodedLine decode_line(std::string_view line);

// Whether params._meta carries "io.modelcontextprotocol/protocolVersion": a request of the
// 2026-07-28 revision, served without a handshake.
bool is_modern(const Request& request);

// The id that a "notifications/cancelled" names, when it is one a request may have.
std::optional<RequestId> cancelled_request_id(const Notification& notification);

// A one-line rendering of a message for the handshake errors: its compact JSON.
std::string describe_message(const Message& message);

}  // namespace mcp_session::detail
