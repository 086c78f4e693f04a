#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mcp_session {

// The answer to "initialize", written as "protocolVersion", "capabilities", "serverInfo"
// ({"name","version"}) and, when present, "instructions".
struct HandshakeInfo {
  std::string protocol_version;
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::object();
  std::string server_name;
  std::string server_version;
  std::optional<std::string> instructions;
};

// One entry of "tools/list": "name", then "description" and "inputSchema", then "annotations".
struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  nlohmann::ordered_json input_schema;
  std::optional<nlohmann::ordered_json> annotations;
};

// A "content" item of a tool result: {"type":"text","text":...}.
struct TextItem {
  std::string text;
};

// A tool result: "content" then "isError".
struct ToolResult {
  std::vector<TextItem> content;
  bool is_error = false;
};

// A JSON-RPC error: "code", "message", then "data" when present.
struct ProtocolError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::ordered_json> data;
};

using CallOutcome = std::variant<ToolResult, ProtocolError>;

// What the session asks of the program: the handshake information, the tool list and tool
// calls. Everything else the session answers by itself. Only read after construction, so the
// session calls it from any number of tasks at once without locking.
class Server {
 public:
  virtual ~Server() = default;
  virtual HandshakeInfo handshake_info() const = 0;
  virtual std::vector<ToolDefinition> tool_definitions() const = 0;
  // `arguments` is the "arguments" member of "tools/call", absent when missing or null.
  virtual asio::awaitable<CallOutcome> run_tool(std::string name,
                                                std::optional<nlohmann::json> arguments) const = 0;
  // Whether an error of run_tool is a failure of the tool itself rather than of the call (an
  // unknown tool, bad arguments). The 2026-07-28 revision answers such a failure as a tool
  // result with "isError": true carrying the error's message; the initialize era as the error.
  virtual bool is_tool_failure(const ProtocolError& /*error*/) const { return false; }
};

}  // namespace mcp_session
