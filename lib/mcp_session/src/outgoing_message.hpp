#pragma once

#include "incoming_message.hpp"
#include "mcp_session/server.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace mcp_session::detail {

// The "protocolVersion" answered to a client asking for client_version: the client's own text
// when it sorts before ours byte by byte, else ours.
std::string negotiate_protocol_version(std::string_view client_version);

// "result" bodies, members in wire order.
nlohmann::ordered_json handshake_result(const HandshakeInfo& info);
nlohmann::ordered_json tools_list_result(const std::vector<ToolDefinition>& tools);
nlohmann::ordered_json tool_call_result(const ToolResult& result);

// The 2026-07-28 revision's "server/discover" body: "supportedVersions", "capabilities".
nlohmann::ordered_json discover_result(const HandshakeInfo& info);
// A result of the 2026-07-28 revision: "resultType" "complete", the members of body, the caching
// hints "ttlMs" and "cacheScope" when cacheable, then "_meta" naming the server.
nlohmann::ordered_json modern_result(const nlohmann::ordered_json& body, const HandshakeInfo& info,
                                     bool cacheable);

// Whole lines of compact JSON, line feed included.
std::string response_line(const RequestId& id, nlohmann::ordered_json result);
std::string error_line(const RequestId& id, const ProtocolError& error);

}  // namespace mcp_session::detail
