#pragma once

#include "mcp_session/server.hpp"
#include "sorvane/image_to_text.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

// The arguments of chat_to_image.
struct Req {
  std::string prompt;
  std::vector<std::string> image_paths;
};

// The program's server object: the table of tools and what the MCP session asks of it. Only
// read after construction, so any number of tool calls share it without locks.
class Sorvane final : public mcp_session::Server {
 public:
  using Handler = std::function<asio::awaitable<mcp_session::CallOutcome>(Req)>;

  // Builds the tool table with chat_to_image answered by image_to_text::extra with `settings`.
  explicit Sorvane(image_to_text::Settings settings);
  // The same table with another handler behind chat_to_image, for tests.
  explicit Sorvane(Handler chat_to_image_handler);

  mcp_session::HandshakeInfo handshake_info() const override;
  std::vector<mcp_session::ToolDefinition> tool_definitions() const override;
  // "tool not found" and undecodable arguments are -32602 errors; the handler does not run.
  asio::awaitable<mcp_session::CallOutcome> run_tool(
      std::string name, std::optional<nlohmann::json> arguments) const override;
  // The -32700 error of a failed question.
  bool is_tool_failure(const mcp_session::ProtocolError& error) const override;

 private:
  struct ToolEntry {
    mcp_session::ToolDefinition definition;
    Handler handler;
  };
  std::map<std::string, ToolEntry, std::less<>> tools_;
};

// The chat_to_image handler: logs the call, asks the question and maps the answer to a tool
// result, or a failure to a -32700 error carrying the failing step's text.
asio::awaitable<mcp_session::CallOutcome> chat_to_image(const image_to_text::Settings& settings,
                                                        Req request);

// The input schema of chat_to_image (JSON Schema draft-07, members in byte order).
nlohmann::ordered_json req_schema();

// "[sorvane]prompt: <prompt>, image_paths: [\"a\", \"b\"]", the log line of one call.
std::string call_log_message(const Req& request);

}  // namespace sorvane
