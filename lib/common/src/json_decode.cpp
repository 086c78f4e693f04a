/*
 * Turns parsed JSON values into typed results, and builds readable errors when a value has the
 * wrong shape. describe_found renders the offending value: strings are quoted through
 * append_debug_string and floats through append_json_double. missing_field, invalid_type,
 * invalid_value and unknown_variant wrap that text in an Error. The decode_* functions check the
 * JSON kind and range before converting, so a mismatch comes back as an Error rather than a thrown
 * exception. ObjectDecoder collects named handlers through required and optional, and decode then
 * feeds each present member to its handler.
 */
#include "common/json_decode.hpp"

#include "common/debug_string.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Null and discarded both fall out of the switch to "null", and binary is described as "sequence",
// the same as an array. For example, the integer 5 gives "integer `5`".
std::string describe_found(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  std::string out;
  switch (value.type()) {
    case Type::string:
      out = "string ";
      append_debug_string(out, value.get_ref<const std::string&>());
      return out;
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
      out = "floating point `";
      append_json_double(out, value.get<double>());
      out.push_back('`');
      return out;
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::object:
      return "map";
    case Type::array:
    case Type::binary:
      return "sequence";
    case Type::null:
    case Type::discarded:
      break;
  }
  return "null";
}

Error missing_field(std::string_view name) {
  return Error{"missing field `" + std::string(name) + "`"};
}

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error{"invalid type: " + describe_found(found) + ", expected " + std::string(expected)};
}

Error invalid_value(const nlohmann::json& found, std::string_view expected) {
  return Error{"invalid value: " + describe_found(found) + ", expected " + std::string(expected)};
}

// With found "x" and variants {"a", "b"}, the message is "unknown variant `x`, expected one of
// `a`, `b`". A single variant drops "one of ".
Error unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string message = "unknown variant `" + std::string(found) + "`, ";
  if (variants.empty()) {
    message += "there are no variants";
    return Error{std::move(message)};
  }
  message += "expected ";
  if (variants.size() > 1) message += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) message += ", ";
    message.push_back('`');
    message += variants[i];
    message.push_back('`');
  }
  return Error{std::move(message)};
}

Result<std::string> decode_string(const nlohmann::json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// Accepts both signed and unsigned JSON integers. Floats, even whole ones such as 3.0, give
// invalid_type. Both -1 and 4294967296 give invalid_value.
Result<std::uint32_t> decode_u32(const nlohmann::json& value) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > kMax) return invalid_value(value, "u32");
    return static_cast<std::uint32_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > std::int64_t{kMax}) return invalid_value(value, "u32");
    return static_cast<std::uint32_t>(number);
  }
  return invalid_type(value, "u32");
}

// Stops at the first item that is not a string and returns that item's error, so no partial list
// is returned.
Result<std::vector<std::string>> decode_string_list(const nlohmann::json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    auto text = decode_string(item);
    if (!text) return std::move(text).error();
    items.push_back(std::move(*text));
  }
  return items;
}

ObjectDecoder::ObjectDecoder(std::string expected) : expected_(std::move(expected)) {}

// Handlers run in the object's member order, not in registration order. If a name is registered
// twice, only the first one registered ever runs, because decode stops at the first match.
ObjectDecoder& ObjectDecoder::required(std::string name, Handler handler) {
  members_.push_back(Member{std::move(name), true, std::move(handler)});
  return *this;
}

ObjectDecoder& ObjectDecoder::optional(std::string name, Handler handler) {
  members_.push_back(Member{std::move(name), false, std::move(handler)});
  return *this;
}

// Member names with no registered handler are skipped without error. An optional member whose
// value is null counts as absent, so its handler is not called. A required member with a null
// value is still passed to its handler. The missing-field pass runs last, so a handler's error
// takes precedence over a missing required field.
Result<void> ObjectDecoder::decode(const nlohmann::json& value) const {
  if (!value.is_object()) return invalid_type(value, expected_);
  const auto& object = value.get_ref<const nlohmann::json::object_t&>();
  // The object's own (sorted) order decides which wrong member is reported first.
  for (const auto& [name, member_value] : object) {
    for (const Member& member : members_) {
      if (member.name != name) continue;
      if (!member.required && member_value.is_null()) break;
      if (auto handled = member.handler(member_value); !handled) return std::move(handled).error();
      break;
    }
  }
  for (const Member& member : members_) {
    if (member.required && !object.contains(member.name)) return missing_field(member.name);
  }
  return {};
}

}  // namespace common
