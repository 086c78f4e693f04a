/*
 * Decodes one input line into a JSON-RPC message, checking each known MCP method's params against
 * its schema shape before the answering code reads them. decode_line parses the line, sends arrays
 * to decode_batch and other values to decode_single, which tells request, notification and
 * response apart by "method" and "id" and moves "params" out of the parsed value. A line that
 * fails is classed as a dropped private notification or as undecodable. The remaining functions
 * read decoded messages: the newer-revision marker, the id a cancellation names, and a compact
 * rendering for diagnostics.
 */
#include "incoming_message.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace mcp_session::detail {
namespace {

using nlohmann::json;

// Parameter shapes follow the MCP 2025-03-26 schema. Members the schema does not name are
// ignored; an optional member may also be null, which means the same as leaving it out.

const json* find_member(const json& object, std::string_view name) {
  // On a value that is not an object, find returns end, so this yields nullptr; the pointer is
  // valid only while object lives unchanged.
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A JSON null counts the same as a missing member, per the rule above.
bool is_absent(const json* member) { return member == nullptr || member->is_null(); }

bool has_string(const json& object, std::string_view name) {
  const json* member = find_member(object, name);
  return member != nullptr && member->is_string();
}

// valid is only asked about a present, non-null member: {"cursor":null} passes paginated_params
// without is_string being called.
bool has_optional(const json& object, std::string_view name, bool (*valid)(const json&)) {
  const json* member = find_member(object, name);
  return is_absent(member) || valid(*member);
}

bool is_string(const json& value) { return value.is_string(); }
bool is_object(const json& value) { return value.is_object(); }
bool is_number(const json& value) { return value.is_number(); }
bool is_boolean(const json& value) { return value.is_boolean(); }

// MCP: ProgressToken is a string or a number.
bool is_progress_token(const json& value) { return value.is_string() || value.is_number(); }

// Accepts a text, or an integer that fits std::uint64_t; floats such as 1.0, negative integers,
// booleans and null all give nullopt.
std::optional<RequestId> to_request_id(const json& value) {
  if (value.is_string()) return RequestId(value.get<std::string>());
  if (value.is_number_unsigned()) return RequestId(value.get<std::uint64_t>());
  // A non-negative signed integer is an id too (our reader reads "-0" as a float, not as one).
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return RequestId(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  }
  return std::nullopt;
}

bool is_request_id(const json& value) { return to_request_id(value).has_value(); }

// MCP: "_meta" is an object; its "progressToken", when given, is a progress token.
bool is_meta(const json& value) {
  // A "_meta" of {} or {"progressToken":7} passes; {"progressToken":true} makes the whole params
  // invalid.
  return value.is_object() && has_optional(value, "progressToken", is_progress_token);
}

// Every params object may carry "_meta".
bool is_params_object(const json& params) {
  return params.is_object() && has_optional(params, "_meta", is_meta);
}

// Absent or null params pass; present ones must be an object whose "_meta", if any, is valid.
bool optional_params(const json* params) { return is_absent(params) || is_params_object(*params); }

// The cursor check only runs on a present object, since optional_params has already rejected any
// other present value.
bool paginated_params(const json* params) {
  return optional_params(params) &&
         (is_absent(params) || has_optional(*params, "cursor", is_string));
}

bool roots_capability(const json& value) {
  return value.is_object() && has_optional(value, "listChanged", is_boolean);
}

bool experimental_capabilities(const json& value) {
  // Every experimental capability must itself be an object; an empty object passes.
  return value.is_object() &&
         std::all_of(value.begin(), value.end(), [](const json& item) { return item.is_object(); });
}

bool client_capabilities(const json& value) {
  return value.is_object() && has_optional(value, "experimental", experimental_capabilities) &&
         has_optional(value, "roots", roots_capability) &&
         has_optional(value, "sampling", is_object);
}

bool implementation(const json& value) {
  return value.is_object() && has_string(value, "name") && has_string(value, "version");
}

// params is required: a missing member fails here, and a null one fails in is_params_object as not
// an object.
bool initialize_params(const json* params) {
  if (params == nullptr || !is_params_object(*params)) return false;
  const json* capabilities = find_member(*params, "capabilities");
  const json* client_info = find_member(*params, "clientInfo");
  return has_string(*params, "protocolVersion") && capabilities != nullptr &&
         client_capabilities(*capabilities) && client_info != nullptr &&
         implementation(*client_info);
}

// "arguments", when present, must be an object; its members are not checked.
bool call_tool_params(const json* params) {
  return params != nullptr && is_params_object(*params) && has_string(*params, "name") &&
         has_optional(*params, "arguments", is_object);
}

// Prompt arguments map names to texts only: {"a":"x"} passes, {"n":1} fails.
bool string_map(const json& value) {
  return value.is_object() &&
         std::all_of(value.begin(), value.end(), [](const json& item) { return item.is_string(); });
}

bool get_prompt_params(const json* params) {
  return params != nullptr && is_params_object(*params) && has_string(*params, "name") &&
         has_optional(*params, "arguments", string_map);
}

bool uri_params(const json* params) {
  return params != nullptr && is_params_object(*params) && has_string(*params, "uri");
}

// The level must match one of these eight names exactly, so "INFO" fails.
bool set_level_params(const json* params) {
  static constexpr std::array<std::string_view, 8> kLevels = {
      "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  if (params == nullptr || !is_params_object(*params)) return false;
  const json* level = find_member(*params, "level");
  return level != nullptr && level->is_string() &&
         std::find(kLevels.begin(), kLevels.end(), level->get_ref<const std::string&>()) !=
             kLevels.end();
}

// MCP: a PromptReference {"type":"ref/prompt","name"} or a ResourceReference
// {"type":"ref/resource","uri"}.
bool completion_reference(const json& value) {
  if (!value.is_object()) return false;
  const json* type = find_member(value, "type");
  if (type == nullptr || !type->is_string()) return false;
  // Comparing the json with a literal compares its text; any other "type" fails.
  if (*type == "ref/prompt") return has_string(value, "name");
  if (*type == "ref/resource") return has_string(value, "uri");
  return false;
}

// Both "ref" and "argument" are required, and argument needs a text "name" and a text "value".
bool complete_params(const json* params) {
  if (params == nullptr || !is_params_object(*params)) return false;
  const json* reference = find_member(*params, "ref");
  const json* argument = find_member(*params, "argument");
  return reference != nullptr && completion_reference(*reference) && argument != nullptr &&
         argument->is_object() && has_string(*argument, "name") && has_string(*argument, "value");
}

// requestId must read as a request id, so {"requestId":-1} makes the notification undecodable,
// and, being a standard name, it is not dropped either.
bool cancelled_params(const json* params) {
  if (params == nullptr || !is_params_object(*params)) return false;
  const json* request_id = find_member(*params, "requestId");
  return request_id != nullptr && is_request_id(*request_id) &&
         has_optional(*params, "reason", is_string);
}

// {"progressToken":"t","progress":0.5} passes; "total" and "message" are optional but typed when
// present.
bool progress_params(const json* params) {
  if (params == nullptr || !is_params_object(*params)) return false;
  const json* token = find_member(*params, "progressToken");
  const json* progress = find_member(*params, "progress");
  return token != nullptr && is_progress_token(*token) && progress != nullptr &&
         progress->is_number() && has_optional(*params, "total", is_number) &&
         has_optional(*params, "message", is_string);
}

// A method name and the check its params must pass; the check receives nullptr when "params" is
// missing.
struct MethodShape {
  std::string_view method;
  bool (*valid_params)(const json* params);
};

// Names a client may send with an id. A name absent here, sent with an id, becomes an
// UnknownMethod request unless it starts with "notifications/".
constexpr MethodShape kRequestMethods[] = {
    {"initialize", initialize_params},
    {"ping", optional_params},
    {"tools/list", paginated_params},
    {"tools/call", call_tool_params},
    {"prompts/list", paginated_params},
    {"resources/list", paginated_params},
    {"resources/templates/list", paginated_params},
    {"prompts/get", get_prompt_params},
    {"resources/read", uri_params},
    {"resources/subscribe", uri_params},
    {"resources/unsubscribe", uri_params},
    {"logging/setLevel", set_level_params},
    {"completion/complete", complete_params},
};

// Names a client may send without an id; any other notification fails to decode and is then tested
// by is_droppable.
constexpr MethodShape kNotificationMethods[] = {
    {"notifications/initialized", optional_params},
    {"notifications/cancelled", cancelled_params},
    {"notifications/progress", progress_params},
    {"notifications/roots/list_changed", optional_params},
};

// MCP's own notification names, in both directions. A line failing to decode with one of
// these is a broken standard message, not a private extension, and is never dropped.
constexpr std::string_view kStandardNotifications[] = {
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/message",
    "notifications/progress",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
};

// Exact, linear match; the pointer returned is into a static table and stays valid.
template <std::size_t N>
const MethodShape* find_method(const MethodShape (&table)[N], std::string_view method) {
  for (const MethodShape& shape : table) {
    if (shape.method == method) return &shape;
  }
  return nullptr;
}

// Moves the member out and leaves a null in object; a null "params" becomes nullopt, so a decoded
// message never holds a JSON null as params.
std::optional<nlohmann::json> take_params(json& object) {
  const auto found = object.find("params");
  if (found == object.end() || found->is_null()) return std::nullopt;
  return std::move(*found);
}

// One message that is not a batch. Moves "params" out of value; a ClientResponse comes back
// empty, for the caller to fill.
std::optional<Message> decode_single(json& value) {
  // Every check runs before take_params moves anything, so a rejected value is left as it was
  // parsed.
  if (!value.is_object()) return std::nullopt;
  // JSON-RPC 2.0: "jsonrpc" MUST be exactly "2.0".
  const json* version = find_member(value, "jsonrpc");
  if (version == nullptr || *version != "2.0") return std::nullopt;

  const json* id = find_member(value, "id");
  // A "method" member makes this a request or a notification whatever else it holds; only without
  // one can it be a response.
  if (const json* method = find_member(value, "method"); method != nullptr) {
    if (!method->is_string()) return std::nullopt;
    const std::string& name = method->get_ref<const std::string&>();
    const json* params = find_member(value, "params");
    // Any "id" member, even null, makes this a request; a null id then fails to_request_id and the
    // line with it.
    if (id != nullptr) {
      const MethodShape* shape = find_method(kRequestMethods, name);
      auto request_id = to_request_id(*id);
      if (!request_id) return std::nullopt;
      if (shape == nullptr) {
        // A "notifications/..." name with an id is a broken notification, left to the drop
        // rule; any other unknown name is a request to answer, JSON-RPC 2.0's "method not found".
        if (name.starts_with("notifications/")) return std::nullopt;
        return Request{std::move(*request_id), name, take_params(value),
                       RequestKind::UnknownMethod};
      }
      // A known method with params of the wrong shape fails to decode instead of getting an
      // answer.
      if (!shape->valid_params(params)) return std::nullopt;
      return Request{std::move(*request_id), name, take_params(value)};
    }
    const MethodShape* shape = find_method(kNotificationMethods, name);
    if (shape == nullptr || !shape->valid_params(params)) return std::nullopt;
    return Notification{name, take_params(value)};
  }

  // A response needs a valid id and exactly one of "result" and "error"; having both or neither
  // fails.
  if (id == nullptr || !is_request_id(*id)) return std::nullopt;
  const json* result = find_member(value, "result");
  const json* error = find_member(value, "error");
  if ((result == nullptr) == (error == nullptr)) return std::nullopt;
  // JSON-RPC 2.0: an error object holds an integer "code" and a text "message".
  if (error != nullptr && !(error->is_object() && has_string(*error, "message") &&
                            find_member(*error, "code") != nullptr &&
                            find_member(*error, "code")->is_number_integer())) {
    return std::nullopt;
  }
  // Left empty on purpose; decode_line or decode_batch moves the parsed JSON in afterwards.
  return ClientResponse{};
}

// JSON-RPC 2.0 batch: a non-empty array, here of requests and notifications only, or of
// responses only.
std::optional<Message> decode_batch(json& value) {
  // An empty array [] is not a batch; decode_line then only tries is_droppable on the line.
  if (value.empty()) return std::nullopt;
  Batch batch;
  bool responses = false;
  // Elements are decoded in place, moving their params out; one failing element fails the whole
  // batch.
  for (json& element : value) {
    auto message = decode_single(element);
    if (!message) return std::nullopt;
    if (auto* request = std::get_if<Request>(&*message)) {
      batch.elements.emplace_back(std::move(*request));
    } else if (auto* notification = std::get_if<Notification>(&*message)) {
      batch.elements.emplace_back(std::move(*notification));
    } else {
      responses = true;
    }
    // Catches a mix in either order: [request, response] fails on the second element, as does
    // [response, request].
    if (responses && !batch.elements.empty()) return std::nullopt;
  }
  // A batch of responses keeps the whole array; no element lost anything, since the response path
  // takes no params.
  if (responses) return ClientResponse{std::move(value)};
  return batch;
}

// A private notification ("notifications/..." outside MCP's names) that did not decode is
// skipped. The byte test for `"method":"notifications/` without spaces comes first, as the
// cheap filter it is; a line written with spaces there is not skipped.
bool is_droppable(std::string_view line) {
  // {"jsonrpc":"2.0","method":"notifications/x","id":1} holds the marker, parses, and names no
  // standard notification, so it is dropped.
  constexpr std::string_view kMarker = R"("method":"notifications/)";
  if (line.find(kMarker) == std::string_view::npos) return false;
  // Parsed again from the line, since the decoders may already have moved members out of their
  // copy; this only happens for lines holding the marker.
  auto value = common::read_json(line);
  if (!value || !value->is_object()) return false;
  const json* method = find_member(*value, "method");
  if (method == nullptr || !method->is_string()) return false;
  const std::string& name = method->get_ref<const std::string&>();
  // The marker may sit inside another member's text, so the method's own name is checked too.
  if (!name.starts_with("notifications/")) return false;
  return std::find(std::begin(kStandardNotifications), std::end(kStandardNotifications), name) ==
         std::end(kStandardNotifications);
}

nlohmann::ordered_json id_to_json(const RequestId& id) {
  return std::visit([](const auto& value) { return nlohmann::ordered_json(value); }, id);
}

// Rebuilds a request or a notification in wire order; a notification gets no "id" member.
nlohmann::ordered_json element_to_json(const BatchElement& element) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = "2.0";
  std::visit(
      [&out](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, Request>) out["id"] = id_to_json(message.id);
        out["method"] = message.method;
        if (message.params) out["params"] = *message.params;
      },
      element);
  return out;
}

}  // namespace

