/*
 * Builds the server's outgoing JSON-RPC lines: result bodies for the handshake, the tool list,
 * tool calls and the newer revision's discovery, and the response and error envelopes around them.
 * Bodies are ordered_json, so members go out in the order they are set. response_line and
 * error_line write compact JSON and end it with a line feed, one message per line.
 */
#include "outgoing_message.hpp"

#include "common/json.hpp"
#include "mcp_session/session.hpp"

#include <variant>

namespace mcp_session::detail {
namespace {

using nlohmann::ordered_json;

ordered_json id_value(const RequestId& id) {
  return std::visit([](const auto& value) { return ordered_json(value); }, id);
}

// The tool list and the server's answers to discovery are fixed for the life of the process and
// the same for every user.
constexpr std::int64_t kCacheTtlMs = 3600000;
constexpr std::string_view kCacheScope = "public";

std::string finish_line(const ordered_json& message) {
  std::string line = common::write_json(message);
  line.push_back('\n');
  return line;
}

}  // namespace

// A client text that sorts before ours, a proper prefix of ours included, is echoed back; an equal
// text, a later one, or a longer one starting with ours gets ours.
std::string negotiate_protocol_version(std::string_view client_version) {
  // std::string_view compares as unsigned bytes, and a proper prefix sorts first.
  if (client_version < kProtocolVersion) return std::string(client_version);
  return std::string(kProtocolVersion);
}

ordered_json handshake_result(const HandshakeInfo& info) {
  ordered_json result = ordered_json::object();
  result["protocolVersion"] = info.protocol_version;
  result["capabilities"] = info.capabilities;
  result["serverInfo"] = {{"name", info.server_name}, {"version", info.server_version}};
  // Optional members are left out when unset, never written as null.
  if (info.instructions) result["instructions"] = *info.instructions;
  return result;
}

ordered_json tools_list_result(const std::vector<ToolDefinition>& tools) {
  ordered_json list = ordered_json::array();
  for (const ToolDefinition& tool : tools) {
    ordered_json entry = ordered_json::object();
    entry["name"] = tool.name;
    if (tool.description) entry["description"] = *tool.description;
    entry["inputSchema"] = tool.input_schema;
    if (tool.annotations) entry["annotations"] = *tool.annotations;
    list.push_back(std::move(entry));
  }
  ordered_json result = ordered_json::object();
  result["tools"] = std::move(list);
  return result;
}

ordered_json tool_call_result(const ToolResult& result) {
  ordered_json content = ordered_json::array();
  for (const TextItem& item : result.content) {
    ordered_json entry = ordered_json::object();
    entry["type"] = "text";
    entry["text"] = item.text;
    content.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["content"] = std::move(content);
  // isError is written every time, false included.
  out["isError"] = result.is_error;
  return out;
}

ordered_json discover_result(const HandshakeInfo& info) {
  ordered_json result = ordered_json::object();
  // Only the newer revision is listed, whatever the client asked for.
  result["supportedVersions"] = ordered_json::array({std::string(kModernProtocolVersion)});
  result["capabilities"] = info.capabilities;
  if (info.instructions) result["instructions"] = *info.instructions;
  return result;
}

ordered_json modern_result(const ordered_json& body, const HandshakeInfo& info, bool cacheable) {
  ordered_json result = ordered_json::object();
  result["resultType"] = "complete";
  // A body member named resultType replaces the one set above; the ttlMs, cacheScope and _meta set
  // below replace any of body's.
  for (const auto& [key, value] : body.items()) result[key] = value;
  if (cacheable) {
    result["ttlMs"] = kCacheTtlMs;
    result["cacheScope"] = kCacheScope;
  }
  // Set last, so "_meta" always closes the object.
  result["_meta"] = {{"io.modelcontextprotocol/serverInfo",
                      {{"name", info.server_name}, {"version", info.server_version}}}};
  return result;
}

// The id goes back in its decoded form: an integer id as a number, a text id as a string.
std::string response_line(const RequestId& id, ordered_json result) {
  ordered_json message = ordered_json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id_value(id);
  message["result"] = std::move(result);
  return finish_line(message);
}

std::string error_line(const RequestId& id, const ProtocolError& error) {
  ordered_json body = ordered_json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  // "data" is written only when the error has one, such as the supported and requested versions.
  if (error.data) body["data"] = *error.data;
  ordered_json message = ordered_json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id_value(id);
  message["error"] = std::move(body);
  return finish_line(message);
}

}  // namespace mcp_session::detail
