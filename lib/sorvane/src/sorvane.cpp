/*
 * Serves one MCP tool, chat_to_image, through a name-to-entry table holding its definition and
 * handler. run_tool looks up the name, turns missing or null arguments into an empty object,
 * decodes them into a Req and awaits the handler. By default the handler logs the request and asks
 * image_to_text::extra for an answer. Bad names or arguments come back as invalid-params errors,
 * while a failed question comes back with its own code, which is_tool_failure recognises.
 * handshake_info advertises the tools capability with the library's name and version.
 */
#include "sorvane/sorvane.hpp"

#include "common/debug_string.hpp"
#include "common/json_decode.hpp"
#include "common/log.hpp"
#include "mcp_session/session.hpp"
#include "sorvane/image_to_text.hpp"

#include <memory>
#include <utility>

namespace sorvane {
namespace {

using mcp_session::CallOutcome;
using mcp_session::ProtocolError;

constexpr std::string_view kToolName = "chat_to_image";
// In English: ask questions about images, analyse them, extract their text, summarise them;
// local and network images are supported.
constexpr std::string_view kDescription =
    "可以对图片进行提问，分析图片，提取图片中的文本，生成图片摘要。支持本地图片和网络图片。";

// JSON-RPC 2.0: -32602 is "invalid params". Every failed question uses -32700 instead, the code
// our clients have always received for it.
constexpr std::int32_t kInvalidParams = -32602;
// is_tool_failure tells the two kinds of error apart only by this code, so it must stay different
// from kInvalidParams.
constexpr std::int32_t kQuestionFailed = -32700;

// Decodes a JSON object into a Req, naming "struct Req" in its errors; each member lambda fills
// one field of request.
common::Result<Req> decode_req(const nlohmann::json& arguments) {
  Req request;
  // Missing members are reported in this order: prompt before image_paths.
  auto decoded =
      common::ObjectDecoder("struct Req")
          .required("prompt",
                    [&](const nlohmann::json& value) {
                      return common::assign(request.prompt, common::decode_string(value));
                    })
          .required("image_paths",
                    [&](const nlohmann::json& value) {
                      return common::assign(request.image_paths, common::decode_string_list(value));
                    })
          .decode(arguments);
  // A request that may be partly filled is dropped here; only the decoder's error goes back.
  if (!decoded) return std::move(decoded).error();
  return request;
}

}  // namespace

// ordered_json keeps keys in the order written, so the schema is emitted exactly as listed, and
// its required list matches the order in which decode_req reports missing members.
nlohmann::ordered_json req_schema() {
  nlohmann::ordered_json string_schema = {{"type", "string"}};
  return {
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"properties",
       {{"image_paths", {{"items", string_schema}, {"type", "array"}}}, {"prompt", string_schema}}},
      {"required", {"prompt", "image_paths"}},
      {"title", "Req"},
      {"type", "object"},
  };
}

// The prompt goes in raw and each path in its debug form, joined by ", ". For example, prompt "hi"
// with two paths gives "[sorvane]prompt: hi, image_paths: [A, B]", where A and B are the debug
// forms of the paths.
std::string call_log_message(const Req& request) {
  std::string message = "[sorvane]prompt: ";
  message += request.prompt;
  message += ", image_paths: [";
  for (std::size_t i = 0; i < request.image_paths.size(); ++i) {
    if (i > 0) message += ", ";
    common::append_debug_string(message, request.image_paths[i]);
  }
  message += ']';
  return message;
}

// Takes the request by value so that its prompt and paths can be moved into the call below.
asio::awaitable<CallOutcome> chat_to_image(const image_to_text::Settings& settings, Req request) {
  common::log(common::LogLevel::Info, "sorvane", "{}", call_log_message(request));
  auto answer = co_await image_to_text::extra(settings, std::move(request.prompt),
                                              std::move(request.image_paths));
  // The service's error message becomes the error text, with no extra data.
  if (!answer) co_return ProtocolError{kQuestionFailed, std::move(answer).error().message, {}};
  mcp_session::ToolResult result;
  // An answer with no text yields one empty content item rather than none.
  result.content.push_back({answer->value_or(std::string())});
  co_return result;
}

// The settings live as long as the handler, which the tool table keeps for the server's life.
Sorvane::Sorvane(image_to_text::Settings settings)
    : Sorvane([settings = std::make_shared<const image_to_text::Settings>(std::move(settings))](
                  Req request) { return chat_to_image(*settings, std::move(request)); }) {}

Sorvane::Sorvane(Handler chat_to_image_handler) {
  mcp_session::ToolDefinition definition;
  definition.name = std::string(kToolName);
  definition.description = std::string(kDescription);
  // The advertised schema is the one decode_req enforces: both members are required.
  definition.input_schema = req_schema();
  // insert_or_assign keyed by the tool name leaves the table with exactly one entry.
  tools_.insert_or_assign(std::string(kToolName),
                          ToolEntry{std::move(definition), std::move(chat_to_image_handler)});
}

mcp_session::HandshakeInfo Sorvane::handshake_info() const {
  mcp_session::HandshakeInfo info;
  info.protocol_version = std::string(mcp_session::kProtocolVersion);
  // An empty object under "tools" announces tool support with no further options.
  info.capabilities = {{"tools", nlohmann::ordered_json::object()}};
  info.server_name = std::string(mcp_session::kLibraryName);
  info.server_version = std::string(mcp_session::kLibraryVersion);
  return info;
}

std::vector<mcp_session::ToolDefinition> Sorvane::tool_definitions() const {
  std::vector<mcp_session::ToolDefinition> definitions;
  // Definitions are copied out in the table's iteration order.
  for (const auto& [name, entry] : tools_) definitions.push_back(entry.definition);
  return definitions;
}

asio::awaitable<CallOutcome> Sorvane::run_tool(std::string name,
                                               std::optional<nlohmann::json> arguments) const {
  auto tool = tools_.find(name);
  // An unknown tool is reported as invalid params, the same code as bad arguments.
  if (tool == tools_.end()) co_return ProtocolError{kInvalidParams, "tool not found", {}};
  nlohmann::json object =
      arguments && !arguments->is_null() ? std::move(*arguments) : nlohmann::json::object();
  // Every tool is decoded as a Req, since the table holds only chat_to_image.
  auto request = decode_req(object);
  if (!request) {
    co_return ProtocolError{
        kInvalidParams, "failed to deserialize parameters: " + request.error().message, {}};
  }
  // The handler's outcome, success or ProtocolError, is passed through unchanged.
  co_return co_await tool->second.handler(std::move(*request));
}

bool Sorvane::is_tool_failure(const ProtocolError& error) const {
  // True only for failed questions; invalid params and every other code give false.
  return error.code == kQuestionFailed;
}

}  // namespace sorvane