// Failed parsing, a rejected array and a rejected single value all end at the same two fallbacks
// below.
DecodedLine decode_line(std::string_view line) {
  // Our reader accepts valid UTF-8 only, so every line that parses is valid UTF-8.
  auto value = common::read_json(line);
  if (value && value->is_array()) {
    if (auto batch = decode_batch(*value)) return std::move(*batch);
  } else if (value) {
    if (auto message = decode_single(*value)) {
      // The whole parsed object goes into the response now, after decode_single has done reading
      // it.
      if (auto* response = std::get_if<ClientResponse>(&*message)) {
        response->value = std::move(*value);
      }
      return std::move(*message);
    }
  }
  if (is_droppable(line)) return Dropped{};
  return Undecodable{};
}

// Tests presence only; the value under the key is not checked here.
bool is_modern(const Request& request) {
  if (!request.params || !request.params->is_object()) return false;
  const json* meta = find_member(*request.params, "_meta");
  return meta != nullptr && meta->is_object() &&
         find_member(*meta, "io.modelcontextprotocol/protocolVersion") != nullptr;
}

std::optional<RequestId> cancelled_request_id(const Notification& notification) {
  // Any other notification gives nullopt; a decoded cancellation always has params holding a valid
  // requestId.
  if (notification.method != "notifications/cancelled" || !notification.params) {
    return std::nullopt;
  }
  const json* request_id = find_member(*notification.params, "requestId");
  if (request_id == nullptr) return std::nullopt;
  return to_request_id(*request_id);
}

// Requests, notifications and batches are rendered from their decoded fields, so members the
// decoders ignored are gone; only a response keeps its JSON as received.
std::string describe_message(const Message& message) {
  return std::visit(
      [](const auto& content) -> std::string {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, ClientResponse>) {
          return common::write_json(content.value);
        } else if constexpr (std::is_same_v<T, Batch>) {
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (const BatchElement& element : content.elements) {
            out.push_back(element_to_json(element));
          }
          return common::write_json(out);
        } else {
          return common::write_json(element_to_json(content));
        }
      },
      message);
}

}  // namespace mcp_session::detail
